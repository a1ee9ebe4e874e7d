// The network's passes against their defining loops (ReferenceNetwork.h),
// bit for bit, on a table of networks whose weights, inputs and output
// derivatives hold signed zeros, infinities and NaNs: outputs, every layer's
// vectors at both depths, and every weight slot after evaluation, the
// gradient with accumulation and the diagonal second derivative.
//
// A NaN matches any NaN: when both operands of an addition are NaNs, which
// payload and sign the result keeps depends on the operand order the
// compiler picks for the commutative instruction, so the same source may
// give either. Every other value, signed zeros and infinities included,
// must match bit for bit.
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <utility>

#include <gtest/gtest.h>

#include "NetworkBuilders.h"
#include "ReferenceNetwork.h"

namespace {

using nettest::ConnDesc;
using nettest::kCorr;
using nettest::kFull;
using nettest::Kind;
using nettest::LayerDesc;
using nettest::Vec;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Shape {
  const char* name;
  std::vector<LayerDesc> layers;
  std::vector<ConnDesc> conns;
};

const Shape kShapes[] = {
    {"identity -> tanh -> identity",
     {{Kind::Identity, 4}, {Kind::Tanh, 6}, {Kind::Identity, 3}},
     {{1, 0}, {2, 1}}},
    {"four layers with skip connections",
     {{Kind::Identity, 3}, {Kind::Sigmoid, 4}, {Kind::Ryb, 3}, {Kind::Tanh, 2}},
     {{1, 0}, {2, 1}, {2, 0}, {3, 2}, {3, 1}}},
    {"corresponding into a wider layer and out of a narrower one",
     {{Kind::Identity, 3}, {Kind::Tanh, 5}, {Kind::Sigmoid, 4}, {Kind::Identity, 2}},
     {{1, 0, kCorr}, {2, 1, kCorr}, {3, 2}, {3, 0}}},
    {"a constant hidden layer",
     {{Kind::Identity, 2}, {Kind::Tanh, 3, true}, {Kind::Identity, 2}},
     {{1, 0}, {2, 1}, {2, 0}}},
    {"self-fed and fed back",
     {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Sigmoid, 2}},
     {{1, 0}, {1, 1}, {2, 1}, {1, 2}, {0, 2}}},
    {"weight depth 4: the derivative slots fold onto the weights",
     {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 2}},
     {{1, 0, kFull, 4}, {2, 1, kFull, 4}}},
    {"a single layer fed by itself", {{Kind::Tanh, 3}}, {{0, 0}}},
    {"a corresponding connection into the output",
     {{Kind::Identity, 3}, {Kind::Sigmoid, 4}, {Kind::Tanh, 3}},
     {{1, 0}, {2, 1, kCorr}, {2, 0}}},
};

// Changes made to both networks of a comparison, and the samples they see.
struct Special {
  const char* name;
  std::function<void(CQeNN&)> weights;
  std::vector<double> x, g, v;
};

void SetFirstWeight(CQeNN& net, int i, int j, double value) {
  if (CQeConnection* c = net.GetConnection(i, j)) c->GetWeightMatrix(0)(0, 0) = value;
}

// Sets every other weight of every connection to a signed zero.
void ZeroHalfTheWeights(CQeNN& net) {
  const int n = net.GetNumLayers();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (CQeConnection* c = net.GetConnection(i, j)) {
        QeMathLA::matrix<double>& w = c->GetWeightMatrix(0);
        for (int k = 0; k < w.elementCount; k += 2) w.data[k] = (k / 2) % 2 ? -0.0 : 0.0;
      }
}

const Special kSpecials[] = {
    {"ordinary values", [](CQeNN&) {}, {0.3, -1.1, 0.7, 0.2}, {0.5, -1.5, 0.25}, {1.0, 1.0, 1.0}},
    {"signed zero weights",
     ZeroHalfTheWeights,
     {0.3, -1.1, 0.7, 0.2},
     {0.5, -1.5, 0.25},
     {1.0, 2.0, 0.5}},
    {"signed zero inputs and output derivatives",
     [](CQeNN&) {},
     {-0.0, 0.0, -0.0, 0.0},
     {-0.0, 0.0, -0.0},
     {-0.0, 1.0, 0.0}},
    {"signed zero weights and inputs",
     ZeroHalfTheWeights,
     {0.0, -0.0, 0.5, -0.0},
     {1.0, -0.0, 0.0},
     {1.0, -1.0, -0.0}},
    {"an infinite weight",
     [](CQeNN& n) { SetFirstWeight(n, 1, 0, kInf); },
     {0.3, -1.1, 0.7, 0.2},
     {0.5, -1.5, 0.25},
     {1.0, 1.0, 1.0}},
    {"a NaN weight in the last connection",
     [](CQeNN& n) {
       const int last = n.GetNumLayers() - 1;
       SetFirstWeight(n, last, last - 1, kNaN);
     },
     {0.3, -1.1, 0.7, 0.2},
     {0.5, -1.5, 0.25},
     {1.0, 1.0, 1.0}},
    {"infinite and NaN inputs",
     [](CQeNN&) {},
     {kInf, 0.5, -kInf, kNaN},
     {0.5, -1.5, 0.25},
     {1.0, 1.0, 1.0}},
    {"an infinite input into zero weights",
     ZeroHalfTheWeights,
     {kInf, -0.0, 0.25, -kInf},
     {0.5, -1.5, 0.25},
     {1.0, 1.0, 1.0}},
    {"infinite and NaN output derivatives",
     [](CQeNN&) {},
     {0.3, -1.1, 0.7, 0.2},
     {kInf, kNaN, -0.0},
     {1.0, 1.0, 1.0}},
    {"infinite and NaN second-derivative weights",
     [](CQeNN&) {},
     {0.3, -1.1, 0.7, 0.2},
     {0.5, -1.5, 0.25},
     {kInf, 0.0, kNaN}},
    {"a short second-derivative weight vector",
     [](CQeNN&) {},
     {0.3, -1.1, 0.7, 0.2},
     {0.5, -1.5, 0.25},
     {-2.0}},
};

QeMathLA::vector<double> Cut(const std::vector<double>& values, int n) {
  QeMathLA::vector<double> v(n);
  for (int k = 0; k < n; ++k) v[k] = values[k % values.size()];
  return v;
}

bool Same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void ExpectSameBits(const QeMathLA::vector<double>& got, const QeMathLA::vector<double>& want,
                    const std::string& what) {
  ASSERT_EQ(got.size, want.size) << what;
  for (int k = 0; k < got.size; ++k)
    EXPECT_TRUE(Same(got[k], want[k]))
        << what << "[" << k << "]: " << got[k] << " here, " << want[k] << " in the reference";
}

void ExpectSameBits(const QeMathLA::matrix<double>& got, const QeMathLA::matrix<double>& want,
                    const std::string& what) {
  ASSERT_EQ(got.Rows(), want.Rows()) << what;
  ASSERT_EQ(got.Cols(), want.Cols()) << what;
  for (int r = 0; r < got.Rows(); ++r)
    for (int q = 0; q < got.Cols(); ++q)
      EXPECT_TRUE(Same(got(r, q), want(r, q)))
          << what << "(" << r << ", " << q << "): " << got(r, q) << " here, " << want(r, q)
          << " in the reference";
}

// Every vector of every layer at both depths and every slot of every
// connection.
void ExpectSameState(CQeNN& got, CQeNN& want, const std::string& when) {
  const int n = want.GetNumLayers();
  for (int l = 0; l < n; ++l) {
    CQeBaseLayer* a = got.GetLayer(l);
    CQeBaseLayer* b = want.GetLayer(l);
    for (int d = 0; d < 2; ++d) {
      const std::string at = nettest::Text(when, ", layer ", l, ", depth ", d, ": ");
      ExpectSameBits(a->GetSink(d), b->GetSink(d), at + "net input");
      ExpectSameBits(a->GetSource(d), b->GetSource(d), at + "activation");
      ExpectSameBits(a->GetDerivSink(d), b->GetDerivSink(d), at + "activation derivative");
      ExpectSameBits(a->GetDerivSource(d), b->GetDerivSource(d), at + "net input derivative");
    }
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      CQeConnection* a = got.GetConnection(i, j);
      CQeConnection* b = want.GetConnection(i, j);
      ASSERT_EQ(a == nullptr, b == nullptr);
      if (a == nullptr) continue;
      for (int s = 0; s < a->GetWeightDepth(); ++s)
        ExpectSameBits(a->GetWeightMatrix(s), b->GetWeightMatrix(s),
                       nettest::Text(when, ", connection (", i, ", ", j, ") slot ", s));
    }
}

TEST(NetworkAgainstReference, EvaluationGradientAndDiagonalHessianKeepEveryBit) {
  for (const Shape& shape : kShapes) {
    for (const Special& special : kSpecials) {
      SCOPED_TRACE(nettest::Text(shape.name, ", ", special.name));
      CQeNN net, ref;
      nettest::Build(net, shape.layers, shape.conns, 11, 0.8);
      nettest::Build(ref, shape.layers, shape.conns, 11, 0.8);
      special.weights(net);
      special.weights(ref);
      const int inputs = net.GetSinkDim();
      const int outputs = net.GetSourceDim();
      for (int sample = 0; sample < 2; ++sample) {
        // The second sample sees the first one's values rotated.
        std::vector<double> xs = special.x, gs = special.g, vs = special.v;
        if (sample == 1) {
          std::rotate(xs.begin(), xs.begin() + 1, xs.end());
          std::rotate(gs.begin(), gs.begin() + 1, gs.end());
        }
        const QeMathLA::vector<double> x = Cut(xs, inputs);
        const QeMathLA::vector<double> g = Cut(gs, outputs);
        const QeMathLA::vector<double> v = Cut(vs, std::min(outputs, static_cast<int>(vs.size())));

        net.CalculateOutput(x);
        refnet::Evaluate(ref, x);
        QeMathLA::vector<double> y, yRef;
        net.GetOutput(y);
        ref.GetOutput(yRef);
        ExpectSameBits(y, yRef, nettest::Text("sample ", sample, " output"));

        net.CalculateGradient(g, true);
        refnet::Gradient(ref, g, true);
        ExpectSameState(net, ref, nettest::Text("sample ", sample, " after the gradient"));

        net.CalculateDiagHess(v, true);
        refnet::DiagHess(ref, v, true);
        ExpectSameState(net, ref, nettest::Text("sample ", sample, " after the diagonal Hessian"));
      }
    }
  }
}

// A layer of a class derived from a library layer, with its own transfer
// function: the passes must reach it through its virtual functions.
class SteeperTanh : public CQeTanhLayer {
 public:
  explicit SteeperTanh(int n) : CQeTanhLayer(n) {}
  double transfer_function(double x) const override { return std::tanh(2.0 * x); }
  double transfer_function_d(double, double y) const override { return 2.0 * (1.0 - y * y); }
  double transfer_function_dd(double, double y, double g) const override { return -4.0 * y * g; }
};

// Networks that are no plain list of library layers: a nested network as
// a layer, and a layer of a derived class.
void BuildUnusual(CQeNN& net, bool nested) {
  boost::shared_ptr<CQeBaseLayer> in(new CQeLayer(2));
  boost::shared_ptr<CQeBaseLayer> middle;
  if (nested) {
    CQeNN* inner = new CQeNN();
    nettest::Build(*inner, {{Kind::Identity, 3}, {Kind::Tanh, 3}}, {{1, 0}}, 4);
    middle.reset(inner);
  } else {
    middle.reset(new SteeperTanh(3));
  }
  boost::shared_ptr<CQeBaseLayer> out(new CQeSigmoidLayer(2));
  net.AppendLayer(in);
  net.AppendLayer(middle);
  net.AppendLayer(out);
  nettest::Values values(8);
  for (auto [i, j] : {std::pair{1, 0}, std::pair{2, 1}, std::pair{2, 0}}) {
    net.CreateConnection(i, j, 6, kFull);
    QeMathLA::matrix<double>& w = net.GetConnectionMatrix(i, j, 0);
    for (int k = 0; k < w.elementCount; ++k) w.data[k] = values.Next(0.9);
  }
}

TEST(NetworkAgainstReference, NestedNetworksAndDerivedLayersKeepEveryBit) {
  for (bool nested : {true, false}) {
    SCOPED_TRACE(nested ? "nested network" : "derived layer");
    CQeNN net, ref;
    BuildUnusual(net, nested);
    BuildUnusual(ref, nested);
    for (int sample = 0; sample < 2; ++sample) {
      const QeMathLA::vector<double> x = Vec({0.3 - sample, -0.8});
      const QeMathLA::vector<double> g = Vec({1.0, -0.5 * sample});
      net.CalculateOutput(x);
      refnet::Evaluate(ref, x);
      net.CalculateGradient(g, true);
      refnet::Gradient(ref, g, true);
      net.CalculateDiagHess(Vec({1.0, 0.5}), true);
      refnet::DiagHess(ref, Vec({1.0, 0.5}), true);
      ExpectSameState(net, ref, nettest::Text("sample ", sample));
    }
  }
}

// A connection whose products are twice the weights': the passes must call
// its own ForwardPropagate.
class DoublingConnection : public CQeConnection {
 public:
  using CQeConnection::CQeConnection;
  void ForwardPropagate(int d) override {
    CQeConnection::ForwardPropagate(d);
    CQeConnection::ForwardPropagate(d);
  }
};

// Puts a connection of another class at (2, 1) through `other`, in place of
// the one that replaced the connection the routes saw: the allocator may
// hand the new one the address of the first, now freed.
void ReplaceTwice(CQeNN& other) {
  for (int round = 0; round < 2; ++round) {
    CQeConnection* made = round == 0 ? new CQeConnection(other.GetLayer(2), other.GetLayer(1), 6,
                                                         CQeConnection::FullConnection)
                                     : new DoublingConnection(other.GetLayer(2), other.GetLayer(1),
                                                              6, CQeConnection::FullConnection);
    boost::shared_ptr<CQeConnection> c(made);
    c->Constant(0, 0.25 + round);
    other.CreateConnection(c, 2, 1);
  }
}

// The passes precompute which connections feed each layer. Every change of
// structure must reach them, also one made through another network that
// shares the connection matrix after an assignment, and a connection whose
// end a host moved.
struct StructureChange {
  const char* name;
  std::function<void(CQeNN& evaluated, CQeNN& other)> change;
};

const StructureChange kStructureChanges[] = {
    {"a connection created through the network it was assigned to",
     [](CQeNN&, CQeNN& other) { other.CreateConnection(2, 0, 6, kFull); }},
    {"a connection replaced through the network it was assigned to",
     [](CQeNN&, CQeNN& other) {
       boost::shared_ptr<CQeConnection> c(new CQeConnection(other.GetLayer(2), other.GetLayer(1), 6,
                                                            CQeConnection::FullConnection));
       c->Constant(0, 0.25);
       other.CreateConnection(c, 2, 1);
     }},
    {"a layer appended",
     [](CQeNN& net, CQeNN&) {
       boost::shared_ptr<CQeBaseLayer> extra(new CQeTanhLayer(2));
       net.AppendLayer(extra);
       net.CreateConnection(3, 2, 6, kFull);
       net.GetConnectionMatrix(3, 2, 0).Fill(0.5);
     }},
    {"a layer replaced",
     [](CQeNN& net, CQeNN&) {
       boost::shared_ptr<CQeBaseLayer> other(new CQeSigmoidLayer(3));
       net.ReplaceLayer(1, other);
     }},
    {"a connection's sink moved by the host",
     [](CQeNN& net, CQeNN&) { net.GetConnection(2, 0)->SetSink(net.GetLayer(1)); }},
};

TEST(NetworkAgainstReference, PassesFollowEveryChangeOfStructure) {
  for (const StructureChange& sc : kStructureChanges) {
    SCOPED_TRACE(sc.name);
    CQeNN net, ref;
    const std::vector<LayerDesc> layers = {
        {Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 2}};
    nettest::Build(net, layers, {{1, 0}, {2, 1}, {2, 0}}, 6);
    nettest::Build(ref, layers, {{1, 0}, {2, 1}, {2, 0}}, 6);
    CQeNN netPeer, refPeer;
    netPeer = net;
    refPeer = ref;
    const QeMathLA::vector<double> x = Vec({0.7, -0.2});
    net.CalculateOutput(x);  // the routes of the structure before the change
    sc.change(net, netPeer);
    sc.change(ref, refPeer);
    const QeMathLA::vector<double> g = Cut({0.5, -1.0}, net.GetSourceDim());
    net.CalculateOutput(x);
    refnet::Evaluate(ref, x);
    net.CalculateGradient(g, true);
    refnet::Gradient(ref, g, true);
    ExpectSameState(net, ref, "after the change");
  }
}

// The defining loops form every product themselves, so a connection of a
// derived class is checked against a network that sees the final structure
// afresh.
TEST(NetworkAgainstReference, ADerivedConnectionWhereAFreedOneWasIsCalled) {
  CQeNN net, peer;
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 2}}, {{1, 0}, {2, 1}},
                 6);
  peer = net;
  const QeMathLA::vector<double> x = Vec({0.7, -0.2});
  net.CalculateOutput(x);  // the routes of the structure before the change
  ReplaceTwice(peer);
  QeMathLA::vector<double> y, yFresh;
  net.CalculateOutput(x);
  net.GetOutput(y);
  CQeNN fresh;
  fresh = net;
  fresh.CalculateOutput(x);
  fresh.GetOutput(yFresh);
  ExpectSameBits(y, yFresh, "output");
}

TEST(NetworkAgainstReference, AnInputThatIsTheInputLayersOwnNetInput) {
  CQeNN net, ref;
  const std::vector<LayerDesc> layers = {{Kind::Identity, 3}, {Kind::Tanh, 2}};
  nettest::Build(net, layers, {{1, 0}}, 2);
  nettest::Build(ref, layers, {{1, 0}}, 2);
  for (CQeNN* n : {&net, &ref}) {
    n->GetSink(0)[0] = 0.5;
    n->GetSink(0)[1] = -1.5;
    n->GetSink(0)[2] = 2.0;
  }
  net.CalculateOutput(net.GetSink(0));
  refnet::Evaluate(ref, ref.GetSink(0));
  ExpectSameState(net, ref, "evaluated");
}

// Slots of one connection sharing another's storage: the accumulators and
// the second-derivative terms must land exactly where the defining loops put
// them, with every alias seen in the same order.
struct SharedSlots {
  const char* name;
  int fromI, fromJ, fromSlot, toI, toJ, toSlot;
};

const SharedSlots kSharedSlots[] = {
    {"gradient of (2, 1) is the accumulator of (1, 0)", 1, 0, 3, 2, 1, 2},
    {"both accumulators are one matrix", 1, 0, 3, 1, 0, 5},
    {"second-derivative terms of (2, 1) are the weights of (1, 0)", 1, 0, 0, 2, 1, 4},
    {"second-derivative accumulator of (1, 0) is its gradient", 1, 0, 2, 1, 0, 5},
};

TEST(NetworkAgainstReference, SlotsSharingStorageKeepEveryBit) {
  for (const SharedSlots& s : kSharedSlots) {
    SCOPED_TRACE(s.name);
    CQeNN net, ref;
    const std::vector<LayerDesc> layers = {{Kind::Identity, 1}, {Kind::Tanh, 1}, {Kind::Tanh, 1}};
    nettest::Build(net, layers, {{1, 0}, {2, 1}}, 3);
    nettest::Build(ref, layers, {{1, 0}, {2, 1}}, 3);
    for (CQeNN* n : {&net, &ref})
      n->SetConnectionMatrix(n->GetConnectionMatrix(s.fromI, s.fromJ, s.fromSlot), s.toI, s.toJ,
                             s.toSlot);
    for (int sample = 0; sample < 2; ++sample) {
      const QeMathLA::vector<double> x = Vec({0.4 + sample});
      const QeMathLA::vector<double> g = Vec({-0.6 * (sample + 1)});
      net.CalculateOutput(x);
      refnet::Evaluate(ref, x);
      net.CalculateGradient(g, true);
      refnet::Gradient(ref, g, true);
      net.CalculateDiagHess(Vec({1.5}), true);
      refnet::DiagHess(ref, Vec({1.5}), true);
      ExpectSameState(net, ref, nettest::Text("sample ", sample));
    }
  }
}

// Slots a host replaced by matrices of another shape or layout: the passes
// read a transposed view as its logical shape, use the common part of
// weights that do not fit the layers, and leave the rows and columns of
// derivative slots that no layer element reaches as the defining loops do.
struct SlotLayout {
  const char* name;
  std::vector<int> slots;  // replaced in every connection, by one matrix each
  int extraRows, extraCols;
  bool transposed;
};

const SlotLayout kSlotLayouts[] = {
    {"weights as a transposed view", {0}, 0, 0, true},
    {"weights longer than the layers", {0}, 2, 3, false},
    {"weights shorter than the layers", {0}, -1, -2, false},
    {"derivative and sum larger than the layers", {2, 3}, 2, 3, false},
    {"derivative and sum smaller than the layers", {2, 3}, -1, -2, false},
    {"derivative and sum with more columns only", {2, 3}, 0, 5, false},
    {"derivative and sum as transposed views", {2, 3}, 0, 0, true},
};

// Every connection of net: the slots of the layout replaced by fresh
// matrices of values from `values`, slot 0 keeping its weights where the
// shapes overlap.
void ApplyLayout(CQeNN& net, const SlotLayout& layout, nettest::Values& values) {
  const int n = net.GetNumLayers();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      CQeConnection* c = net.GetConnection(i, j);
      if (c == nullptr) continue;
      for (int slot : layout.slots) {
        const QeMathLA::matrix<double>& old = c->GetWeightMatrix(slot);
        const int rows = old.Rows() + layout.extraRows;
        const int cols = old.Cols() + layout.extraCols;
        QeMathLA::matrix<double> logical(rows, cols);
        for (int r = 0; r < rows; ++r)
          for (int q = 0; q < cols; ++q)
            logical(r, q) =
                slot == 0 && r < old.Rows() && q < old.Cols() ? old(r, q) : values.Next(0.7);
        if (!layout.transposed) {
          c->SetWeightMatrix(logical, slot);
          continue;
        }
        QeMathLA::matrix<double> stored(cols, rows);
        for (int r = 0; r < rows; ++r)
          for (int q = 0; q < cols; ++q) stored(q, r) = logical(r, q);
        QeMathLA::matrix<double> view = stored.Transpose();
        c->SetWeightMatrix(view, slot);
      }
    }
}

TEST(NetworkAgainstReference, SlotsOfAnotherShapeOrLayoutKeepEveryBit) {
  // Widths on both sides of the four-element SIMD step; the second network
  // has a corresponding connection, whose slots a host may replace by
  // matrices of more than one row.
  const std::vector<ConnDesc> connSets[] = {{{1, 0}, {2, 1}, {2, 0}},
                                            {{1, 0}, {2, 1}, {2, 0, kCorr}}};
  for (const std::vector<ConnDesc>& conns : connSets)
    for (const SlotLayout& layout : kSlotLayouts) {
      SCOPED_TRACE(nettest::Text(
          layout.name, conns[2].scheme == kCorr ? ", corresponding (2, 0)" : ", full connections"));
      CQeNN net, ref;
      const std::vector<LayerDesc> layers = {
          {Kind::Identity, 5}, {Kind::Tanh, 6}, {Kind::Sigmoid, 3}};
      nettest::Build(net, layers, conns, 12);
      nettest::Build(ref, layers, conns, 12);
      nettest::Values forNet(5), forRef(5);
      ApplyLayout(net, layout, forNet);
      ApplyLayout(ref, layout, forRef);
      for (int sample = 0; sample < 2; ++sample) {
        const QeMathLA::vector<double> x = Vec({0.4, -1.2 + sample, 0.9, -0.3, 1.7});
        const QeMathLA::vector<double> g = Vec({0.8, -0.5, 1.25 * (sample + 1)});
        const QeMathLA::vector<double> v = Vec({1.0, 0.5, 2.0});
        net.CalculateOutput(x);
        refnet::Evaluate(ref, x);
        ExpectSameState(net, ref, nettest::Text("sample ", sample, " evaluated"));
        net.CalculateGradient(g, true);
        refnet::Gradient(ref, g, true);
        ExpectSameState(net, ref, nettest::Text("sample ", sample, " after the gradient"));
        net.CalculateDiagHess(v, true);
        refnet::DiagHess(ref, v, true);
        ExpectSameState(net, ref, nettest::Text("sample ", sample, " after the diagonal Hessian"));
      }
    }
}

}  // namespace

namespace {

// The second-derivative weights handed in as a vector the passes write: each
// depth-1 pass then reads them as the previous pass left them.
TEST(NetworkAgainstReference, SecondDerivativeWeightsThatThePassesOverwrite) {
  const std::vector<LayerDesc> layers = {{Kind::Identity, 2}, {Kind::Tanh, 2}, {Kind::Tanh, 2}};
  const std::vector<ConnDesc> conns = {{1, 0}, {2, 1}, {2, 0}};
  const std::pair<const char*, std::function<QeMathLA::vector<double>&(CQeNN&)>> kAliases[] = {
      {"hidden activation",
       [](CQeNN& n) -> QeMathLA::vector<double>& { return n.GetLayer(1)->GetSource(1); }},
      {"output net input",
       [](CQeNN& n) -> QeMathLA::vector<double>& { return n.GetOutputLayer()->GetSink(1); }},
      {"output activation derivative",
       [](CQeNN& n) -> QeMathLA::vector<double>& { return n.GetOutputLayer()->GetDerivSink(1); }},
  };
  for (const auto& [name, alias] : kAliases) {
    SCOPED_TRACE(name);
    CQeNN net, ref;
    nettest::Build(net, layers, conns, 7);
    nettest::Build(ref, layers, conns, 7);
    const QeMathLA::vector<double> x = Vec({0.6, -0.9});
    net.CalculateOutput(x);
    refnet::Evaluate(ref, x);
    net.CalculateGradient(Vec({1.0, -0.5}), false);
    refnet::Gradient(ref, Vec({1.0, -0.5}), false);
    for (CQeNN* n : {&net, &ref}) {
      alias(*n)[0] = 1.5;
      alias(*n)[1] = -0.75;
    }
    net.CalculateDiagHess(alias(net), true);
    refnet::DiagHess(ref, alias(ref), true);
    ExpectSameState(net, ref, "after the diagonal Hessian");
  }
}

}  // namespace
