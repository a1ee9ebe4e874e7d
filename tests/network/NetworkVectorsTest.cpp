// Replays the network cases of the expected-results folder and compares
// every result bit for bit.
#include <string>

#include <gtest/gtest.h>

#include <NetworkVectors.h>

#include "NetworkBuilders.h"

namespace {

using qenn_test::Json;
using qenn_test::SameBits;

void ExpectBits(const QeMathLA::vector<double>& got, const Json& expected,
                const std::string& what) {
  const std::vector<double> want = expected.HexDoubles();
  ASSERT_EQ(got.size, static_cast<int>(want.size())) << what;
  for (int k = 0; k < got.size; ++k)
    EXPECT_TRUE(SameBits(got[k], want[k]))
        << what << "[" << k << "]: " << std::hexfloat << got[k] << " != " << want[k];
}

void ExpectBits(const QeMathLA::matrix<double>& got, const Json& expected,
                const std::string& what) {
  const std::vector<double> want = expected["data"].HexDoubles();
  const int rows = expected["rows"].AsInt();
  const int cols = expected["cols"].AsInt();
  ASSERT_EQ(got.Rows(), rows) << what;
  ASSERT_EQ(got.Cols(), cols) << what;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      EXPECT_TRUE(SameBits(got(r, c), want[r * cols + c]))
          << what << "(" << r << ", " << c << "): " << std::hexfloat << got(r, c)
          << " != " << want[r * cols + c];
}

void ApplyScaling(CQeNN& net, const Json& scaling, bool input) {
  if (scaling.kind == Json::Kind::Null) return;
  if (scaling["from"].AsString() == "vectors") {
    QeMathLA::vector<double> mult = qenn_test::ToVector(scaling["multipliers"]);
    QeMathLA::vector<double> bias = qenn_test::ToVector(scaling["biases"]);
    input ? net.SetInputScaling(mult, bias) : net.SetOutputScaling(mult, bias);
  } else {
    QeMathLA::matrix<float> samples = qenn_test::ToFloatMatrix(scaling["samples"]);
    input ? net.SetInputScaling(samples) : net.SetOutputScaling(samples);
  }
  const Json& e = scaling["expected"];
  const std::string side = input ? "input " : "output ";
  ExpectBits(input ? net.GetInScaleMult() : net.GetOutScaleMult(), e["mult"],
             nettest::Text(side, "mult"));
  ExpectBits(input ? net.GetInScaleBias() : net.GetOutScaleBias(), e["bias"],
             nettest::Text(side, "bias"));
  ExpectBits(input ? net.GetInInvScaleMult() : net.GetOutInvScaleMult(), e["inv_mult"],
             nettest::Text(side, "inv_mult"));
  ExpectBits(input ? net.GetInInvScaleBias() : net.GetOutInvScaleBias(), e["inv_bias"],
             nettest::Text(side, "inv_bias"));
}

// Steps that belong to the static network end the replay of a case: every
// later step depends on the state they leave.
bool IsStaticStep(const std::string& call) {
  return call == "GetStaticNN" || call == "InitializeDynamics";
}

void Replay(const Json& desc) {
  CQeNN net;
  qenn_test::BuildNetwork(desc, net);
  ApplyScaling(net, desc["input_scaling"], true);
  ApplyScaling(net, desc["output_scaling"], false);

  const Json& steps = desc["steps"];
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const Json& step = steps[s];
    const std::string call = step["call"].AsString();
    const std::string where = nettest::Text("step ", s, " ", call);
    SCOPED_TRACE(where);
    const Json& e = step["expected"];
    if (IsStaticStep(call)) break;
    if (call == "CalculateOutput") {
      net.CalculateOutput(qenn_test::ToVector(step["x"]));
      QeMathLA::vector<double> y;
      net.GetOutput(y);
      ExpectBits(y, e["y"], "y");
    } else if (call == "CalculateGradient") {
      net.CalculateGradient(qenn_test::ToVector(step["g"]), step["accumulate"].AsBool());
      for (std::size_t c = 0; c < e["connections"].size(); ++c) {
        const Json& conn = e["connections"][c];
        const int i = conn["destination"].AsInt();
        const int j = conn["source"].AsInt();
        const std::string name = nettest::Text("(", i, ", ", j, ")");
        ExpectBits(net.GetConnectionMatrix(i, j, 2), conn["slot2"], nettest::Text("slot 2 ", name));
        ExpectBits(net.GetConnectionMatrix(i, j, 3), conn["slot3"], nettest::Text("slot 3 ", name));
      }
    } else if (call == "CalculateDiagHess") {
      net.CalculateDiagHess(qenn_test::ToVector(step["v"]), step["accumulate"].AsBool());
      for (std::size_t c = 0; c < e["connections"].size(); ++c) {
        const Json& conn = e["connections"][c];
        const int i = conn["destination"].AsInt();
        const int j = conn["source"].AsInt();
        const std::string name = nettest::Text("(", i, ", ", j, ")");
        ExpectBits(net.GetConnectionMatrix(i, j, 4), conn["slot4"], nettest::Text("slot 4 ", name));
      }
    } else if (call == "CalculateSensitivity") {
      QeMathLA::vector<double> out;
      net.CalculateSensitivity(step["k"].AsInt(), step["scaled"].AsBool(), out);
      ExpectBits(out, e["out"], "out");
    } else if (call == "RunUnivariate") {
      QeMathLA::vector<double> out;
      net.RunUnivariate(qenn_test::ToVector(step["in"]), out, step["m"].AsInt(), step["k"].AsInt(),
                        step["derivative"].AsBool(), step["low"].HexDouble(),
                        step["high"].HexDouble(), step["points"].AsInt());
      ExpectBits(out, e["out"], "out");
    } else {
      FAIL() << "unknown call " << call;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

class NetworkVectors : public ::testing::TestWithParam<std::string> {};

TEST_P(NetworkVectors, ReplayMatchesExpectedBits) {
  const Json& networks = qenn_test::NetworkVectorFile()["networks"];
  for (std::size_t n = 0; n < networks.size(); ++n) {
    if (networks[n]["name"].AsString() != GetParam()) continue;
    Replay(networks[n]);
    return;
  }
  FAIL() << "no network case " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Cases, NetworkVectors,
                         ::testing::Values("mlp_3_6_4_2", "ryb_corresponding_constant",
                                           "dynamic_feedback"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
