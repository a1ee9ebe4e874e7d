// The worked example of a layer type of one's own (docs/examples) works as
// the documentation says: registered, created by id, stored and loaded.
#include "../../docs/examples/SoftsignLayer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace {

// Builds a 2-3-1 network with the custom type in the middle. The new CQeNN is emptied first, so
// that the indices 0, 1 and 2 below mean the three layers appended here. Connections are addressed
// destination first: (1, 0) runs from the input to the middle layer.
CQeNN MakeNetwork() {
  CQeNN net;
  net.EraseLayers();
  CQeNN::LayerPtr in(new CQeLayer(2));
  CQeNN::LayerPtr mid(new SoftsignLayer(3));
  CQeNN::LayerPtr out(new CQeLayer(1));
  net.AppendLayer(in);
  net.AppendLayer(mid);
  net.AppendLayer(out);
  net.CreateConnection(1, 0, 4, CQeConnection::FullConnection);
  net.CreateConnection(2, 1, 4, CQeConnection::FullConnection);
  srand(7);
  net.GetConnection(1, 0)->Randomize(-2.0, 2.0, 0);
  net.GetConnection(2, 1)->Randomize(-2.0, 2.0, 0);
  return net;
}

double Evaluate(CQeNN& net, double a, double b) {
  const double x[2] = {a, b};
  net.CalculateOutput(QeMathLA::vector<double>(2, x));
  QeMathLA::vector<double> y;
  net.GetOutput(y);
  return y[0];
}

}  // namespace

TEST(OwnLayerType, UnknownUntilRegisteredThenStoresAndLoadsBitForBit) {
  CQeNN net = MakeNetwork();
  std::stringstream bytes;
  {
    // A stringstream is both an input and an output stream, so the cast selects storing. The scope
    // ends the archive before its bytes are taken.
    QeRTArchive ar(static_cast<std::ostream&>(bytes));
    net.Serialize(ar);
  }
  const std::string stored = bytes.str();

  // Unregistered, the stored id is unknown and the load fails.
  {
    std::istringstream in(stored);
    QeRTArchive ar(in);
    CQeNN loaded;
    EXPECT_THROW(loaded.Serialize(ar), int);
  }

  // Registration changes the global factory, so the failing load has to come before it, and the
  // removal at the end undoes it.
  theLayerFactory.RegisterLayerType(&SoftsignLayer::Create);
  CQeBaseLayer* made = theLayerFactory.CreateNewLayer(L"SoftsignLayer");
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->GetId(), "SoftsignLayer");
  delete made;

  std::istringstream in(stored);
  QeRTArchive ar(in);
  CQeNN loaded;
  loaded.Serialize(ar);
  EXPECT_STREQ(loaded.GetLayer(1)->GetId(), "SoftsignLayer");
  for (double a : {-3.0, 0.0, 0.7}) {
    const double expected = Evaluate(net, a, 1.5 - a);
    const double got = Evaluate(loaded, a, 1.5 - a);
    // Comparing bytes is stricter than ==: 0.0 and -0.0 would count as different.
    EXPECT_EQ(std::memcmp(&expected, &got, sizeof(double)), 0);
  }
  theLayerFactory.UnregisterLayerType(&SoftsignLayer::Create);
}

TEST(OwnLayerType, DerivativesAgreeWithFiniteDifferences) {
  SoftsignLayer layer;
  for (double x : {-2.0, -0.3, 0.4, 5.0}) {
    // The central difference errs by the order of h^2 = 1e-10, plus rounding of about 1e-16 / h =
    // 1e-11, both well below the tolerances.
    const double h = 1e-5;
    const double d = (layer.transfer_function(x + h) - layer.transfer_function(x - h)) / (2 * h);
    const double dd =
        (layer.transfer_function_d(x + h, 0) - layer.transfer_function_d(x - h, 0)) / (2 * h);
    EXPECT_NEAR(layer.transfer_function_d(x, 0), d, 1e-8);
    EXPECT_NEAR(layer.transfer_function_dd(x, 0, 0), dd, 1e-6);
  }
}
