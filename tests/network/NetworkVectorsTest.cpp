// Replays the network cases of the expected-results folder and compares
// every result bit for bit.
#include <string>

#include <gtest/gtest.h>

#include <NetworkVectors.h>

#include "NetworkBuilders.h"

namespace {

using qenn_test::Json;
using qenn_test::SameBits;

// A wrong size is fatal, while a wrong element is not, so one run reports every differing element.
// Values are printed in hexfloat because two doubles that differ in the last bit can look equal in
// short decimal form.
void ExpectBits(const QeMathLA::vector<double>& got, const Json& expected,
                const std::string& what) {
  const std::vector<double> want = qenn_test::HexDoubles(expected);
  // The size check guards the indexing of want below. It returns from this helper only, so Replay
  // has to ask afterwards whether a fatal failure occurred.
  ASSERT_EQ(got.size, static_cast<int>(want.size())) << what;
  for (int k = 0; k < got.size; ++k)
    EXPECT_TRUE(SameBits(got[k], want[k]))
        << what << "[" << k << "]: " << std::hexfloat << got[k] << " != " << want[k];
}

void ExpectBits(const QeMathLA::matrix<double>& got, const Json& expected,
                const std::string& what) {
  // The expected data is one flat list in row-major order: with 3 columns, element (1, 2) is
  // want[1 * 3 + 2], that is want[5].
  const std::vector<double> want = qenn_test::HexDoubles(expected.at("data"));
  const int rows = expected.at("rows").get<int>();
  const int cols = expected.at("cols").get<int>();
  ASSERT_EQ(got.Rows(), rows) << what;
  ASSERT_EQ(got.Cols(), cols) << what;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      EXPECT_TRUE(SameBits(got(r, c), want[r * cols + c]))
          << what << "(" << r << ", " << c << "): " << std::hexfloat << got(r, c)
          << " != " << want[r * cols + c];
}

// Sets one side's scaling and compares the four vectors the network then holds: multiplier, bias
// and their inverses. A null entry leaves that side of the network as built. The flag input
// selects the setter and all four getters, so both sides share the same checks.
void ApplyScaling(CQeNN& net, const Json& scaling, bool input) {
  if (scaling.is_null()) return;
  if (scaling.at("from").get<std::string>() == "vectors") {
    QeMathLA::vector<double> mult = qenn_test::ToVector(scaling.at("multipliers"));
    QeMathLA::vector<double> bias = qenn_test::ToVector(scaling.at("biases"));
    input ? net.SetInputScaling(mult, bias) : net.SetOutputScaling(mult, bias);
  } else {
    // Here the network derives multipliers and biases from sample data, and the checks below cover
    // that derivation too.
    QeMathLA::matrix<float> samples = qenn_test::ToFloatMatrix(scaling.at("samples"));
    input ? net.SetInputScaling(samples) : net.SetOutputScaling(samples);
  }
  const Json& e = scaling.at("expected");
  const std::string side = input ? "input " : "output ";
  ExpectBits(input ? net.GetInScaleMult() : net.GetOutScaleMult(), e.at("mult"),
             nettest::Text(side, "mult"));
  ExpectBits(input ? net.GetInScaleBias() : net.GetOutScaleBias(), e.at("bias"),
             nettest::Text(side, "bias"));
  ExpectBits(input ? net.GetInInvScaleMult() : net.GetOutInvScaleMult(), e.at("inv_mult"),
             nettest::Text(side, "inv_mult"));
  ExpectBits(input ? net.GetInInvScaleBias() : net.GetOutInvScaleBias(), e.at("inv_bias"),
             nettest::Text(side, "inv_bias"));
}

// Steps that belong to the static network end the replay of a case: every
// later step depends on the state they leave.
bool IsStaticStep(const std::string& call) {
  return call == "GetStaticNN" || call == "InitializeDynamics";
}

// One network lives through the whole case, so the steps are not independent: a gradient step
// works on the activations left by the CalculateOutput before it, and accumulated derivatives
// carry over from step to step. Both scalings are set before the first step because the outputs
// depend on them.
void Replay(const Json& desc) {
  CQeNN net;
  qenn_test::BuildNetwork(desc, net);
  ApplyScaling(net, desc.at("input_scaling"), true);
  ApplyScaling(net, desc.at("output_scaling"), false);

  const Json& steps = desc.at("steps");
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const Json& step = steps[s];
    const std::string call = step.at("call").get<std::string>();
    const std::string where = nettest::Text("step ", s, " ", call);
    // The labels passed to ExpectBits are short, such as "y", so the trace adds the step number
    // and call to each failure message.
    SCOPED_TRACE(where);
    const Json& e = step.at("expected");
    if (IsStaticStep(call)) break;
    if (call == "CalculateOutput") {
      net.CalculateOutput(qenn_test::ToVector(step.at("x")));
      QeMathLA::vector<double> y;
      net.GetOutput(y);
      ExpectBits(y, e.at("y"), "y");
    } else if (call == "CalculateGradient") {
      net.CalculateGradient(qenn_test::ToVector(step.at("g")), step.at("accumulate").get<bool>());
      for (std::size_t c = 0; c < e.at("connections").size(); ++c) {
        const Json& conn = e.at("connections")[c];
        const int i = conn.at("destination").get<int>();
        const int j = conn.at("source").get<int>();
        const std::string name = nettest::Text("(", i, ", ", j, ")");
        // As in refnet::Gradient, slot 2 holds the derivative of this call and slot 3 the running
        // sum. Slot 3 is compared even when accumulate is false, which also catches a sum that
        // changed when it should not have.
        ExpectBits(net.GetConnectionMatrix(i, j, 2), conn["slot2"], nettest::Text("slot 2 ", name));
        ExpectBits(net.GetConnectionMatrix(i, j, 3), conn["slot3"], nettest::Text("slot 3 ", name));
      }
    } else if (call == "CalculateDiagHess") {
      net.CalculateDiagHess(qenn_test::ToVector(step.at("v")), step.at("accumulate").get<bool>());
      for (std::size_t c = 0; c < e.at("connections").size(); ++c) {
        const Json& conn = e.at("connections")[c];
        const int i = conn.at("destination").get<int>();
        const int j = conn.at("source").get<int>();
        const std::string name = nettest::Text("(", i, ", ", j, ")");
        // Slot 4 holds the diagonal second derivatives of this call, one entry per weight, as
        // refnet::DiagHess writes them.
        ExpectBits(net.GetConnectionMatrix(i, j, 4), conn["slot4"], nettest::Text("slot 4 ", name));
      }
    } else if (call == "CalculateSensitivity") {
      QeMathLA::vector<double> out;
      net.CalculateSensitivity(step.at("k").get<int>(), step.at("scaled").get<bool>(), out);
      ExpectBits(out, e.at("out"), "out");
    } else if (call == "RunUnivariate") {
      QeMathLA::vector<double> out;
      // The range limits are read through HexDouble, like the expected results, so the sweep
      // starts from the exact doubles of the case and not from rounded decimals.
      net.RunUnivariate(qenn_test::ToVector(step.at("in")), out, step.at("m").get<int>(),
                        step.at("k").get<int>(), step.at("derivative").get<bool>(),
                        qenn_test::HexDouble(step.at("low")), qenn_test::HexDouble(step.at("high")),
                        step.at("points").get<int>());
      ExpectBits(out, e.at("out"), "out");
    } else {
      // A call this chain does not know ends the case as a failure; without this branch its
      // expected results would go unchecked and the test would still pass.
      FAIL() << "unknown call " << call;
    }
    // A fatal failure inside ExpectBits has only left that helper, so the replay is stopped here.
    // Plain bit mismatches are not fatal and let the later steps run. The query covers the whole
    // test, so a size mismatch found in ApplyScaling also ends the replay here, after the first
    // step.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

class NetworkVectors : public ::testing::TestWithParam<std::string> {};

// The parameter is a case name. The first entry with that name is replayed and the test returns;
// running off the end of the loop means the name is not in the file, which is a failure.
TEST_P(NetworkVectors, ReplayMatchesExpectedBits) {
  const Json& networks = qenn_test::NetworkVectorFile().at("networks");
  for (std::size_t n = 0; n < networks.size(); ++n) {
    if (networks[n].at("name").get<std::string>() != GetParam()) continue;
    Replay(networks[n]);
    return;
  }
  FAIL() << "no network case " << GetParam();
}

// The cases are listed by name, so an entry added to the data file runs only once its name is
// added here too.
INSTANTIATE_TEST_SUITE_P(Cases, NetworkVectors,
                         ::testing::Values("mlp_3_6_4_2", "ryb_corresponding_constant",
                                           "dynamic_feedback"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // The case name becomes part of the test name, so it must be unique
                           // and, by GoogleTest's rules, hold only letters, digits and
                           // underscores.
                           return info.param;
                         });

}  // namespace
