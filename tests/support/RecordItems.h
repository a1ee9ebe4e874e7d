// Test-only: archive records written and read item by item.
//
// A RecordItem is one archive item with its expected value. WriteItems()
// builds a closed archive from a list of them with the archive's own item
// operations (a record written by hand); ExpectItems() reads a stored
// archive back the same way and checks every item, in order, and that
// nothing follows. Doubles compare bit for bit. The builders below give the
// item lists of the library's records, so a test states a record as a table.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/persistence/QeTagArray.h>

namespace qenn_test {

struct RecordItem {
  enum Kind { Int, Double, Bool, Narrow, Wide, Tags };
  explicit RecordItem(Kind k) : kind(k) {}
  Kind kind;
  std::int32_t i = 0;
  double d = 0.0;
  bool b = false;
  std::string s;                  // Narrow, Wide (ASCII only)
  std::vector<std::string> tags;  // Tags
};

using RecordItems = std::vector<RecordItem>;

inline RecordItem I(std::int32_t v) {
  RecordItem r(RecordItem::Int);
  r.i = v;
  return r;
}
inline RecordItem D(double v) {
  RecordItem r(RecordItem::Double);
  r.d = v;
  return r;
}
inline RecordItem B(bool v) {
  RecordItem r(RecordItem::Bool);
  r.b = v;
  return r;
}
inline RecordItem N(const std::string& v) {
  RecordItem r(RecordItem::Narrow);
  r.s = v;
  return r;
}
inline RecordItem W(const std::string& v) {
  RecordItem r(RecordItem::Wide);
  r.s = v;
  return r;
}
inline RecordItem T(std::vector<std::string> v) {
  RecordItem r(RecordItem::Tags);
  r.tags = std::move(v);
  return r;
}

// The lists, one after the other.
inline RecordItems Cat(std::initializer_list<RecordItems> parts) {
  RecordItems out;
  for (const RecordItems& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::wstring Widen(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

inline void WriteItem(QeRTArchive& ar, const RecordItem& item) {
  switch (item.kind) {
    case RecordItem::Int:
      ar << item.i;
      break;
    case RecordItem::Double:
      ar << item.d;
      break;
    case RecordItem::Bool:
      ar << item.b;
      break;
    case RecordItem::Narrow:
      ar.WriteString(item.s.c_str());
      break;
    case RecordItem::Wide:
      ar.WriteString(Widen(item.s).c_str());
      break;
    case RecordItem::Tags: {
      QeTagArray tags;
      for (const std::string& t : item.tags) tags.AddTag(t);
      ar << tags;
      break;
    }
  }
}

// A closed archive holding the items.
inline std::string WriteItems(const RecordItems& items) {
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    for (const RecordItem& item : items) WriteItem(ar, item);
    ar.Close();
  }
  return out.str();
}

inline std::uint64_t Bits(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

// Reads every item of a stored archive and checks it against `expected`.
inline void ExpectItems(const std::string& bytes, const RecordItems& expected) {
  std::istringstream in(bytes);
  QeRTArchive ar(in);
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const RecordItem& e = expected[k];
    SCOPED_TRACE("item " + std::to_string(k + 1));
    switch (e.kind) {
      case RecordItem::Int: {
        std::int32_t v = 0;
        ASSERT_NO_THROW(ar >> v);
        EXPECT_EQ(v, e.i);
        break;
      }
      case RecordItem::Double: {
        double v = 0.0;
        ASSERT_NO_THROW(ar >> v);
        EXPECT_EQ(Bits(v), Bits(e.d)) << v << " != " << e.d;
        break;
      }
      case RecordItem::Bool: {
        bool v = !e.b;
        ASSERT_NO_THROW(ar >> v);
        EXPECT_EQ(v, e.b);
        break;
      }
      case RecordItem::Narrow: {
        char buf[256] = {};
        ASSERT_NO_THROW(ar.ReadString(buf, 255));
        EXPECT_EQ(std::string(buf), e.s);
        break;
      }
      case RecordItem::Wide: {
        // The narrow read refuses a wide string, so this also checks the kind.
        wchar_t buf[256] = {};
        char narrow[256] = {};
        EXPECT_THROW(ar.ReadString(narrow, 255), QeArchiveError);
        ASSERT_NO_THROW(ar.ReadString(buf, 255));
        EXPECT_EQ(std::wstring(buf), Widen(e.s));
        break;
      }
      case RecordItem::Tags: {
        QeTagArray tags;
        ASSERT_NO_THROW(ar >> tags);
        ASSERT_EQ(tags.GetNumTags(), static_cast<int>(e.tags.size()));
        for (int t = 0; t < tags.GetNumTags(); ++t) EXPECT_EQ(tags.GetTag(t), e.tags[t]);
        break;
      }
    }
  }
  char rest[8] = {};
  EXPECT_EQ(ar.ReadString(rest, 7), nullptr) << "items after the record";
}

// The item lists of the records.

inline RecordItems VectorItems(const std::vector<double>& v, int version = 1) {
  RecordItems out{N("<StartVector>"), I(version), I(static_cast<int>(v.size()))};
  for (double x : v) out.push_back(D(x));
  out.push_back(N("<EndVector>"));
  return out;
}

inline RecordItems MatrixItems(int rows, int cols, const std::vector<double>& v) {
  RecordItems out{N("<StartMatrix>"), I(1), I(rows), I(cols)};
  for (double x : v) out.push_back(D(x));
  out.push_back(N("<EndMatrix>"));
  return out;
}

inline RecordItems IntMatrixItems(int rows, int cols, const std::vector<int>& v) {
  RecordItems out{N("<StartMatrix>"), I(1), I(rows), I(cols)};
  for (int x : v) out.push_back(I(x));
  out.push_back(N("<EndMatrix>"));
  return out;
}

inline RecordItems BaseLayerItems(bool constant) {
  return {W("<StartQeBaseLayer>"), I(1), B(constant), W("<EndQeBaseLayer>")};
}

// A non-constant layer when netInput is empty and constant is false.
inline RecordItems LayerItems(bool constant, int pes, const std::vector<double>& netInput = {}) {
  RecordItems out =
      Cat({{W("<StartQeLayer>"), I(1)}, BaseLayerItems(constant), {I(pes), I(2), I(2)}});
  if (constant) out = Cat({out, VectorItems(netInput)});
  out.push_back(W("<EndQeLayer>"));
  return out;
}

inline RecordItems RybLayerItems(bool constant, int pes, double a, double b,
                                 const std::vector<double>& netInput = {}) {
  return Cat({{W("<StartQeRybLayer>"), I(1)},
              LayerItems(constant, pes, netInput),
              {D(a), D(b)},
              {W("<EndQeRybLayer>")}});
}

// slots: the matrix records of the stored slots, in order.
inline RecordItems ConnectionItems(int scheme, double regularization, int depth,
                                   const std::vector<RecordItems>& slots,
                                   const RecordItems& flags = IntMatrixItems(0, 0, {})) {
  RecordItems out{W("<StartQeConnection>"), I(1),     I(scheme),
                  D(regularization),        I(depth), I(static_cast<int>(slots.size()))};
  for (const RecordItems& s : slots) out = Cat({out, s});
  return Cat({out, flags, {W("<EndQeConnection>")}});
}

inline RecordItems EmptyVector() {
  return VectorItems({});
}

// A network record from its parts: eight scaling vectors, then each layer
// (type id and record) and each connection (i, j and record).
struct NetworkRecordParts {
  bool constant = false;
  int period = 60;
  std::vector<std::string> tags;
  std::vector<std::vector<double>> scaling = std::vector<std::vector<double>>(8);
  std::vector<std::pair<std::string, RecordItems>> layers;
  int rows = -1;  // -1: the layer count
  int cols = -1;
  std::vector<std::pair<std::pair<int, int>, RecordItems>> connections;
};

inline RecordItems NetworkItems(const NetworkRecordParts& p) {
  RecordItems out =
      Cat({{W("<StartQeNN>"), I(1)}, BaseLayerItems(p.constant), {I(p.period), T(p.tags)}});
  for (const std::vector<double>& v : p.scaling) out = Cat({out, VectorItems(v)});
  const int layers = static_cast<int>(p.layers.size());
  out.push_back(I(layers));
  for (const auto& [id, record] : p.layers) out = Cat({out, {N(id)}, record});
  out.push_back(I(p.rows < 0 ? layers : p.rows));
  out.push_back(I(p.cols < 0 ? layers : p.cols));
  out.push_back(I(static_cast<int>(p.connections.size())));
  for (const auto& [ij, record] : p.connections)
    out = Cat({out, {I(ij.first), I(ij.second)}, record});
  out.push_back(W("<EndQeNN>"));
  return out;
}

}  // namespace qenn_test
