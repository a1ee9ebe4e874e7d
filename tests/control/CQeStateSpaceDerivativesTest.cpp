// Exact derivatives of the state-space map against central differences of
// Step, and against each other: Jacobians, vector-Jacobian products, the
// Hessian of lambda^T f + mu^T g, and the sensitivities of a prediction.
#include "ControlNetworks.h"

#include <control/CQeControlError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace ctltest;

namespace {

// Largest absolute difference over the whole vector, divided by the largest magnitude in b, so
// small entries are judged against the biggest one and not against themselves. For a = {1, 2.002}
// and b = {1, 2} this is 0.002 / 2 = 0.001. The floor of 1e-3 avoids a division by zero when b is
// all zeros, and two empty vectors give 0. b must be at least as long as a, because a's length
// drives the loop.
double RelativeError(const std::vector<double>& a, const std::vector<double>& b) {
  double diff = 0.0, scale = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    diff = std::max(diff, std::fabs(a[k] - b[k]));
    scale = std::max(scale, std::fabs(b[k]));
  }
  return diff / std::max(scale, 1e-3);
}

struct Point {
  std::vector<double> x, u;
};

// The braced return evaluates its members left to right, so x is drawn before u and a seed names
// one fixed point for a given model. Changing that order would move every test point.
Point RandomPoint(const CQeStateSpace& m, std::uint32_t seed) {
  Values v(seed);
  return {RandomVector(m.NumStates(), v, 0.8), RandomVector(m.NumInputs(), v, 1.5)};
}

// [x+; y] as one vector of z = [x; u].
std::vector<double> Map(const CQeStateSpace& m, CQeStateSpaceWorkspace& ws,
                        const std::vector<double>& z) {
  const int nx = m.NumStates(), nu = m.NumInputs(), ny = m.NumOutputs();
  // z is cut at nx: the first nx entries are the state, the next nu the input. Step then writes
  // through two spans into one buffer, so entry r of the result is a next-state value for r < nx
  // and output r - nx after that, the same row order as the stacked Jacobian below.
  std::vector<double> x(z.begin(), z.begin() + nx), u(z.begin() + nx, z.begin() + nx + nu);
  std::vector<double> out(static_cast<std::size_t>(nx + ny));
  m.Step(ws, x, u, std::span<double>(out.data(), nx), std::span<double>(out.data() + nx, ny));
  return out;
}

TEST(StateSpaceJacobians, MatchCentralDifferencesOfStepOnEveryStructure) {
  for (const NamedNet& n : DynamicNetworks()) {
    for (bool scaling : {false, true}) {
      auto net = Build(n.desc, 11, scaling);
      CQeStateSpace m(*net);
      CQeStateSpaceWorkspace ws(m);
      const int nx = m.NumStates(), nu = m.NumInputs(), ny = m.NumOutputs(), nz = nx + nu;
      const Point p = RandomPoint(m, 3);
      // All four matrices are dense and row-major, A being nx by nx, B nx by nu, C ny by nx and D
      // ny by nu.
      std::vector<double> A(nx * nx), B(nx * nu), C(ny * nx), D(ny * nu);
      m.Jacobians(ws, p.x, p.u, A, B, C, D);
      std::vector<double> z = p.x;
      z.insert(z.end(), p.u.begin(), p.u.end());
      std::vector<double> exact, numeric;
      // Stacks [A B; C D] into one row-major matrix of nx + ny rows and nz columns, the layout the
      // differences are stored in. With nx = 3, nu = 2 and ny = 1, row 3, column 4 takes D[(3 - 3)
      // * 2 + 4 - 3] = D[1].
      for (int r = 0; r < nx + ny; ++r)
        for (int c = 0; c < nz; ++c) {
          if (r < nx)
            exact.push_back(c < nx ? A[r * nx + c] : B[r * nu + c - nx]);
          else
            exact.push_back(c < nx ? C[(r - nx) * nx + c] : D[(r - nx) * nu + c - nx]);
        }
      numeric.assign(exact.size(), 0.0);
      // For central differences the truncation error shrinks with h squared while rounding grows
      // as about 2e-16 / h, here near 2e-10. Both have to stay well below the 1e-7 bound, so a
      // much smaller or larger step would make the check fail for reasons unrelated to the
      // Jacobians.
      const double h = 1e-6;
      // Perturbing entry c of z yields column c of the matrix in one go, since each run of Map
      // returns all nx + ny rows.
      for (int c = 0; c < nz; ++c) {
        std::vector<double> zp = z, zm = z;
        zp[c] += h;
        zm[c] -= h;
        const std::vector<double> fp = Map(m, ws, zp), fm = Map(m, ws, zm);
        for (int r = 0; r < nx + ny; ++r) numeric[r * nz + c] = (fp[r] - fm[r]) / (2 * h);
      }
      EXPECT_LT(RelativeError(exact, numeric), 1e-7) << n.name << " scaling " << scaling;

      // The products lambda^T [A B; C D] are the same matrices read backwards.
      Values v(5);
      const std::vector<double> lambda = RandomVector(nx, v, 1.0), mu = RandomVector(ny, v, 1.0);
      std::vector<double> gx(nx), gu(nu), wantX(nx, 0.0), wantU(nu, 0.0);
      m.VectorJacobianProduct(ws, p.x, p.u, lambda, mu, gx, gu);
      // Column c of the expected product is the sum over rows of lambda[r] * A[r][c] plus mu[r] *
      // C[r][c]; the input part does the same with B and D. It rests on the matrices already
      // checked against differences above.
      for (int c = 0; c < nx; ++c) {
        for (int r = 0; r < nx; ++r) wantX[c] += lambda[r] * A[r * nx + c];
        for (int r = 0; r < ny; ++r) wantX[c] += mu[r] * C[r * nx + c];
      }
      for (int c = 0; c < nu; ++c) {
        for (int r = 0; r < nx; ++r) wantU[c] += lambda[r] * B[r * nu + c];
        for (int r = 0; r < ny; ++r) wantU[c] += mu[r] * D[r * nu + c];
      }
      // Both sides are exact derivatives here, with no finite step involved, so only rounding may
      // separate them and the bound is far tighter than 1e-7.
      EXPECT_LT(RelativeError(gx, wantX), 1e-13) << n.name;
      EXPECT_LT(RelativeError(gu, wantU), 1e-13) << n.name;
    }
  }
}

TEST(StateSpaceHessian, MatchesCentralDifferencesOfTheGradientAndIsSymmetric) {
  for (const NamedNet& n : DynamicNetworks()) {
    for (bool scaling : {false, true}) {
      auto net = Build(n.desc, 13, scaling);
      CQeStateSpace m(*net);
      CQeStateSpaceWorkspace ws(m);
      const int nx = m.NumStates(), nu = m.NumInputs(), ny = m.NumOutputs(), nz = nx + nu;
      const Point p = RandomPoint(m, 4);
      Values v(6);
      const std::vector<double> lambda = RandomVector(nx, v, 1.0), mu = RandomVector(ny, v, 1.0);
      std::vector<double> H(nz * nz);
      m.Hessian(ws, p.x, p.u, lambda, mu, H);
      // Returns [gx; gu] as one vector by handing the product two adjoining spans of g. lambda and
      // mu are captured and stay fixed, so differencing this function with respect to z gives the
      // Hessian of the weighted sum. Only one level of differencing is needed, as the gradient
      // itself is exact.
      auto gradient = [&](std::vector<double> z) {
        std::vector<double> x(z.begin(), z.begin() + nx), u(z.begin() + nx, z.end());
        std::vector<double> g(nz);
        m.VectorJacobianProduct(ws, x, u, lambda, mu, std::span<double>(g.data(), nx),
                                std::span<double>(g.data() + nx, nu));
        return g;
      };
      std::vector<double> z = p.x;
      z.insert(z.end(), p.u.begin(), p.u.end());
      std::vector<double> numeric(nz * nz);
      const double h = 1e-5;
      for (int c = 0; c < nz; ++c) {
        std::vector<double> zp = z, zm = z;
        zp[c] += h;
        zm[c] -= h;
        const std::vector<double> gp = gradient(zp), gm = gradient(zm);
        for (int r = 0; r < nz; ++r) numeric[r * nz + c] = (gp[r] - gm[r]) / (2 * h);
      }
      EXPECT_LT(RelativeError(H, numeric), 1e-7) << n.name << " scaling " << scaling;
      // Symmetry gets its own check at rounding level, because the comparison with differences
      // would let an asymmetry of up to about 1e-7 pass.
      std::vector<double> Ht(nz * nz);
      for (int r = 0; r < nz; ++r)
        for (int c = 0; c < nz; ++c) Ht[c * nz + r] = H[r * nz + c];
      EXPECT_LT(RelativeError(H, Ht), 1e-13) << n.name;
    }
  }
}

TEST(StateSpacePredict, OutputsFollowStepAndSensitivitiesMatchDifferences) {
  for (const NamedNet& n : DynamicNetworks()) {
    auto net = Build(n.desc, 17, true);
    CQeStateSpace m(*net);
    CQeStateSpaceWorkspace ws(m);
    const int nx = m.NumStates(), nu = m.NumInputs(), ny = m.NumOutputs(), N = 5;
    Values v(8);
    const std::vector<double> x0 = RandomVector(nx, v, 0.5), U = RandomVector(N * nu, v, 1.0);
    // dU is row-major with N * ny rows and N * nu columns: the derivative of output k at sample t
    // by input j at sample s is at (t * ny + k) * N * nu + s * nu + j. dX has the same rows and
    // one column for each initial state.
    std::vector<double> Y(N * ny), dU(N * ny * N * nu), dX(N * ny * nx);
    std::vector<double> As(N * nx * nx), Bs(N * nx * nu), Cs(N * ny * nx), Ds(N * ny * nu);
    m.Predict(ws, x0, U, N, Y, dU, dX, As, Bs, Cs, Ds);

    // Replays the horizon one sample at a time. Jacobians also returns the next state and output
    // here, and x = xn carries the state forward, so sample t is linearised at the state reached
    // after t steps. Outputs and matrices are compared exactly, not within a tolerance, so Predict
    // has to do the same arithmetic as the single calls.
    std::vector<double> x = x0, xn(nx), y(ny), A(nx * nx), B(nx * nu), C(ny * nx), D(ny * nu);
    for (int t = 0; t < N; ++t) {
      std::span<const double> u(U.data() + t * nu, nu);
      m.Jacobians(ws, x, u, A, B, C, D, xn, y);
      for (int k = 0; k < ny; ++k) EXPECT_EQ(Y[t * ny + k], y[k]) << n.name << " t " << t;
      EXPECT_TRUE(std::equal(A.begin(), A.end(), As.begin() + t * nx * nx)) << n.name;
      EXPECT_TRUE(std::equal(D.begin(), D.end(), Ds.begin() + t * ny * nu)) << n.name;
      x = xn;
    }

    // Passes empty spans for both sensitivities and uses the outputs alone, which keeps the
    // differences independent of the dU and dX under test.
    auto simulate = [&](const std::vector<double>& xs, const std::vector<double>& Us) {
      std::vector<double> out(N * ny);
      m.Predict(ws, xs, Us, N, out, {}, {});
      return out;
    };
    const double h = 1e-6;
    std::vector<double> numericU(dU.size()), numericX(dX.size());
    for (int c = 0; c < N * nu; ++c) {
      std::vector<double> up = U, um = U;
      up[c] += h;
      um[c] -= h;
      const std::vector<double> yp = simulate(x0, up), ym = simulate(x0, um);
      for (int r = 0; r < N * ny; ++r) numericU[r * N * nu + c] = (yp[r] - ym[r]) / (2 * h);
    }
    for (int c = 0; c < nx; ++c) {
      std::vector<double> xp = x0, xm = x0;
      xp[c] += h;
      xm[c] -= h;
      const std::vector<double> yp = simulate(xp, U), ym = simulate(xm, U);
      for (int r = 0; r < N * ny; ++r) numericX[r * nx + c] = (yp[r] - ym[r]) / (2 * h);
    }
    EXPECT_LT(RelativeError(dU, numericU), 1e-7) << n.name;
    // Without states dX has no columns and there is nothing to compare.
    if (nx > 0) {
      EXPECT_LT(RelativeError(dX, numericX), 1e-7) << n.name;
    }
    // Block lower-triangular: no output depends on a later input.
    for (int t = 0; t < N; ++t)
      for (int s = t + 1; s < N; ++s)
        for (int k = 0; k < ny; ++k)
          for (int j = 0; j < nu; ++j) EXPECT_EQ(dU[(t * ny + k) * N * nu + s * nu + j], 0.0);
  }
}

TEST(StateSpacePredict, AnEmptyHorizonAndWrongSizesAreHandled) {
  auto net = Build(DynamicNetworks()[1].desc, 1, false);
  CQeStateSpace m(*net);
  CQeStateSpaceWorkspace ws(m);
  // Network 1 of the table has 3 states, 2 inputs and 1 output, so x0 fits, and a horizon of 0
  // calls for empty buffers everywhere else.
  std::vector<double> x0(3), none;
  EXPECT_NO_THROW(m.Predict(ws, x0, none, 0, none, none, none));
  // For N = 2, U needs 2 * 2 = 4 entries and Y needs 2 * 1 = 2, so both fit. dU would need 2 * 4 =
  // 8, which leaves its 3 entries as the cause of the first error. The second call fails on the
  // negative horizon.
  std::vector<double> U(4), Y(2), dU(3);
  EXPECT_THROW(m.Predict(ws, x0, U, 2, Y, dU, {}), CQeControlError);
  EXPECT_THROW(m.Predict(ws, x0, U, -1, Y, {}, {}), CQeControlError);
}

// The weight gradient against central differences of Step, on weights
// changed through SetWeights; and the weights written back into the network
// give a network that the model of it reproduces bit for bit.
TEST(StateSpaceWeights, GradientMatchesDifferencesAndWeightsWriteBack) {
  for (const NamedNet& n : DynamicNetworks()) {
    auto net = Build(n.desc, 19, true);
    CQeStateSpace m(*net);
    CQeStateSpaceWorkspace ws(m);
    const int nx = m.NumStates(), ny = m.NumOutputs(), nw = m.NumWeights();
    const Point p = RandomPoint(m, 6);
    Values v(12);
    const std::vector<double> lambda = RandomVector(nx, v, 1.0), mu = RandomVector(ny, v, 1.0);
    std::vector<double> w(nw), gW(nw), numeric(nw), xn(nx), y(ny);
    // w keeps the original weights, and the gradient is taken before objective runs, because
    // objective overwrites the model's weights on every call.
    m.GetWeights(w);
    m.WeightGradient(ws, p.x, p.u, lambda, mu, gW);
    // Evaluates lambda^T x+ + mu^T y at fixed x and u for the given weights. It leaves them set in
    // m, so after the loop the model still holds the last perturbed vector.
    auto objective = [&](const std::vector<double>& weights) {
      m.SetWeights(weights);
      m.Step(ws, p.x, p.u, xn, y);
      double f = 0.0;
      for (int i = 0; i < nx; ++i) f += lambda[i] * xn[i];
      for (int k = 0; k < ny; ++k) f += mu[k] * y[k];
      return f;
    };
    const double h = 1e-6;
    for (int k = 0; k < nw; ++k) {
      std::vector<double> wp = w, wm = w;
      wp[k] += h;
      wm[k] -= h;
      numeric[k] = (objective(wp) - objective(wm)) / (2 * h);
    }
    EXPECT_LT(RelativeError(gW, numeric), 1e-7) << n.name;

    // Starts from the saved w, not from whatever the loop left in the model. Every weight is
    // shifted, so a network that kept its old values would show up in the comparison below.
    std::vector<double> moved = w;
    for (double& e : moved) e += 0.01;
    m.SetWeights(moved);
    m.WriteWeights(*net);
    // The second model is built only after WriteWeights, so it takes its weights from the changed
    // network. Exact equality of the weights and of one step then covers the whole way from model
    // to network and back.
    CQeStateSpace rebuilt(*net);
    CQeStateSpaceWorkspace ws2(rebuilt);
    std::vector<double> xn2(nx), y2(ny), back(nw);
    rebuilt.GetWeights(back);
    EXPECT_EQ(back, moved) << n.name;
    m.Step(ws, p.x, p.u, xn, y);
    rebuilt.Step(ws2, p.x, p.u, xn2, y2);
    EXPECT_EQ(xn, xn2) << n.name;
    EXPECT_EQ(y, y2) << n.name;
  }
  // Networks 1 and 5 differ in structure, the latter holding a nested network, so weights of one
  // have no place in the other. The last check passes one weight too many.
  auto net = Build(DynamicNetworks()[1].desc, 1, false);
  auto other = Build(DynamicNetworks()[5].desc, 1, false);
  CQeStateSpace m(*net);
  EXPECT_THROW(m.WriteWeights(*other), CQeControlError);
  EXPECT_THROW(m.SetWeights(std::vector<double>(m.NumWeights() + 1)), CQeControlError);
}

}  // namespace
