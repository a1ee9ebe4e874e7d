// Structure of the network: building, copying, assignment, ownership, and a
// network standing as a layer of another.
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <qennrt/persistence/QeRTArchive.h>

#include "NetworkBuilders.h"

namespace {

using nettest::ConnDesc;
using nettest::kCorr;
using nettest::kFull;
using nettest::Kind;
using nettest::LayerDesc;
using nettest::Vec;

// A layer that counts its destructions, to see who deletes it and how often.
class CountingLayer : public CQeLayer {
 public:
  // The counter belongs to the caller and is written through in the destructor, so it must outlive
  // the layer and whatever network still holds it.
  explicit CountingLayer(int n, int* destroyed) : CQeLayer(n), m_destroyed(destroyed) {}
  ~CountingLayer() override { ++*m_destroyed; }

 private:
  int* m_destroyed;
};

// The cast is needed because a layer's sink part and source part are separate base subobjects that
// can lie at different addresses. Connections hold pointers to those parts, so the tests convert
// the layer pointer first and then compare.
CQeConnSink* SinkOf(CQeNN& net, int i) {
  return static_cast<CQeConnSink*>(net.GetLayer(i));
}
CQeConnSource* SourceOf(CQeNN& net, int i) {
  return static_cast<CQeConnSource*>(net.GetLayer(i));
}

TEST(NetworkStructure, DefaultNetworkIsEmpty) {
  CQeNN net;
  EXPECT_EQ(net.GetNumLayers(), 0);
  EXPECT_EQ(net.GetPeriod(), 60);
  EXPECT_STREQ(net.GetId(), "CQeNN");
  // With no layers the connection matrix is empty, so even (0, 0) lies outside it and gives null.
  EXPECT_EQ(net.GetConnection(0, 0), nullptr);
  EXPECT_FALSE(net.IsDynamic());
  EXPECT_FALSE(net.IsConstant());
  EXPECT_EQ(net.GetInScaleMult().size, 0);
  EXPECT_EQ(net.GetOutInvScaleBias().size, 0);
  EXPECT_EQ(CQeNN::GetVersion(), 1);
}

TEST(NetworkCopy, AnEmptyNetworkCopiesAndClonesToAnEmptyNetwork) {
  CQeNN net;
  net.SetPeriod(5);
  CQeNN copy(net);
  EXPECT_EQ(copy.GetNumLayers(), 0);
  EXPECT_EQ(copy.GetPeriod(), 5);
  // The first argument of Clone chooses sharing of weights and scaling, the second the static
  // form. The result is owned by the caller, and deleting it through the base pointer relies on
  // the virtual destructor.
  std::unique_ptr<CQeBaseLayer> clone(net.Clone(false, true));
  EXPECT_STREQ(clone->GetId(), "CQeNN");
  EXPECT_EQ(static_cast<CQeNN&>(*clone).GetNumLayers(), 0);
}

TEST(NetworkStructure, AppendingKeepsConnectionsAndAddsAnEmptyRowAndColumn) {
  CQeNN net;
  // Connection indices name the sink first and the source second, so {1, 0} runs from layer 0 into
  // layer 1.
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 1}},
                 {{1, 0, kFull, 6}});
  CQeConnection* c = net.GetConnection(1, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetSink(), SinkOf(net, 1));
  EXPECT_EQ(c->GetSource(), SourceOf(net, 0));
  EXPECT_EQ(net.GetConnection(0, 1), nullptr);
  // Taken by value, so the later comparison notices a matrix that was reset when the network grew.
  // The matrix has a row per sink unit and a column per source unit, here 3 by 2, and (2, 1) is
  // its last element.
  const double w = net.GetConnectionMatrix(1, 0, 0)(2, 1);

  boost::shared_ptr<CQeBaseLayer> fourth(new CQeLayer(2));
  net.AppendLayer(fourth);
  EXPECT_EQ(net.GetNumLayers(), 4);
  EXPECT_EQ(net.GetConnection(1, 0), c);
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 0)(2, 1), w);
  // The loop covers the new row 3 and the new column 3, with the corner (3, 3) read from both
  // sides.
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(net.GetConnection(3, k), nullptr);
    EXPECT_EQ(net.GetConnection(k, 3), nullptr);
  }
  EXPECT_EQ(net.GetOutputLayer(), fourth.get());
  EXPECT_EQ(net.GetLayer(3), fourth.get());
  // Indices outside the matrix find nothing.
  EXPECT_EQ(net.GetConnection(4, 0), nullptr);
  EXPECT_EQ(net.GetConnection(0, -1), nullptr);
}

TEST(NetworkStructure, CreatingAConnectionAttachesAndReplaces) {
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Identity, 3}}, {});
  net.CreateConnection(1, 0, 5, kCorr);
  CQeConnection* made = net.GetConnection(1, 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetWeightDepth(), 5);
  EXPECT_EQ(made->GetConnectionScheme(), kCorr);
  // In the kCorr scheme the matrix has one row whatever the sink size: 1 by 2 here, where kFull
  // between the same layers takes 3 by 2.
  EXPECT_EQ(made->GetWeightMatrix(0).Rows(), 1);
  EXPECT_EQ(made->GetWeightMatrix(0).Cols(), 2);

  // A prepared connection is attached as it is: pointers set, not resized.
  boost::shared_ptr<CQeConnection> held(new CQeConnection(nullptr, nullptr, 4, kFull));
  // Attaching does not resize, so the matrix must already fit the layers: 3 rows for the sink, 2
  // columns for the source.
  QeMathLA::matrix<double> w(3, 2);
  w.Fill(0.5);
  held->SetWeightMatrix(w, 0);
  // This takes the place of the connection created above, so the pointer in made is not to be used
  // from here on.
  net.CreateConnection(held, 1, 0);
  EXPECT_EQ(net.GetConnection(1, 0), held.get());
  EXPECT_EQ(held->GetSink(), SinkOf(net, 1));
  EXPECT_EQ(held->GetSource(), SourceOf(net, 0));
  // One count is held here and the other is the network's.
  EXPECT_EQ(held.use_count(), 2);
  // An equal data pointer shows that the connection still uses the storage of w and that attaching
  // neither copied nor reallocated it.
  EXPECT_EQ(held->GetWeightMatrix(0).data, w.data);

  // Ownership is shared with the host: the network's hold ends with it.
  {
    // CreateConnection takes the shared pointer by non-const reference, so it needs a named
    // variable and not a temporary. Putting other at (1, 0) makes the network let go of held,
    // whose count falls from 2 to 1 while net is still alive.
    boost::shared_ptr<CQeConnection> other(new CQeConnection());
    net.CreateConnection(other, 1, 0);
  }
  EXPECT_EQ(held.use_count(), 1);
}

TEST(NetworkStructure, ReplaceLayerRewiresConnectionsOrRefusesOtherSizes) {
  // Declared before net, so that it is destroyed after it: layers still held by net at the end of
  // the test write to this counter.
  int destroyed = 0;
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 2}}, {});
  boost::shared_ptr<CQeBaseLayer> middle(new CountingLayer(3, &destroyed));
  net.AppendLayer(middle);
  boost::shared_ptr<CQeBaseLayer> out(new CQeLayer(1));
  net.AppendLayer(out);
  net.CreateConnection(1, 0, 6, kFull);
  net.CreateConnection(2, 1, 6, kFull);
  // Layer 1 feeds itself here, so a replacement has to rewire both ends of this one connection.
  net.CreateConnection(1, 1, 6, kFull);
  // A marker weight: finding 0.25 again shows that the connection kept its matrix through the
  // replacement.
  net.GetConnectionMatrix(1, 0, 0)(1, 1) = 0.25;
  // A raw pointer that is valid only while the network keeps the layer. The loop reads it only in
  // the cases where the replacement is refused.
  CQeBaseLayer* old = middle.get();
  middle.reset();  // only the network holds it now

  // Layer 1 has 3 units, so 4 and 2 are refused and 3 is accepted. The cases share one network,
  // and the accepted one must come last because it destroys the layer that old points to.
  const struct {
    int pes;
    bool replaced;
  } cases[] = {{4, false}, {2, false}, {3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pes);
    boost::shared_ptr<CQeBaseLayer> fresh(new CQeTanhLayer(c.pes));
    // fresh goes out of scope at the end of the pass, so an accepted layer lives on through the
    // network's hold alone, while a refused one is destroyed there.
    net.ReplaceLayer(1, fresh);
    CQeBaseLayer* now = c.replaced ? fresh.get() : old;
    EXPECT_EQ(net.GetLayer(1), now);
    EXPECT_EQ(net.GetConnection(1, 0)->GetSink(), static_cast<CQeConnSink*>(now));
    EXPECT_EQ(net.GetConnection(2, 1)->GetSource(), static_cast<CQeConnSource*>(now));
    EXPECT_EQ(net.GetConnection(1, 1)->GetSink(), static_cast<CQeConnSink*>(now));
    EXPECT_EQ(net.GetConnection(1, 1)->GetSource(), static_cast<CQeConnSource*>(now));
    EXPECT_EQ(net.GetConnectionMatrix(1, 0, 0)(1, 1), 0.25);
    EXPECT_EQ(destroyed, c.replaced ? 1 : 0);
  }
  boost::shared_ptr<CQeBaseLayer> none;
  // A null pointer is ignored: the layer put in by the last case stays, and the counter remains at
  // 1.
  net.ReplaceLayer(1, none);
  EXPECT_NE(net.GetLayer(1), nullptr);
  EXPECT_EQ(destroyed, 1);
}

TEST(NetworkOwnership, AHostHeldLayerOutlivesTheNetworkAndEachLayerDiesOnce) {
  int heldDestroyed = 0;
  int ownedDestroyed = 0;
  boost::shared_ptr<CQeBaseLayer> held(new CountingLayer(2, &heldDestroyed));
  {
    CQeNN net;
    net.AppendLayer(held);
    {
      // The inner scope ends the host's handle on this layer, which leaves its lifetime to the
      // networks.
      boost::shared_ptr<CQeBaseLayer> owned(new CountingLayer(3, &ownedDestroyed));
      net.AppendLayer(owned);
    }
    net.CreateConnection(1, 0, 4, kFull);
    CQeNN shallow;
    shallow = net;    // the same layer objects, held twice
    // CountingLayer has no Clone of its own, and an inherited one cannot create a CountingLayer,
    // so the layers of copy leave both counters alone.
    CQeNN copy(net);  // new layer objects
    EXPECT_EQ(shallow.GetLayer(1), net.GetLayer(1));
    EXPECT_NE(copy.GetLayer(1), net.GetLayer(1));
    // The three holders are held, net and shallow. The layers of copy are other objects and add
    // nothing.
    EXPECT_EQ(held.use_count(), 3);
  }
  // Two networks held this layer, and it must be destroyed when the last of them goes, once and
  // not once per network.
  EXPECT_EQ(ownedDestroyed, 1);
  EXPECT_EQ(heldDestroyed, 0);
  EXPECT_EQ(held.use_count(), 1);
  // Reads the layer after the networks are gone, to show that it is still usable by its host.
  EXPECT_EQ(held->GetSinkDim(), 2);
  held.reset();
  EXPECT_EQ(heldDestroyed, 1);
}

TEST(NetworkOwnership, EraseLayersReleasesLayersAndConnections) {
  int destroyed = 0;
  CQeNN net;
  boost::shared_ptr<CQeBaseLayer> a(new CountingLayer(2, &destroyed));
  net.AppendLayer(a);
  // Leaves the network as sole owner, so that EraseLayers itself must destroy the layer while net
  // is still alive.
  a.reset();
  // Build appends to what is there: the new layer gets index 1, and {1, 0} connects it to the
  // counting layer already at index 0.
  nettest::Build(net, {{Kind::Identity, 1}}, {{1, 0}});
  boost::shared_ptr<CQeConnection> conn(new CQeConnection());
  net.CreateConnection(conn, 0, 1);
  net.EraseLayers();
  EXPECT_EQ(net.GetNumLayers(), 0);
  EXPECT_EQ(net.GetConnection(0, 0), nullptr);
  EXPECT_EQ(destroyed, 1);
  // Back to the host's own reference: erasing the layers also gave up the connection at (0, 1).
  EXPECT_EQ(conn.use_count(), 1);
}

// A network with a connection of each kind: below the diagonal, on it, and
// above it (source 2 feeds layer 0 and layer 1).
void BuildMixed(CQeNN& net) {
  // Three connections lie below the diagonal, one on it and two above. kMixedPairs and the
  // expected count of 6 in the copy test repeat this list and must change with it.
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Sigmoid, 2}},
                 {{1, 0}, {2, 1}, {2, 0}, {1, 1}, {0, 2}, {1, 2, kFull, 4}}, 7, 0.6);
  // Layers 0 and 2 both have 2 units, so one pair of vectors fits the input side and the output
  // side.
  QeMathLA::vector<double> mult = Vec({2.0, 0.5});
  QeMathLA::vector<double> bias = Vec({0.1, -0.2});
  net.SetInputScaling(mult, bias);
  net.SetOutputScaling(mult, bias);
  // Differs from the default of 60, so a copy that lost the period would be noticed.
  net.SetPeriod(15);
}

// The (sink, source) pairs of the connections made by BuildMixed.
const std::pair<int, int> kMixedPairs[] = {{1, 0}, {2, 1}, {2, 0}, {1, 1}, {0, 2}, {1, 2}};

// One way of copying a network. share tells whether the copy is expected to use the weight and
// scaling storage of its source, and copy returns a new network that the caller must delete.
struct CopyCase {
  const char* name;
  bool share;
  std::function<CQeNN*(const CQeNN&)> copy;
};

// The copy constructor shares by default. The Clone cases pass false as second argument, so that
// connections above the diagonal are kept.
const CopyCase kCopyCases[] = {
    {"copy constructor", true, [](const CQeNN& n) { return new CQeNN(n); }},
    {"non-sharing copy", false, [](const CQeNN& n) { return new CQeNN(n, false); }},
    {"Clone(true, false)", true,
     [](const CQeNN& n) { return static_cast<CQeNN*>(n.Clone(true, false)); }},
    {"Clone(false, false)", false,
     [](const CQeNN& n) { return static_cast<CQeNN*>(n.Clone(false, false)); }},
};

TEST(NetworkCopy, EveryConnectionIsCarriedOntoTheCopysOwnLayers) {
  for (const CopyCase& cc : kCopyCases) {
    SCOPED_TRACE(cc.name);
    // Built anew for each way of copying, so that no case sees changes made in another.
    CQeNN net;
    BuildMixed(net);
    std::unique_ptr<CQeNN> copy(cc.copy(net));
    ASSERT_EQ(copy->GetNumLayers(), 3);
    EXPECT_EQ(copy->GetPeriod(), 15);
    EXPECT_TRUE(copy->IsDynamic());
    for (int k = 0; k < 3; ++k) {
      // The layers are new objects even in the sharing cases, while equal ids show that they kept
      // their kind.
      EXPECT_NE(copy->GetLayer(k), net.GetLayer(k));
      EXPECT_STREQ(copy->GetLayer(k)->GetId(), net.GetLayer(k)->GetId());
    }
    int count = 0;
    // Counts over all 9 cells, because the loop over the known pairs below would not notice a
    // surplus connection.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) count += copy->GetConnection(i, j) != nullptr;
    EXPECT_EQ(count, 6);
    for (const auto& [i, j] : kMixedPairs) {
      SCOPED_TRACE(nettest::Text(i, ", ", j));
      CQeConnection* c = copy->GetConnection(i, j);
      ASSERT_NE(c, nullptr);
      // Sharing concerns the storage of the matrices: the connection object itself must be new,
      // since its two end pointers have to name the copy's layers. Left on the old ends, it would
      // read and write the state of the source network.
      EXPECT_NE(c, net.GetConnection(i, j));
      EXPECT_EQ(c->GetSink(), SinkOf(*copy, i));
      EXPECT_EQ(c->GetSource(), SourceOf(*copy, j));
      EXPECT_EQ(c->GetWeightDepth(), net.GetConnection(i, j)->GetWeightDepth());
      const QeMathLA::matrix<double>& a = net.GetConnectionMatrix(i, j, 0);
      const QeMathLA::matrix<double>& b = copy->GetConnectionMatrix(i, j, 0);
      ASSERT_EQ(a.Rows(), b.Rows());
      ASSERT_EQ(a.Cols(), b.Cols());
      for (int r = 0; r < a.Rows(); ++r)
        for (int q = 0; q < a.Cols(); ++q) EXPECT_EQ(a(r, q), b(r, q));
    }
  }
}

TEST(NetworkCopy, SharingCopiesSeeWeightAndScalingChangesAndOthersDoNot) {
  for (const CopyCase& cc : kCopyCases) {
    SCOPED_TRACE(cc.name);
    CQeNN net;
    BuildMixed(net);
    std::unique_ptr<CQeNN> copy(cc.copy(net));
    for (const auto& [i, j] : kMixedPairs) {
      for (int slot = 0; slot < net.GetConnection(i, j)->GetWeightDepth(); ++slot) {
        // Writes one element in place. The value differs by slot, 100 for slot 0 and 103 for slot
        // 3, so slots mixed up in the copy would show too.
        net.GetConnectionMatrix(i, j, slot)(0, 0) = 100.0 + slot;
        // Comparing the outcome with cc.share tests both directions at once: a sharing copy must
        // see the new value and a non-sharing one must not.
        EXPECT_EQ(copy->GetConnectionMatrix(i, j, slot)(0, 0) == 100.0 + slot, cc.share)
            << i << ", " << j << " slot " << slot;
      }
    }
    // Source and copy side by side for the eight scaling vectors: multiplier and bias, forward and
    // inverse, at the input and at the output.
    QeMathLA::vector<double>* pairs[][2] = {
        {&net.GetInScaleMult(), &copy->GetInScaleMult()},
        {&net.GetInScaleBias(), &copy->GetInScaleBias()},
        {&net.GetInInvScaleMult(), &copy->GetInInvScaleMult()},
        {&net.GetInInvScaleBias(), &copy->GetInInvScaleBias()},
        {&net.GetOutScaleMult(), &copy->GetOutScaleMult()},
        {&net.GetOutScaleBias(), &copy->GetOutScaleBias()},
        {&net.GetOutInvScaleMult(), &copy->GetOutInvScaleMult()},
        {&net.GetOutInvScaleBias(), &copy->GetOutInvScaleBias()},
    };
    for (auto& p : pairs) {
      // Checked before the element is written and read, because index 1 needs two elements.
      ASSERT_EQ(p[1]->size, 2);
      (*p[0])[1] = 42.0;
      EXPECT_EQ((*p[1])[1] == 42.0, cc.share);
    }
  }
}

TEST(NetworkCopy, ACopyOfADynamicNetworkContinuesItsSequence) {
  CQeNN net;
  BuildMixed(net);
  const QeMathLA::vector<double> inputs[] = {Vec({0.3, -0.7}), Vec({1.1, 0.2}), Vec({-0.4, 0.9})};
  // One step beforehand, so that the network is copied in the middle of a sequence and not from
  // its starting state.
  nettest::Output(net, inputs[0]);
  CQeNN copy(net, false);
  // The copy takes the input and output layers' depth-0 state only; run both
  // from the same state of every layer.
  for (int k = 0; k < 3; ++k) copy.GetLayer(k)->CopySrcSinkData(*net.GetLayer(k));
  // With connections on and above the diagonal, an output also depends on earlier steps, so a
  // difference in state would show in the later inputs even if the first output agreed.
  for (const auto& x : inputs) {
    const QeMathLA::vector<double> a = nettest::Output(net, x);
    const QeMathLA::vector<double> b = nettest::Output(copy, x);
    ASSERT_EQ(a.size, b.size);
    for (int q = 0; q < a.size; ++q) EXPECT_EQ(a[q], b[q]);
  }
}

TEST(NetworkCopy, CopyTakesTheEndLayersDepthZeroState) {
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 2}},
                 {{1, 0}, {2, 1}});
  // The forward pass comes first because the gradient is calculated from its state. After both,
  // the four vectors compared below have been through a calculation.
  net.CalculateOutput(Vec({0.5, -1.5}));
  net.CalculateGradient(Vec({1.0, 2.0}), false);
  CQeNN copy(net);
  // Both end layers have 2 units, so one loop serves the output side (GetSource, GetDerivSink) and
  // the input side (GetSink, GetDerivSource).
  for (int q = 0; q < 2; ++q) {
    EXPECT_EQ(copy.GetSource(0)[q], net.GetSource(0)[q]);
    EXPECT_EQ(copy.GetDerivSink(0)[q], net.GetDerivSink(0)[q]);
    EXPECT_EQ(copy.GetSink(0)[q], net.GetSink(0)[q]);
    EXPECT_EQ(copy.GetDerivSource(0)[q], net.GetDerivSource(0)[q]);
  }
  // Layer state is copied by value even by the copy constructor, which shares the weights.
  EXPECT_NE(copy.GetSource(0).data, net.GetSource(0).data);
}

TEST(NetworkCopy, StaticFormLeavesOutConnectionsAboveTheDiagonal) {
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Sigmoid, 2}},
                 {{1, 0}, {2, 1}, {2, 0}, {0, 2}, {1, 2}});
  // The second argument asks for the static form. Of the five connections the three below the
  // diagonal stay and the two out of layer 2 are dropped, after which the network no longer counts
  // as dynamic.
  std::unique_ptr<CQeNN> st(static_cast<CQeNN*>(net.Clone(true, true)));
  EXPECT_NE(st->GetConnection(1, 0), nullptr);
  EXPECT_NE(st->GetConnection(2, 1), nullptr);
  EXPECT_NE(st->GetConnection(2, 0), nullptr);
  EXPECT_EQ(st->GetConnection(0, 2), nullptr);
  EXPECT_EQ(st->GetConnection(1, 2), nullptr);
  EXPECT_FALSE(st->IsDynamic());
}

TEST(NetworkAssignment, SharesLayersConnectionsAndScaling) {
  CQeNN net;
  BuildMixed(net);
  net.SetConstant(true);
  CQeNN other;
  // Gives the target a layer of its own, which the assignment must drop: 3 layers are expected
  // afterwards, not 4.
  nettest::Build(other, {{Kind::Identity, 4}}, {});
  other = net;
  EXPECT_TRUE(other.IsConstant());
  EXPECT_EQ(other.GetPeriod(), 15);
  ASSERT_EQ(other.GetNumLayers(), 3);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(other.GetLayer(k), net.GetLayer(k));
  for (const auto& [i, j] : kMixedPairs)
    EXPECT_EQ(other.GetConnection(i, j), net.GetConnection(i, j));
  // Equal data pointers mean shared storage, not merely equal values.
  EXPECT_EQ(other.GetInScaleMult().data, net.GetInScaleMult().data);
  EXPECT_EQ(other.GetOutInvScaleBias().data, net.GetOutInvScaleBias().data);
  // Appending to one changes only its own list and matrix.
  boost::shared_ptr<CQeBaseLayer> extra(new CQeLayer(1));
  // Only the lists are separate. The layers and connections in them remain common to both
  // networks.
  other.AppendLayer(extra);
  EXPECT_EQ(net.GetNumLayers(), 3);
  EXPECT_EQ(other.GetConnection(1, 0), net.GetConnection(1, 0));
  const CQeNN& same = other;  // a self-assignment, through an alias
  other = same;
  // Three assigned layers and the extra one. An assignment that released its own layers before
  // reading the source would end up empty here.
  EXPECT_EQ(other.GetNumLayers(), 4);
}

TEST(NetworkStructure, SetConnectionMatrixSharesTheCallersStorage) {
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Identity, 1}}, {{1, 0}});
  QeMathLA::matrix<double> w(1, 2);
  w(0, 0) = 2.0;
  w(0, 1) = 3.0;
  // Sets slot 0 of the connection from layer 0 to layer 1, with one row for the single sink unit
  // and two columns for the source units.
  net.SetConnectionMatrix(w, 1, 0, 0);
  // The layers are identities, so the output is the weighted sum: 2 * 1 + 3 * 1 = 5.
  EXPECT_EQ(nettest::Output(net, Vec({1.0, 1.0}))[0], 5.0);
  // Changed through the caller's matrix without setting it again. The next output is 2 * 1 + 10 *
  // 1 = 12, because the connection reads the same storage.
  w(0, 1) = 10.0;
  EXPECT_EQ(nettest::Output(net, Vec({1.0, 1.0}))[0], 12.0);
}

TEST(NetworkAsLayer, EndpointsAreThoseOfTheInputAndOutputLayers) {
  CQeNN one;
  nettest::Build(one, {{Kind::Tanh, 3}}, {});
  // With a single layer, index 0 is both the first and the last, so both ends are the same object.
  EXPECT_EQ(one.GetInputLayer(), one.GetOutputLayer());
  EXPECT_EQ(one.GetSinkDim(), 3);
  EXPECT_EQ(one.GetSourceDim(), 3);

  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 4}, {Kind::Identity, 3}},
                 {{1, 0}, {2, 1}});
  // Seen from outside, the network receives at its first layer (2 units) and delivers at its last
  // (3 units). The middle layer with 4 units does not show.
  EXPECT_EQ(net.GetSinkDim(), 2);
  EXPECT_EQ(net.GetSourceDim(), 3);
  EXPECT_EQ(net.GetSinkDepth(), 2);
  EXPECT_EQ(net.GetSourceDepth(), 2);
  CQeBaseLayer* in = net.GetInputLayer();
  CQeBaseLayer* out = net.GetOutputLayer();
  for (int d = 0; d < 2; ++d) {
    // Addresses are compared, not values: the network hands out the end layers' own vectors, so a
    // write through it lands in the layer.
    EXPECT_EQ(&net.GetSink(d), &in->GetSink(d));
    EXPECT_EQ(&net.GetDerivSource(d), &in->GetDerivSource(d));
    EXPECT_EQ(&net.GetSource(d), &out->GetSource(d));
    EXPECT_EQ(&net.GetDerivSink(d), &out->GetDerivSink(d));
  }
  // The default endpoint bodies act on the end layers.
  net.SetSink(Vec({4.0}), 1);
  EXPECT_EQ(in->GetSink(1)[0], 4.0);
  // The vector passed in has one element for a sink of two: the first becomes 4.0 and the second
  // is 0.0.
  EXPECT_EQ(in->GetSink(1)[1], 0.0);
  // The increment lands on a derivative sink that is still zero, so element 2 becomes 0 + 3 = 3.
  net.IncrementDerivSink(Vec({1.0, 2.0, 3.0}), 0);
  EXPECT_EQ(out->GetDerivSink(0)[2], 3.0);
}

// input 2 -> [inner: identity 2 -> tanh 3] -> identity 2, against the same
// arithmetic laid out flat: input 2 -> identity 2 -> tanh 3 -> identity 2.
struct NestedPair {
  // Outer layer 1 is the inner network and matches flat layers 1 and 2, so outer layer 2 matches
  // flat layer 3.
  CQeNN outer;
  CQeNN flat;
  NestedPair() {
    // The append below makes outer an owner of the inner network, which therefore outlives this
    // local pointer. The reference in is used only within the constructor.
    boost::shared_ptr<CQeBaseLayer> inner(new CQeNN);
    CQeNN& in = static_cast<CQeNN&>(*inner);
    nettest::Build(in, {{Kind::Identity, 2}, {Kind::Tanh, 3}}, {{1, 0}}, 3);
    // Build appends, so calling it before and after AppendLayer puts the inner network at index 1
    // between two identity layers.
    nettest::Build(outer, {{Kind::Identity, 2}}, {});
    outer.AppendLayer(inner);
    nettest::Build(outer, {{Kind::Identity, 2}}, {});
    outer.CreateConnection(1, 0, 6, kFull);
    outer.CreateConnection(2, 1, 6, kFull);
    nettest::Build(flat,
                   {{Kind::Identity, 2}, {Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 2}},
                   {{1, 0}, {2, 1}, {3, 2}});
    // Build gave the two networks their weights separately. From here on both sides receive the
    // same numbers, without which comparing the outputs would mean nothing.
    nettest::Values values(11);
    const std::pair<int, int> outerPairs[] = {{1, 0}, {2, 1}};
    // The same connections in flat numbering: outer (1, 0) is flat (1, 0), 2 by 2, and outer (2,
    // 1) is flat (3, 2), 2 by 3.
    const std::pair<int, int> flatPairs[] = {{1, 0}, {3, 2}};
    for (int k = 0; k < 2; ++k) {
      QeMathLA::matrix<double>& a =
          outer.GetConnectionMatrix(outerPairs[k].first, outerPairs[k].second, 0);
      QeMathLA::matrix<double>& b =
          flat.GetConnectionMatrix(flatPairs[k].first, flatPairs[k].second, 0);
      for (int r = 0; r < a.Rows(); ++r)
        for (int q = 0; q < a.Cols(); ++q) a(r, q) = b(r, q) = values.Next(0.8);
    }
    // The inner network's own connection matches flat (2, 1), 3 by 2. Its weights are kept and
    // copied over to the flat network.
    QeMathLA::matrix<double>& a = in.GetConnectionMatrix(1, 0, 0);
    QeMathLA::matrix<double>& b = flat.GetConnectionMatrix(2, 1, 0);
    for (int r = 0; r < a.Rows(); ++r)
      for (int q = 0; q < a.Cols(); ++q) b(r, q) = a(r, q);
  }
};

TEST(NetworkAsLayer, ANestedNetworkEvaluatesAndDifferentiatesLikeItsLayersInline) {
  NestedPair p;
  const QeMathLA::vector<double> x = Vec({0.7, -0.3});
  const QeMathLA::vector<double> y = nettest::Output(p.outer, x);
  const QeMathLA::vector<double> z = nettest::Output(p.flat, x);
  ASSERT_EQ(y.size, 2);
  // Exact equality is intended: nesting must not change the arithmetic, not even in rounding.
  for (int q = 0; q < 2; ++q) EXPECT_EQ(y[q], z[q]);

  // Both start empty, and the call gives them their size.
  QeMathLA::vector<double> so, sf;
  p.outer.CalculateSensitivity(1, false, so);
  p.flat.CalculateSensitivity(1, false, sf);
  ASSERT_EQ(so.size, 2);
  for (int q = 0; q < 2; ++q) EXPECT_EQ(so[q], sf[q]);
  // Connection (1, 0) lies on the input side of the nested network, so whatever reaches it from
  // the output has to pass back through the inner layers.
  const QeMathLA::matrix<double>& go = p.outer.GetConnectionMatrix(1, 0, 2);
  const QeMathLA::matrix<double>& gf = p.flat.GetConnectionMatrix(1, 0, 2);
  for (int r = 0; r < go.Rows(); ++r)
    for (int q = 0; q < go.Cols(); ++q) EXPECT_EQ(go(r, q), gf(r, q));
}

TEST(NetworkAsLayer, CopyingTheOuterNetworkCopiesTheNestedOne) {
  NestedPair p;
  std::unique_ptr<CQeNN> copy(static_cast<CQeNN*>(p.outer.Clone(false, false)));
  // The cast is valid only because layer 1 of a NestedPair's outer network is itself a CQeNN. The
  // id check below confirms that the copy kept that kind.
  CQeNN* innerCopy = static_cast<CQeNN*>(copy->GetLayer(1));
  CQeNN* inner = static_cast<CQeNN*>(p.outer.GetLayer(1));
  ASSERT_STREQ(innerCopy->GetId(), "CQeNN");
  EXPECT_NE(innerCopy, inner);
  const QeMathLA::vector<double> x = Vec({0.2, 0.4});
  const QeMathLA::vector<double> before = nettest::Output(*copy, x);
  // Changes a weight of the original inner network only. The copy must still give its earlier
  // output, which shows that the choice not to share is carried down into the nested network.
  inner->GetConnectionMatrix(1, 0, 0)(0, 0) += 1.0;
  EXPECT_EQ(nettest::Output(*copy, x)[0], before[0]);
  EXPECT_NE(nettest::Output(p.outer, x)[0], before[0]);
}

}  // namespace

namespace {

// The virtual-table index of a virtual member, read from the Itanium
// representation of a pointer to member function (1 + byte offset).
template <typename F>
std::ptrdiff_t SlotOf(F f) {
  // The representation is two words, the function word and the this adjustment. Another size would
  // mean a different layout, and the read below would make no sense.
  static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t words[2];
  // The language has no cast from a member pointer to an integer, so the bytes are copied out.
  std::memcpy(words, &f, sizeof(words));
  // With 8-byte pointers, a first word of 25 gives (25 - 1) / 8 = slot 3. This holds for virtual
  // members only: for others the word is a function address.
  return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

}  // namespace

// Hosts call the network through its virtual table, so the operations the
// network adds take one slot each, in this order, after every slot of the
// base (on this ABI the overrides of the sink side come between the two).
TEST(NetworkStructure, AppendedVirtualOperationsKeepTheirSlotOrder) {
  using V = QeMathLA::vector<double>;
  using ConnPtr = CQeNN::ConnectionPtr;
  // The order of this array is the expected table order. Overloaded names need the cast to pick
  // one signature, since their plain address is ambiguous.
  const std::ptrdiff_t slots[] = {
      SlotOf(&CQeNN::EraseLayers),
      SlotOf(&CQeNN::AppendLayer),
      SlotOf(&CQeNN::ReplaceLayer),
      SlotOf(&CQeNN::GetLayer),
      SlotOf(&CQeNN::GetInputLayer),
      SlotOf(&CQeNN::GetOutputLayer),
      SlotOf(&CQeNN::GetNumLayers),
      SlotOf(static_cast<void (CQeNN::*)(ConnPtr&, int, int)>(&CQeNN::CreateConnection)),
      SlotOf(static_cast<void (CQeNN::*)(int, int, int, CQeConnection::ConnectionScheme)>(
          &CQeNN::CreateConnection)),
      SlotOf(&CQeNN::GetConnection),
      SlotOf(&CQeNN::GetConnectionMatrix),
      SlotOf(static_cast<void (CQeNN::*)(V&, V&)>(&CQeNN::SetInputScaling)),
      SlotOf(static_cast<void (CQeNN::*)(QeMathLA::matrix<float>&)>(&CQeNN::SetInputScaling)),
      SlotOf(static_cast<void (CQeNN::*)(V&, V&)>(&CQeNN::SetOutputScaling)),
      SlotOf(static_cast<void (CQeNN::*)(QeMathLA::matrix<float>&)>(&CQeNN::SetOutputScaling)),
      SlotOf(&CQeNN::GetInScaleMult),
      SlotOf(&CQeNN::GetInScaleBias),
      SlotOf(&CQeNN::GetInInvScaleMult),
      SlotOf(&CQeNN::GetInInvScaleBias),
      SlotOf(&CQeNN::GetOutScaleMult),
      SlotOf(&CQeNN::GetOutScaleBias),
      SlotOf(&CQeNN::GetOutInvScaleMult),
      SlotOf(&CQeNN::GetOutInvScaleBias),
      SlotOf(&CQeNN::ForwardCalculateFrom),
      SlotOf(&CQeNN::BackwardCalculateTo),
      SlotOf(&CQeNN::ClearGradientAccum),
      SlotOf(&CQeNN::ClearDiagHessAccum),
      SlotOf(static_cast<void (CQeNN::*)(const V&)>(&CQeNN::CalculateOutput)),
      SlotOf(static_cast<void (CQeNN::*)(const QeMathLA::vector<float>&)>(&CQeNN::CalculateOutput)),
      SlotOf(static_cast<void (CQeNN::*)(const QeMathLA::matrix<float>&, int)>(
          &CQeNN::CalculateOutput)),
      SlotOf(&CQeNN::GetOutput),
      SlotOf(static_cast<void (CQeNN::*)(bool)>(&CQeNN::CalculateGradient)),
      SlotOf(static_cast<void (CQeNN::*)(const V&, bool)>(&CQeNN::CalculateGradient)),
      SlotOf(&CQeNN::CalculateDiagHess),
      SlotOf(&CQeNN::CalculateSensitivity),
      SlotOf(static_cast<void (CQeNN::*)(const CQeNN*)>(&CQeNN::InitializeDynamics)),
      SlotOf(static_cast<void (CQeNN::*)(const V&)>(&CQeNN::InitializeDynamics)),
      SlotOf(&CQeNN::RunGradient),
      SlotOf(&CQeNN::RunUnivariate),
      SlotOf(&CQeNN::SetTagArray),
      SlotOf(&CQeNN::GetTagArray),
      SlotOf(&CQeNN::GetStaticNN),
      SlotOf(&CQeNN::SetPeriod),
      SlotOf(&CQeNN::GetPeriod),
      SlotOf(static_cast<void (CQeNN::*)(QeRTArchive&, int)>(&CQeNN::Serialize)),
  };
  // The first added operation must come after a slot that belongs to the base.
  EXPECT_GT(slots[0], SlotOf(&CQeBaseLayer::print));
  // Each slot is measured from the first one, so the block may start anywhere but must have no
  // gaps. An operation inserted in the middle of the class would shift the ones after it, and
  // hosts built against the earlier order would call the wrong function.
  for (std::size_t k = 1; k < std::size(slots); ++k)
    EXPECT_EQ(slots[k], slots[0] + static_cast<std::ptrdiff_t>(k)) << "operation " << k;
}
