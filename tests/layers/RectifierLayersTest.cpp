// The layer library's rectifiers: transfer functions and derivatives, both
// depths of the passes, records and dumps, and registration with the
// factory (an archive that names them loads only after it).
#include <layers/CQeLeakyReluLayer.h>
#include <layers/CQeReluLayer.h>
#include <layers/QeLayerTypes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <qennrt/qennrt.h>

namespace {

// One row gives an input x, the expected output y and the expected first derivative dy. The sign
// of slope also picks the class, so the table cannot describe a leaky layer with a negative slope.
struct TransferCase {
  const char* what;
  double slope;  // < 0: the plain rectifier
  double x, y, dy;
};

// The leaky slopes are powers of two, so each product is exact and can be compared without a
// tolerance: -3.0 * 0.25 is exactly -0.75. The negative zero row does not pin the sign of the
// result, because -0.0 == 0.0 holds.
const TransferCase kCases[] = {
    {"relu, positive", -1.0, 2.5, 2.5, 1.0},
    {"relu, on the kink", -1.0, 0.0, 0.0, 0.0},
    {"relu, negative zero", -1.0, -0.0, 0.0, 0.0},
    {"relu, negative", -1.0, -3.0, 0.0, 0.0},
    {"leaky, positive", 0.25, 2.5, 2.5, 1.0},
    {"leaky, on the kink", 0.25, 0.0, 0.0, 0.0},
    {"leaky, negative", 0.25, -3.0, -0.75, 0.25},
    {"leaky, tiny negative", 0.25, -1e-300, -0.25e-300, 0.25},
    {"leaky, slope above one", 2.0, -1.5, -3.0, 2.0},
};

// A slope of exactly 0.0 still gives a leaky layer; only values below zero select the plain
// rectifier.
std::unique_ptr<CQeLayer> Make(double slope, int n = 1) {
  if (slope < 0.0) return std::make_unique<CQeReluLayer>(n);
  return std::make_unique<CQeLeakyReluLayer>(n, slope);
}

TEST(RectifierLayers, TransferFunctionAndDerivativesFromTheTable) {
  for (const TransferCase& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CQeLayer> layer = Make(c.slope);
    const double y = layer->transfer_function(c.x);
    EXPECT_EQ(y, c.y);
    // The derivative calls take the values already computed for the same x, so y has to come first
    // and belong to this x.
    EXPECT_EQ(layer->transfer_function_d(c.x, y), c.dy);
    // Both functions are piecewise linear, so the second derivative is expected to be zero on
    // either side and, by convention, at the kink too.
    EXPECT_EQ(layer->transfer_function_dd(c.x, y, c.dy), 0.0);
  }
}

// The passes of both depths agree with the transfer functions element by
// element, for the class itself (direct route) and for a derived class
// (virtual route).
class DerivedRelu : public CQeReluLayer {
 public:
  using CQeReluLayer::CQeReluLayer;
};

TEST(RectifierLayers, PassesAtBothDepthsFollowTheTransferFunctions) {
  // The first-depth inputs cover the negative side, the kink and the positive side. For the plain
  // rectifier they give slopes {0, 0, 1, 1}, hence sources {0, 0, 0.5, 3} at depth 0 and {0, 0,
  // -1, 0.5} at depth 1.
  const double net0[] = {-2.0, 0.0, 0.5, 3.0};
  const double net1[] = {1.0, 2.0, -1.0, 0.5};
  const double dAct0[] = {0.5, -1.0, 2.0, 1.0};
  const double dAct1[] = {1.0, 1.0, -3.0, 0.25};
  std::unique_ptr<CQeLayer> layers[] = {Make(-1.0, 4), Make(0.1, 4),
                                        std::make_unique<DerivedRelu>(4)};
  for (auto& layer : layers) {
    SCOPED_TRACE(layer->GetId());
    for (int i = 0; i < 4; ++i) {
      layer->GetSink(0)[i] = net0[i];
      layer->GetSink(1)[i] = net1[i];
      layer->GetDerivSink(0)[i] = dAct0[i];
      layer->GetDerivSink(1)[i] = dAct1[i];
    }
    // Depth 0 goes first because the depth 1 results are scaled by the slope at the depth 0 net
    // input.
    layer->ForwardCalculate(0);
    layer->ForwardCalculate(1);
    layer->BackwardCalculate(0);
    layer->BackwardCalculate(1);
    for (int i = 0; i < 4; ++i) {
      const double y = layer->transfer_function(net0[i]);
      const double g = layer->transfer_function_d(net0[i], y);
      EXPECT_EQ(layer->GetSource(0)[i], y);
      // Depth 1 carries a derivative through the layer, so it is multiplied by the slope and not
      // rectified itself: with net0 = 0.5 and net1 = -1, the plain rectifier yields -1, not 0.
      EXPECT_EQ(layer->GetSource(1)[i], g * net1[i]);
      EXPECT_EQ(layer->GetDerivSource(0)[i], g * dAct0[i]);
      // The chain rule would add a term with the second derivative here; it is zero for these
      // layers, leaving only the product with g.
      EXPECT_EQ(layer->GetDerivSource(1)[i], g * dAct1[i]);
    }
  }
}

TEST(RectifierLayers, CopiesAndClonesKeepTheSlope) {
  CQeLeakyReluLayer a(2, 0.3);
  CQeLeakyReluLayer b(a);
  EXPECT_EQ(b.GetSlope(), 0.3);
  // Clone returns a raw pointer that the caller owns, hence the unique_ptr.
  std::unique_ptr<CQeBaseLayer> c(a.Clone(false, false));
  ASSERT_NE(dynamic_cast<CQeLeakyReluLayer*>(c.get()), nullptr);
  EXPECT_EQ(static_cast<CQeLeakyReluLayer*>(c.get())->GetSlope(), 0.3);
  // Starting from the default slope makes the assignment below observable, since the slope has to
  // change to 0.3.
  CQeLeakyReluLayer d(2);
  EXPECT_EQ(d.GetSlope(), CQeLeakyReluLayer::kDefaultSlope);
  d = a;
  EXPECT_EQ(d.GetSlope(), 0.3);
  // The source layer is a temporary that is gone after this statement, so the checks below also
  // need the clone to stand on its own.
  std::unique_ptr<CQeBaseLayer> r(CQeReluLayer(3).Clone(true, true));
  EXPECT_STREQ(r->GetId(), "CQeReluLayer");
  EXPECT_EQ(static_cast<CQeLayer*>(r.get())->GetNumPEs(), 3);
}

// input(2) -> relu(3) -> leaky(2, slope 0.2) -> output(1), random weights.
CQeNN MakeNetwork() {
  CQeNN net;
  CQeNN::LayerPtr layers[] = {
      CQeNN::LayerPtr(new CQeLayer(2)), CQeNN::LayerPtr(new CQeReluLayer(3)),
      CQeNN::LayerPtr(new CQeLeakyReluLayer(2, 0.2)), CQeNN::LayerPtr(new CQeLayer(1))};
  for (auto& l : layers) net.AppendLayer(l);
  // The test using this network compares it with its own reloaded copy, so no expected value
  // depends on which weights are drawn.
  std::srand(11);
  for (int i = 1; i < 4; ++i) {
    net.CreateConnection(i, i - 1, 4, CQeConnection::FullConnection);
    net.GetConnection(i, i - 1)->Randomize(-2.0, 2.0, 0);
  }
  return net;
}

std::string Store(CQeNN& net) {
  std::stringstream bytes;
  {
    // A stringstream is both an input and an output stream; the cast selects the writing
    // constructor. The inner scope destroys the archive before the bytes are read.
    QeRTArchive ar(static_cast<std::ostream&>(bytes));
    net.Serialize(ar);
  }
  return bytes.str();
}

double Evaluate(CQeNN& net, double a, double b) {
  const double x[2] = {a, b};
  net.CalculateOutput(QeMathLA::vector<double>(2, x));
  QeMathLA::vector<double> y;
  net.GetOutput(y);
  // Only the first output is returned, which is the whole result for a network ending in a
  // one-element layer.
  return y[0];
}

TEST(RectifierLayers, ArchiveNamingThemLoadsOnlyAfterRegistration) {
  CQeNN net = MakeNetwork();
  const std::string stored = Store(net);

  // A host that has not registered the types (or has removed them) fails to
  // load, and the library's advice names the library and the call.
  theLayerFactory.UnregisterLayerType(&qennlayers::CreateReluLayer);
  // The factory is global, so this removal outlasts the block and would affect later tests if the
  // types were not registered again below.
  theLayerFactory.UnregisterLayerType(&qennlayers::CreateLeakyReluLayer);
  EXPECT_EQ(theLayerFactory.CreateNewLayer(L"CQeReluLayer"), nullptr);
  {
    std::istringstream in(stored);
    QeRTArchive ar(in);
    CQeNN loaded;
    EXPECT_THROW(loaded.Serialize(ar), int);
    // The load throws a plain int; the reason and the message are read from the archive, which
    // must therefore outlive the throw.
    EXPECT_EQ(ar.GetFailReason(), QeArchiveError::UnknownLayerType);
    EXPECT_EQ(ar.GetFailMessage(),
              "unknown layer type CQeReluLayer (provided by libqemo_layers.so: call "
              "qennlayers::RegisterLayerTypes() before loading)");
    // A failed load is not rolled back: layers read before the unknown one stay in the network.
    EXPECT_EQ(loaded.GetNumLayers(), 1);  // the input layer before it
  }
  const std::string hint = qennlayers::MissingTypeHint("CQeLeakyReluLayer");
  EXPECT_NE(hint.find("libqemo_layers.so"), std::string::npos) << hint;
  EXPECT_NE(hint.find("qennlayers::RegisterLayerTypes()"), std::string::npos) << hint;
  EXPECT_EQ(qennlayers::MissingTypeHint("CQeTanhLayer"), "");

  // Registered (twice: the second call changes nothing), the archive loads
  // and stores back byte for byte, and the network computes the same bits.
  qennlayers::RegisterLayerTypes();
  qennlayers::RegisterLayerTypes();
  CQeNN loaded;
  {
    std::istringstream in(stored);
    QeRTArchive ar(in);
    loaded.Serialize(ar);
  }
  ASSERT_EQ(loaded.GetNumLayers(), 4);
  EXPECT_STREQ(loaded.GetLayer(1)->GetId(), "CQeReluLayer");
  auto* leaky = dynamic_cast<CQeLeakyReluLayer*>(loaded.GetLayer(2));
  ASSERT_NE(leaky, nullptr);
  EXPECT_EQ(leaky->GetSlope(), 0.2);
  EXPECT_EQ(Store(loaded), stored);
  for (double a : {-1.5, 0.0, 0.7})
    for (double b : {-0.3, 2.0}) EXPECT_EQ(Evaluate(loaded, a, b), Evaluate(net, a, b));
}

TEST(RectifierLayers, RegistrationLeavesTheBuiltInTypesAlone) {
  // Registering here keeps the test independent of order, whether it runs alone or after the test
  // that unregisters the types.
  qennlayers::RegisterLayerTypes();
  const wchar_t* builtIn[] = {L"CQeLayer", L"CQeTanhLayer", L"CQeSigmoidLayer", L"CQeRybLayer",
                              L"CQeNN"};
  // Entry k here is the narrow form of entry k above, so both lists and the loop bound must change
  // together.
  const char* ids[] = {"CQeLayer", "CQeTanhLayer", "CQeSigmoidLayer", "CQeRybLayer", "CQeNN"};
  for (int k = 0; k < 5; ++k) {
    std::unique_ptr<CQeBaseLayer> l(theLayerFactory.CreateNewLayer(builtIn[k]));
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->GetId(), ids[k]);
  }
  std::unique_ptr<CQeBaseLayer> leaky(theLayerFactory.CreateNewLayer(L"CQeLeakyReluLayer"));
  ASSERT_NE(leaky, nullptr);
  // A layer made by name alone has the default slope; a stored slope arrives only when its record
  // is loaded, as with 0.2 in the archive test.
  EXPECT_EQ(static_cast<CQeLeakyReluLayer*>(leaky.get())->GetSlope(), 0.01);
}

// Records carry their own tags: one type's record does not load as the
// other, and a newer version is refused.
TEST(RectifierLayers, RecordsAreCheckedOnLoad) {
  std::stringstream bytes;
  {
    QeRTArchive ar(static_cast<std::ostream&>(bytes));
    CQeReluLayer relu(2);
    ar << relu;
  }
  {
    std::istringstream in(bytes.str());
    QeRTArchive ar(in);
    CQeLeakyReluLayer leaky;
    EXPECT_THROW(ar >> leaky, int);
  }
  {
    // Each reader gets a fresh stream over the same bytes, so the failed read above leaves this
    // one at the start of the record.
    std::istringstream in(bytes.str());
    QeRTArchive ar(in);
    CQeReluLayer relu;
    ar >> relu;
    EXPECT_EQ(relu.GetNumPEs(), 2);
  }
  std::stringstream newer;
  {
    QeRTArchive ar(static_cast<std::ostream&>(newer));
    // The record is written by hand, only its start tag and the version number 2, because a
    // version this high is to be refused before any body is read.
    ar.WriteString(L"<StartQeLeakyReluLayer>");
    ar << 2;
  }
  std::istringstream in(newer.str());
  QeRTArchive ar(in);
  CQeLeakyReluLayer leaky;
  EXPECT_THROW(ar >> leaky, int);
}

TEST(RectifierLayers, DumpsFollowTheBuiltInLayers) {
  CQeLeakyReluLayer leaky(3, 0.5);
  std::ostringstream a;
  a << leaky;
  // The slope follows the end marker: the common layer dump comes out complete and the leaky
  // layer's own line is appended. Numbers are right-aligned in ten columns.
  EXPECT_EQ(a.str(),
            "*** Start of CQeLeakyReluLayer ***\nNumber PEs:\t         3\n"
            "*** End of CQeLeakyReluLayer ***\nSlope:\t       0.5\n");
  CQeReluLayer relu(2);
  std::ostringstream b;
  b << relu;
  EXPECT_EQ(
      b.str(),
      "*** Start of CQeReluLayer ***\nNumber PEs:\t         2\n*** End of CQeReluLayer ***\n");
}

}  // namespace
