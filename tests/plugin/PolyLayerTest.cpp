// The real polynomial plug-in, found the way a host finds it: the test links
// only the runtime library, which opens the plug-in beside itself.
#include <polnet/CQePolyLayer.h>

#include <qennrt/elements/CQeLayer.h>
#include <qennrt/factory/CQeNNLayerFactory.h>
#include <qennrt/factory/CQePluginLoader.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeRTArchive.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <boost/shared_ptr.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Builds the wide type id the factory looks up: degree 3 gives CQePoly3Layer. A layer's own
// GetId() is narrow text, so tests that check it spell the id again with std::to_string.
std::wstring PolyId(int degree) {
  return L"CQePoly" + std::to_wstring(degree) + L"Layer";
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 are equal as doubles but
// differ here, so a lost sign of zero shows up.
std::uint64_t Bits(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

// The archive lives in an inner scope, so it is destroyed before the stream is read and whatever
// it writes at the end of its life is in the returned bytes.
std::string StoreNetwork(CQeNN& nn, int n = 1) {
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    nn.Serialize(ar, n);
  }
  return out.str();
}

// Serializes an empty network for its side effect alone and drops the bytes: the first network
// serialization in a process loads the plug-in and registers its layer types.
void RunPluginStep() {
  CQeNN nn;
  StoreNetwork(nn);
}

// The test does not link the plug-in, so it cannot dynamic_cast to its
// classes; the type id says what the object is.
CQePolyLayer* AsPoly(CQeBaseLayer* layer) {
  // The seven characters compared are the whole prefix, so any degree matches. The static_cast is
  // unchecked and rests on this test alone: a type whose id starts with CQePoly must derive from
  // CQePolyLayer. Null passes through, so a failed factory call can be handed in directly.
  if (layer == nullptr || std::strncmp(layer->GetId(), "CQePoly", 7) != 0) return nullptr;
  return static_cast<CQePolyLayer*>(layer);
}

// The caller owns the layer. The result is null while the type is not registered, so a test needs
// the plug-in step to have run first.
std::unique_ptr<CQePolyLayer> NewPoly(int degree) {
  return std::unique_ptr<CQePolyLayer>(
      AsPoly(theLayerFactory.CreateNewLayer(PolyId(degree).c_str())));
}

// Coefficients of both signs and moderate size, different for every degree.
void SetTestCoefficients(CQePolyLayer& p) {
  const int n = p.GetDegree();
  for (int k = 0; k <= n; ++k) {
    // Signs alternate with k and the size depends on the degree n. For n = 3 the four values are
    // 0.75, -0.34375, 0.4375 and -0.265625; for k = 2 that is 0.75 * (1 + 0.75) / 3.
    p.SetCoeff(k, (k % 2 == 0 ? 0.75 : -0.5) * (1.0 + 0.125 * k * n) / (k + 1));
  }
}

// The polynomial's derivative of the given order, summed term by term.
double DirectSum(const CQePolyLayer& p, double x, int order) {
  double sum = 0.0;
  // Terms below the order vanish when differentiated, and starting at k = order also keeps the
  // exponent from going negative. At x = 0 the first term survives because pow(0, 0) is 1.
  for (int k = order; k <= p.GetDegree(); ++k) {
    double factor = 1.0;
    // Builds k(k-1)... with one factor per differentiation: for k = 3 and order 2 it is 3 * 2 = 6,
    // which then multiplies x to the power 1.
    for (int j = 0; j < order; ++j) factor *= k - j;
    sum += factor * p.GetCoeff(k) * std::pow(x, k - order);
  }
  return sum;
}

// The DT_RUNPATH string of a loaded shared object, "" when it has none.
std::string RunpathOf(const char* soname) {
  // RTLD_NOLOAD gives a handle only if the object is already in the process, so asking for the
  // path never loads the library. A successful call still adds a reference, which the dlclose
  // below gives back.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return "";
  link_map* map = nullptr;
  std::string runpath;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    const char* strings = nullptr;
    const ElfW(Dyn)* entry = nullptr;
    // The dynamic section ends at DT_NULL and its entries can come in any order. The string table
    // and the RUNPATH entry are therefore both collected first and combined after the loop, since
    // the RUNPATH value is just an offset into that table.
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
      if (d->d_tag == DT_RUNPATH) entry = d;
    }
    // The text is copied into a std::string here, before the handle is released, so the result
    // does not point into the library's memory.
    if (strings != nullptr && entry != nullptr) runpath = strings + entry->d_un.d_val;
  }
  dlclose(handle);
  return runpath;
}

// Fixture for tests that need the polynomial types. The step runs before each test, so any of them
// can run alone or in another order. The PolyPlugin tests do without it because they check the
// loading itself.
class PolyLayer : public ::testing::Test {
 protected:
  void SetUp() override { RunPluginStep(); }
};

}  // namespace

// Needs a process in which no network has been serialized yet, because a loaded plug-in stays
// registered for later tests. Placing a test that serializes ahead of this one would make the
// first checks fail.
TEST(PolyPlugin, TypesAppearAtTheFirstNetworkSerialization) {
  // The runtime library does not depend on the plug-in.
  EXPECT_EQ(dlopen("libqemo_polnet.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_TRUE(CQePluginLoader::IsPending());
  for (int degree = 1; degree <= 9; ++degree) {
    EXPECT_EQ(theLayerFactory.CreateNewLayer(PolyId(degree).c_str()), nullptr) << degree;
  }
  RunPluginStep();
  EXPECT_FALSE(CQePluginLoader::IsPending());
  for (int degree = 1; degree <= 9; ++degree) {
    auto p = NewPoly(degree);
    ASSERT_NE(p, nullptr) << degree;
    // The right side is a std::string, so this compares the text and not two pointers.
    EXPECT_EQ(p->GetId(), "CQePoly" + std::to_string(degree) + "Layer");
    EXPECT_EQ(p->GetDegree(), degree);
    EXPECT_EQ(p->GetNumPEs(), 1);
    for (int k = 0; k <= degree; ++k) EXPECT_EQ(p->GetCoeff(k), k == 1 ? 1.0 : 0.0);
    // A new layer is the identity.
    for (double x : {-2.5, 0.0, 3.0}) {
      // The derivative functions take values already computed: the second argument is the output y
      // and the third the first derivative. For the identity y equals x, which is why x is passed
      // twice.
      EXPECT_EQ(p->transfer_function(x), x);
      EXPECT_EQ(p->transfer_function_d(x, x), 1.0);
      EXPECT_EQ(p->transfer_function_dd(x, x, 1.0), 0.0);
    }
  }
}

// An empty RUNPATH entry is the current directory to the dynamic loader, so
// the runtime library's RUNPATH must be exactly "$ORIGIN", in the build tree
// as after install.
TEST(PolyPlugin, RuntimeLibraryRunpathIsOnlyItsOwnFolder) {
  // RunpathOf returns an empty string both for a library that is not loaded and for one without a
  // RUNPATH, so either case fails this check too.
  EXPECT_EQ(RunpathOf("libqemo_nnrt.so.1"), "$ORIGIN");
}

TEST(PolyPlugin, PlugInRunpathIsOnlyItsOwnFolder) {
  // The plug-in must be loaded first, since RunpathOf looks only at objects already in the
  // process.
  RunPluginStep();
  EXPECT_EQ(RunpathOf("libqemo_polnet.so"), "$ORIGIN");
}

TEST(PolyPlugin, AFailingFirstLoadAlsoRegistersTheTypes) {
  std::istringstream in(std::string{});
  QeRTArchive ar(in);
  CQeNN nn;
  // The stream is empty, so the load throws, yet the types must be there afterwards: registration
  // may not depend on the load succeeding. This is the first serialization only when the test has
  // a process to itself.
  EXPECT_THROW(nn.Serialize(ar, 1), int);
  EXPECT_NE(NewPoly(6), nullptr);
}

TEST_F(PolyLayer, HornerAgreesWithTheTermByTermSum) {
  for (int degree = 1; degree <= 9; ++degree) {
    auto p = NewPoly(degree);
    ASSERT_NE(p, nullptr);
    SetTestCoefficients(*p);
    for (double x : {-1.7, -0.4, 0.0, 0.3, 1.1, 2.0}) {
      const double y = p->transfer_function(x);
      const double g = p->transfer_function_d(x, y);
      const double h = p->transfer_function_dd(x, y, g);
      // The tolerance grows with the size of the terms and with the factors k(k-1) that
      // differentiation brings in. It is 1e-13 for degree 1 at x = 0 and about 1.6e-7 for degree 9
      // at x = 2.
      const double tol = 1e-13 * std::pow(1.0 + std::fabs(x), degree) * degree * degree;
      EXPECT_NEAR(y, DirectSum(*p, x, 0), tol) << degree << " at " << x;
      EXPECT_NEAR(g, DirectSum(*p, x, 1), tol) << degree << " at " << x;
      EXPECT_NEAR(h, DirectSum(*p, x, 2), tol) << degree << " at " << x;
    }
  }
}

TEST_F(PolyLayer, IntegerCoefficientsGiveExactValues) {
  // 2 - 3x + x^3 at x = 2: 4; derivative -3 + 3x^2: 9; second 6x: 12.
  auto p = NewPoly(3);
  ASSERT_NE(p, nullptr);
  // Coefficient 2 is left at the zero of a new layer, so there is no square term. All intermediate
  // values are small integers, which doubles hold exactly, so plain equality is right here.
  p->SetCoeff(0, 2.0);
  p->SetCoeff(1, -3.0);
  p->SetCoeff(3, 1.0);
  EXPECT_EQ(p->transfer_function(2.0), 4.0);
  EXPECT_EQ(p->transfer_function_d(2.0, 4.0), 9.0);
  EXPECT_EQ(p->transfer_function_dd(2.0, 4.0, 9.0), 12.0);
  // Degree 1 has no curvature, whatever its coefficients.
  auto line = NewPoly(1);
  line->SetCoeff(0, 5.0);
  line->SetCoeff(1, -2.0);
  EXPECT_EQ(line->transfer_function(3.0), -1.0);
  EXPECT_EQ(line->transfer_function_d(3.0, -1.0), -2.0);
  EXPECT_EQ(line->transfer_function_dd(3.0, -1.0, -2.0), 0.0);
}

TEST_F(PolyLayer, DerivativesAgreeWithFiniteDifferences) {
  for (int degree = 1; degree <= 9; ++degree) {
    auto p = NewPoly(degree);
    ASSERT_NE(p, nullptr);
    SetTestCoefficients(*p);
    for (double x : {-1.3, -0.6, 0.0, 0.45, 1.2}) {
      const double step = 1e-5;
      const double fp = p->transfer_function(x + step), fm = p->transfer_function(x - step);
      // Each derivative call gets the output for its own shifted point, not the one at x. The
      // second derivative is checked against differences of the first; differencing the values
      // twice would divide rounding errors by the step squared and lose most digits.
      const double gp = p->transfer_function_d(x + step, fp);
      const double gm = p->transfer_function_d(x - step, fm);
      const double y = p->transfer_function(x);
      const double g = p->transfer_function_d(x, y);
      const double h = p->transfer_function_dd(x, y, g);
      const double tol = 1e-6 * (1.0 + std::fabs(g) + std::fabs(h));
      EXPECT_NEAR(g, (fp - fm) / (2 * step), tol) << degree << " at " << x;
      EXPECT_NEAR(h, (gp - gm) / (2 * step), tol) << degree << " at " << x;
    }
  }
}

TEST_F(PolyLayer, LayerPassesUseThePolynomialAtBothDepths) {
  auto p = NewPoly(4);
  ASSERT_NE(p, nullptr);
  SetTestCoefficients(*p);
  // A new layer has one PE, so it must be resized before elements 1 and 2 are written.
  p->SetNumPEs(3);
  const double net[] = {-0.8, 0.1, 1.4}, net1[] = {0.5, -2.0, 0.25};
  const double dAct[] = {1.5, -0.5, 2.0}, dAct1[] = {-1.0, 0.75, 0.5};
  for (int i = 0; i < 3; ++i) {
    p->GetSink(0)[i] = net[i];
    p->GetSink(1)[i] = net1[i];
    p->GetDerivSink(0)[i] = dAct[i];
    p->GetDerivSink(1)[i] = dAct1[i];
  }
  p->ForwardCalculate(0);
  p->ForwardCalculate(1);
  p->BackwardCalculate(0);
  p->BackwardCalculate(1);
  for (int i = 0; i < 3; ++i) {
    const double y = p->transfer_function(net[i]);
    const double g = p->transfer_function_d(net[i], y);
    const double h = p->transfer_function_dd(net[i], y, g);
    EXPECT_EQ(Bits(p->GetSource(0)[i]), Bits(y));
    // Depth 1 carries a directional derivative: the change net1 in the net input is scaled by the
    // slope g at depth 0.
    EXPECT_EQ(Bits(p->GetSource(1)[i]), Bits(g * net1[i]));
    EXPECT_EQ(Bits(p->GetDerivSource(0)[i]), Bits(g * dAct[i]));
    // This is the product rule applied to g * dAct: the slope changes by h * net1 and dAct changes
    // by dAct1. The grouping matters, because multiplying in another order can round differently
    // and the comparison is bit for bit.
    EXPECT_EQ(Bits(p->GetDerivSource(1)[i]), Bits((h * dAct[i]) * net1[i] + g * dAct1[i]));
  }
}

TEST_F(PolyLayer, CoefficientsOutsideTheDegreeAreIgnoredAndReadAsZero) {
  auto p = NewPoly(2);
  ASSERT_NE(p, nullptr);
  p->SetCoeff(3, 7.0);
  p->SetCoeff(-1, 7.0);
  p->SetCoeff(1000000, 7.0);
  EXPECT_EQ(p->GetCoeff(3), 0.0);
  EXPECT_EQ(p->GetCoeff(-1), 0.0);
  // Still the identity, so none of the writes outside 0 to 2 reached a stored coefficient.
  EXPECT_EQ(p->transfer_function(2.0), 2.0);
  auto nine = NewPoly(9);
  nine->SetCoeff(9, 2.0);
  EXPECT_EQ(nine->GetCoeff(9), 2.0);
  // The highest index, 9, is still in range. The layer now computes x + 2x^9, which at -1 is -1 -
  // 2 = -3.
  EXPECT_EQ(nine->transfer_function(-1.0), -3.0);
}

TEST_F(PolyLayer, CloneAndCopyCarryTheCoefficients) {
  auto p = NewPoly(5);
  ASSERT_NE(p, nullptr);
  SetTestCoefficients(*p);
  p->GetSink(0)[0] = 0.3;
  std::unique_ptr<CQePolyLayer> clone(AsPoly(p->Clone(false, false)));
  ASSERT_NE(clone, nullptr);
  EXPECT_STREQ(clone->GetId(), "CQePoly5Layer");
  EXPECT_EQ(clone->GetSink(0)[0], 0.3);
  for (int k = 0; k <= 5; ++k) EXPECT_EQ(Bits(clone->GetCoeff(k)), Bits(p->GetCoeff(k)));
  // Changing the clone must leave the original alone, so the two may not share coefficient
  // storage.
  clone->SetCoeff(2, 9.0);
  EXPECT_NE(p->GetCoeff(2), 9.0);
}

// The record, item by item, read back with the archive itself.
TEST_F(PolyLayer, RecordHoldsTagsVersionLayerRecordDegreeAndCoefficients) {
  auto p = NewPoly(3);
  ASSERT_NE(p, nullptr);
  SetTestCoefficients(*p);
  p->SetNumPEs(2);
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    p->Serialize(ar);
  }
  std::istringstream in(out.str());
  QeRTArchive ar(in);
  wchar_t tag[40] = {};
  int value = 0;
  bool flag = true;
  auto expectTag = [&](const wchar_t* expected) {
    ar.ReadString(tag, 39);
    EXPECT_STREQ(tag, expected);
  };
  auto expectInt = [&](int expected) {
    ar >> value;
    EXPECT_EQ(value, expected);
  };
  // Records nest: the base layer's inside the layer's inside the polynomial's, each opening with
  // its tag and a version. Items carry no names, so these reads must follow the order in which
  // they were written.
  expectTag(L"<StartQePoly3Layer>");
  expectInt(1);
  expectTag(L"<StartQeLayer>");
  expectInt(1);
  expectTag(L"<StartQeBaseLayer>");
  expectInt(1);
  ar >> flag;
  EXPECT_FALSE(flag);
  expectTag(L"<EndQeBaseLayer>");
  expectInt(2);  // PEs
  expectInt(2);  // sink depth
  expectInt(2);  // source depth
  expectTag(L"<EndQeLayer>");
  expectInt(3);  // degree
  for (int k = 0; k <= 3; ++k) {
    double c = 0.0;
    ar >> c;
    EXPECT_EQ(Bits(c), Bits(p->GetCoeff(k)));
  }
  expectTag(L"<EndQePoly3Layer>");
}

TEST_F(PolyLayer, RecordLoadsBackIntoTheSameDegreeOnly) {
  auto p = NewPoly(3);
  ASSERT_NE(p, nullptr);
  SetTestCoefficients(*p);
  p->SetNumPEs(2);
  p->SetConstant(true);
  // A constant layer's net input belongs to its record. The value sits at index 1, so the loading
  // layer, which starts with one PE, must be resized before it can be restored.
  p->GetSink(0)[1] = -4.5;
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    p->Serialize(ar);
  }
  {
    std::istringstream in(out.str());
    QeRTArchive ar(in);
    auto loaded = NewPoly(3);
    ASSERT_NO_THROW(loaded->Serialize(ar));
    EXPECT_TRUE(loaded->IsConstant());
    EXPECT_EQ(loaded->GetNumPEs(), 2);
    EXPECT_EQ(loaded->GetSink(0)[1], -4.5);
    for (int k = 0; k <= 3; ++k) EXPECT_EQ(Bits(loaded->GetCoeff(k)), Bits(p->GetCoeff(k)));
  }
  {
    std::istringstream in(out.str());
    QeRTArchive ar(in);
    // The start tag contains the degree, so a degree 4 layer already refuses this record at its
    // first item.
    auto other = NewPoly(4);
    EXPECT_THROW(other->Serialize(ar), int);
  }
}

// One hand-written record for a degree 2 layer. The failing rows each change one field of the
// valid first row, so the message can be tied to that field.
struct RecordCase {
  const wchar_t* startTag;
  int version;
  // Also sets how many coefficients are written: degree 3 writes four, so that record is
  // consistent in itself and is refused for its degree alone.
  int degree;
  const wchar_t* endTag;
  const char* failure;  // the reason the archive keeps; null: the record loads
};

TEST_F(PolyLayer, LoadChecksTagsVersionAndDegree) {
  // Versions below 1 load like version 1, while 2 is refused. The last two rows show that tags
  // must match in case and in full length, not just as a prefix.
  const RecordCase cases[] = {
      {L"<StartQePoly2Layer>", 1, 2, L"<EndQePoly2Layer>", nullptr},
      {L"<StartQePoly2Layer>", 0, 2, L"<EndQePoly2Layer>", nullptr},
      {L"<StartQePoly2Layer>", -3, 2, L"<EndQePoly2Layer>", nullptr},
      {L"<StartQePoly2Layer>", 2, 2, L"<EndQePoly2Layer>",
       "unsupported archive version 2 of <StartQePoly2Layer>"},
      {L"<StartQePoly2Layer>", 1, 3, L"<EndQePoly2Layer>",
       "damaged: a CQePoly2Layer record of degree 3"},
      {L"<StartQePoly2Layer>", 1, 2, L"<EndQePoly3Layer>",
       "damaged: expected <EndQePoly2Layer>, found <EndQePoly3Layer>"},
      {L"<StartQEPoly2Layer>", 1, 2, L"<EndQePoly2Layer>",
       "damaged: expected <StartQePoly2Layer>, found <StartQEPoly2Layer>"},
      {L"<StartQePoly2Layer>x", 1, 2, L"<EndQePoly2Layer>",
       "damaged: expected <StartQePoly2Layer>, found <StartQePoly2Layer>x"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    {
      QeRTArchive ar(out);
      ar.WriteString(c.startTag);
      ar << c.version;
      // A plain layer writes the same inner record as a polynomial layer does, so it can stand in
      // the middle. Its 4 PEs differ from the default of 1, which proves that the count was
      // loaded.
      CQeLayer inner(4);
      inner.Serialize(ar);
      ar << c.degree;
      // Writes 0, 0.5 and 1.0 for degree 2, hence the 1.0 expected for coefficient 2 below.
      for (int k = 0; k <= c.degree; ++k) ar << 0.5 * k;
      ar.WriteString(c.endTag);
    }
    std::istringstream in(out.str());
    QeRTArchive ar(in);
    auto p = NewPoly(2);
    if (c.failure == nullptr) {
      EXPECT_NO_THROW(p->Serialize(ar)) << c.version;
      EXPECT_EQ(p->GetNumPEs(), 4);
      EXPECT_EQ(p->GetCoeff(2), 1.0);
    } else {
      // Caught by hand rather than with EXPECT_THROW so that the thrown value can be checked as
      // well; the archive is still alive afterwards to give its message.
      try {
        p->Serialize(ar);
        ADD_FAILURE() << "loaded a bad record, version " << c.version << ", degree " << c.degree;
      } catch (int e) {
        EXPECT_EQ(e, -1);
      }
      EXPECT_EQ(ar.GetFailMessage(), c.failure);
    }
  }
}

TEST_F(PolyLayer, DumpAddsDegreeAndCoefficientsAfterTheLayerDump) {
  auto p = NewPoly(2);
  ASSERT_NE(p, nullptr);
  p->SetCoeff(0, 0.5);
  p->SetCoeff(2, -2.0);
  std::ostringstream os;
  // The 10 is the column width to which each number is padded. Coefficient 1 was not set and
  // prints as the 1 of a new layer.
  p->print(os, 10);
  EXPECT_EQ(os.str(),
            "*** Start of CQePoly2Layer ***\n"
            "Number PEs:\t         1\n"
            "*** End of CQePoly2Layer ***\n"
            "Degree:\t         2\n"
            "Coefficients:\t       0.5\t         1\t        -2\n");
}

// Input, two polynomial hidden layers (one feeding itself), polynomial
// output: stored, loaded into a new network, and run side by side.
TEST(PolyNetwork, StoresLoadsAndEvaluatesBitForBit) {
  RunPluginStep();
  CQeNN nn;
  const int sizes[] = {2, 3, 2, 1};
  const wchar_t* ids[] = {L"CQeLayer", L"CQePoly3Layer", L"CQePoly5Layer", L"CQePoly2Layer"};
  for (int i = 0; i < 4; ++i) {
    CQeBaseLayer* layer = theLayerFactory.CreateNewLayer(ids[i]);
    ASSERT_NE(layer, nullptr);
    static_cast<CQeLayer*>(layer)->SetNumPEs(sizes[i]);
    // The input layer is a plain CQeLayer, for which AsPoly returns null, so it is skipped.
    if (CQePolyLayer* p = AsPoly(layer)) SetTestCoefficients(*p);
    boost::shared_ptr<CQeBaseLayer> owned(layer);
    nn.AppendLayer(owned);
  }
  // Each pair is the receiving layer, then the sending one: {2, 2} is the layer that feeds itself
  // and {3, 0} takes the input straight to the output.
  const int pairs[][2] = {{1, 0}, {2, 1}, {2, 2}, {3, 2}, {3, 0}};
  for (const auto& ij : pairs) {
    nn.CreateConnection(ij[0], ij[1], 4, CQeConnection::FullConnection);
    nn.GetConnection(ij[0], ij[1])->Randomize(-0.6, 0.6, 0);
  }
  const std::string bytes = StoreNetwork(nn);

  CQeNN loaded;
  {
    std::istringstream in(bytes);
    QeRTArchive ar(in);
    ASSERT_NO_THROW(loaded.Serialize(ar, 1));
  }
  ASSERT_EQ(loaded.GetNumLayers(), 4);
  // Starts at 1 because layer 0 has no coefficients to compare.
  for (int i = 1; i < 4; ++i) {
    CQePolyLayer* a = AsPoly(nn.GetLayer(i));
    CQePolyLayer* b = AsPoly(loaded.GetLayer(i));
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->GetId(), b->GetId());
    for (int k = 0; k <= a->GetDegree(); ++k) EXPECT_EQ(Bits(a->GetCoeff(k)), Bits(b->GetCoeff(k)));
  }
  // Storing the loaded network must give the same bytes, so the round trip neither loses nor adds
  // anything that the record holds.
  EXPECT_EQ(StoreNetwork(loaded), bytes);

  QeMathLA::vector<double> x(2), ya, yb;
  // Layer 2 feeds itself, so an output can depend on earlier samples. Both networks must see the
  // same inputs in the same order, and a difference in their internal state can surface in a later
  // sample.
  for (int t = 0; t < 6; ++t) {
    x[0] = 0.3 * t - 0.7;
    x[1] = 0.5 - 0.2 * t;
    nn.CalculateOutput(x);
    loaded.CalculateOutput(x);
    nn.GetOutput(ya);
    loaded.GetOutput(yb);
    ASSERT_EQ(ya.size, 1);
    ASSERT_EQ(yb.size, 1);
    EXPECT_EQ(Bits(ya[0]), Bits(yb[0])) << "sample " << t;
  }
}
