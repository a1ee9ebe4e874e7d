// Steady-state gains of self-fed layers whose weights are beyond the range of
// the decomposition's single-precision steps: every gain is either right to
// the decomposition's accuracy or NaN, never a finite wrong value.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetworkBuilders.h"

namespace {

using nettest::kCorr;
using nettest::kFull;
using nettest::Kind;

TEST(StaticNetworkGainOverflow, HugeFullSelfWeightsGiveRightOrNaNGains) {
  // I - W for W = s * [[a, b], [c, d]]; its inverse computed directly.
  const double a = 0.9, b = 0.35, c = -0.6, d = 0.45;
  const struct {
    double scale;
    bool finite;
  } cases[] = {{1e30, true}, {1e37, true}, {4e38, false}, {1e39, false}, {1e200, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.scale);
    CQeNN net;
    nettest::Build(net, {{Kind::Identity, 2}, {Kind::Identity, 2}}, {{1, 0, kCorr}, {1, 1, kFull}});
    QeMathLA::matrix<double>& w = net.GetConnectionMatrix(1, 1, 0);
    w(0, 0) = a * k.scale;
    w(0, 1) = b * k.scale;
    w(1, 0) = c * k.scale;
    w(1, 1) = d * k.scale;
    const double m00 = 1.0 - w(0, 0), m01 = -w(0, 1), m10 = -w(1, 0), m11 = 1.0 - w(1, 1);
    const double det = m00 * m11 - m01 * m10;
    const double want[2][2] = {{m11 / det, -m01 / det}, {-m10 / det, m00 / det}};

    CQeNN* sub = static_cast<CQeNN*>(net.GetStaticNN()->GetLayer(1));
    const QeMathLA::matrix<double>& g = sub->GetConnectionMatrix(1, 0, 0);
    ASSERT_EQ(g.Rows(), 2);
    ASSERT_EQ(g.Cols(), 2);
    for (int r = 0; r < 2; ++r)
      for (int col = 0; col < 2; ++col) {
        SCOPED_TRACE(std::to_string(r) + ", " + std::to_string(col));
        if (k.finite) {
          EXPECT_NEAR(g(r, col), want[r][col], 1e-5 * std::fabs(want[r][col]));
        } else {
          EXPECT_TRUE(std::isnan(g(r, col))) << g(r, col) << " instead of " << want[r][col];
        }
      }
  }
}

}  // namespace
