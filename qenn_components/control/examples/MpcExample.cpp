// Nonlinear model-predictive control of the demo's process with IPOPT, on the
// exact first and second derivatives of CQeStateSpace (docs/control.md).
//
// The process: y_ss = 2 tanh(u1) + u1 u2 + 0.5 u2^2, followed by the lag
// y(t) = 0.8 y(t-1) + 0.2 y_ss(u(t)); inputs within [-1, 1]. The model is
// that process written as a network (a tanh PE, three squaring PEs of the
// polynomial plug-in, a self-fed identity PE as the lag). Each sample the
// controller solves, over a horizon of 20,
//
//   min  sum_t (y(t) - r)^2 + rho |u(t) - u(t-1)|^2
//   s.t. x(t+1) = f(x(t), u(t)),  -1 <= u(t) <= 1,
//
// with the states as variables, and applies the first input to the process.
// The first problem runs IPOPT's second-order derivative checker.
//
// Exit status 0 when every solve succeeds, the derivative checker finds no
// error, the inputs stay within their bounds and the output reaches the
// set-point; 1 otherwise.
#include <control/CQeStateSpace.h>
#include <control/CQeStateSpaceWorkspace.h>
#include <polnet/CQePolyLayer.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/network/CQeNN.h>

#include <IpIpoptApplication.hpp>
#include <IpTNLP.hpp>

#include <boost/shared_ptr.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Ipopt::Index;
using Ipopt::Number;

constexpr int kHorizon = 20;
constexpr double kRho = 0.05;
constexpr double kLower = -1.0, kUpper = 1.0;

// Layers are numbered in the order they are appended: 0 input, 1 tanh, 2 squares, 3 sum, 4 lag.
// The connections below use these numbers, so a new or moved layer changes them all.
std::unique_ptr<CQeNN> ProcessNetwork() {
  auto net = std::make_unique<CQeNN>();
  boost::shared_ptr<CQeBaseLayer> in(new CQeLayer(2)), th(new CQeTanhLayer(1)),
      sum(new CQeLayer(1)), lag(new CQeLayer(1));
  auto* square = new CQePoly2Layer(3);  // x^2 on each PE
  square->SetCoeff(1, 0.0);
  square->SetCoeff(2, 1.0);
  boost::shared_ptr<CQeBaseLayer> sq(square);
  for (auto* l : {&in, &th, &sq, &sum, &lag}) net->AppendLayer(*l);
  // Connects source layer j to target layer i; row r of w belongs to a PE of the target, column c
  // to a PE of the source.
  auto connect = [&](int i, int j, std::vector<std::vector<double>> w) {
    net->CreateConnection(i, j, 6, CQeConnection::FullConnection);
    for (std::size_t r = 0; r < w.size(); ++r)
      for (std::size_t c = 0; c < w[r].size(); ++c)
        net->GetConnectionMatrix(i, j, 0)(static_cast<int>(r), static_cast<int>(c)) = w[r][c];
  };
  connect(1, 0, {{1.0, 0.0}});                           // tanh(u1)
  connect(2, 0, {{1.0, 1.0}, {1.0, -1.0}, {0.0, 1.0}});  // (u1+u2)^2, (u1-u2)^2, u2^2
  connect(3, 1, {{2.0}});                                // u1 u2 = ((u1+u2)^2 - (u1-u2)^2) / 4
  // With u = (0.5, 0.2) the squares are 0.49, 0.09 and 0.04, and the row gives 0.1225 - 0.0225 +
  // 0.02 = 0.12, which is u1 u2 + 0.5 u2^2.
  connect(3, 2, {{0.25, -0.25, 0.5}});
  connect(4, 3, {{0.2}});
  // The weights 0.2 and 0.8 add up to 1, so the lag settles at exactly the value of the sum layer.
  connect(4, 4, {{0.8}});
  net->SetPeriod(60);
  return net;
}

// The closed form of the network's static part. main moves the process with it and not with the
// model, so its coefficients have to agree with the weights in ProcessNetwork.
double ProcessSteady(double u1, double u2) {
  return 2.0 * std::tanh(u1) + u1 * u2 + 0.5 * u2 * u2;
}

// One horizon problem in the form IPOPT calls back. The variables are interleaved as u(0), x(1),
// u(1), x(2), ..., u(19), x(20); x(0) is data, not a variable. With one state and two inputs that
// makes 60 variables and 20 equality constraints. Each evaluation loads a stage with Stage and
// then asks the model, so the stage buffers and the workspace are shared by all callbacks.
class MpcProblem : public Ipopt::TNLP {
 public:
  MpcProblem(const CQeStateSpace& model, std::vector<double> x0, std::vector<double> uPrev,
             double setPoint, std::vector<double>& warm)
      : m_model(model),
        m_ws(model),
        m_nx(model.NumStates()),
        m_nu(model.NumInputs()),
        m_x0(std::move(x0)),
        m_uPrev(std::move(uPrev)),
        m_r(setPoint),
        m_warm(warm),
        m_A(m_nx * m_nx),
        m_B(m_nx * m_nu),
        m_C(m_nx),
        m_D(m_nu),
        m_xn(m_nx),
        m_y(1),
        m_H((m_nx + m_nu) * (m_nx + m_nu)) {
    // Lower triangle of the Lagrangian's Hessian: the pairs of each stage's
    // [x(t); u(t)], and u(t) with u(t-1) through the move penalty.
    for (int t = 0; t < kHorizon; ++t) {
      // At t = 0 the state has index -1 and gets no entry. With one state and two inputs stage 0
      // adds 3 entries, and each later stage 6 plus 2 for the moves: 3 + 19 * 8 = 155.
      const std::vector<int> vars = StageVars(t);
      for (int a : vars)
        for (int b : vars)
          if (a >= 0 && b >= 0 && a >= b) Entry(a, b);
      if (t > 0)
        for (int j = 0; j < m_nu; ++j) Entry(U(t, j), U(t - 1, j));
    }
  }

  // Stays false unless finalize_solution reports success, so main tests it along with IPOPT's
  // return status.
  bool solved = false;
  std::vector<double> solution;

  bool get_nlp_info(Index& n, Index& m, Index& nnzJ, Index& nnzH, IndexStyleEnum& style) override {
    n = kHorizon * (m_nu + m_nx);
    m = kHorizon * m_nx;
    // Each row holds a 1 for x(t+1) and nu entries for u(t); the rows after the first stage add nx
    // entries for x(t). Here that is 20 * 3 + 19 = 79, and it must equal the number of put calls
    // in eval_jac_g.
    nnzJ = kHorizon * m_nx * (1 + m_nu) + (kHorizon - 1) * m_nx * m_nx;
    nnzH = static_cast<Index>(m_hess.size());
    style = C_STYLE;
    return true;
  }

  bool get_bounds_info(Index n, Number* xl, Number* xu, Index m, Number* gl, Number* gu) override {
    for (Index k = 0; k < n; ++k) {
      // Within each group of nu + nx variables the inputs come first: of 0, 1, 2 the first two are
      // inputs and 2 is the state.
      const bool input = k % (m_nu + m_nx) < m_nu;
      // IPOPT takes bounds of magnitude 1e19 as infinite by default, so the states are free.
      xl[k] = input ? kLower : -1e19;
      xu[k] = input ? kUpper : 1e19;
    }
    for (Index k = 0; k < m; ++k) gl[k] = gu[k] = 0.0;
    return true;
  }

  // Only the variables are filled in; the multiplier arrays are left alone. m_warm must hold at
  // least n values in the interleaved order.
  bool get_starting_point(Index n, bool, Number* z, bool, Number*, Number*, Index, bool,
                          Number*) override {
    for (Index k = 0; k < n; ++k) z[k] = m_warm[static_cast<std::size_t>(k)];
    return true;
  }

  // The output at stage t depends on x(t) and u(t), so x(20) has no cost and appears only in the
  // last constraint. The first move is measured from the input applied last, m_uPrev.
  bool eval_f(Index, const Number* z, bool, Number& obj) override {
    obj = 0.0;
    for (int t = 0; t < kHorizon; ++t) {
      Stage(z, t);
      m_model.Step(m_ws, m_xs, m_us, m_xn, m_y);
      obj += (m_y[0] - m_r) * (m_y[0] - m_r);
      for (int j = 0; j < m_nu; ++j) {
        const double d = z[U(t, j)] - (t == 0 ? m_uPrev[j] : z[U(t - 1, j)]);
        obj += kRho * d * d;
      }
    }
    return true;
  }

  bool eval_grad_f(Index n, const Number* z, bool, Number* grad) override {
    for (Index k = 0; k < n; ++k) grad[k] = 0.0;
    for (int t = 0; t < kHorizon; ++t) {
      Stage(z, t);
      m_model.Jacobians(m_ws, m_xs, m_us, m_A, m_B, m_C, m_D, m_xn, m_y);
      const double e = 2.0 * (m_y[0] - m_r);
      // x(0) is fixed and has no place in grad: X(0, 0) would be -1.
      if (t > 0)
        for (int i = 0; i < m_nx; ++i) grad[X(t, i)] += e * m_C[i];
      for (int j = 0; j < m_nu; ++j) {
        grad[U(t, j)] += e * m_D[j];
        const double d = z[U(t, j)] - (t == 0 ? m_uPrev[j] : z[U(t - 1, j)]);
        grad[U(t, j)] += 2.0 * kRho * d;
        // A move depends on two inputs, so u(t-1) receives the same term with the opposite sign.
        // Entries are summed over the stages, which is why grad is cleared first.
        if (t > 0) grad[U(t - 1, j)] -= 2.0 * kRho * d;
      }
    }
    return true;
  }

  bool eval_g(Index, const Number* z, bool, Index, Number* g) override {
    for (int t = 0; t < kHorizon; ++t) {
      Stage(z, t);
      m_model.Step(m_ws, m_xs, m_us, m_xn, m_y);
      // The residual is zero when the state variable equals the model's prediction from the stage
      // before; this ties the stages together.
      for (int i = 0; i < m_nx; ++i) g[t * m_nx + i] = z[X(t + 1, i)] - m_xn[i];
    }
    return true;
  }

  // IPOPT calls this once with values null for the positions and later for the numbers. Both
  // passes run the same put calls, so the k-th value lands on the k-th position; a condition that
  // differed between the passes would break that.
  bool eval_jac_g(Index, const Number* z, bool, Index, Index, Index* rows, Index* cols,
                  Number* values) override {
    Index k = 0;
    for (int t = 0; t < kHorizon; ++t) {
      if (values != nullptr) {
        Stage(z, t);
        m_model.Jacobians(m_ws, m_xs, m_us, m_A, m_B, m_C, m_D);
      }
      for (int i = 0; i < m_nx; ++i) {
        const Index row = t * m_nx + i;
        auto put = [&](Index col, double v) {
          if (values == nullptr) {
            rows[k] = row;
            cols[k] = col;
          } else {
            values[k] = v;
          }
          ++k;
        };
        put(X(t + 1, i), 1.0);
        if (t > 0)
          for (int q = 0; q < m_nx; ++q) put(X(t, q), values ? -m_A[i * m_nx + q] : 0.0);
        for (int j = 0; j < m_nu; ++j) put(U(t, j), values ? -m_B[i * m_nu + j] : 0.0);
      }
    }
    return true;
  }

  bool eval_h(Index, const Number* z, bool, Number sigma, Index, const Number* lambda, bool, Index,
              Index* rows, Index* cols, Number* values) override {
    if (values == nullptr) {
      // k is the order of insertion, while the map iterates in the order of its keys. The position
      // must therefore come from the stored k and not from a loop counter.
      for (const auto& [pair, k] : m_hess) {
        rows[k] = pair.first;
        cols[k] = pair.second;
      }
      return true;
    }
    // Several terms add to one entry, for example the model's curvature and the move penalties of
    // two stages.
    for (std::size_t k = 0; k < m_hess.size(); ++k) values[k] = 0.0;
    const int nz = m_nx + m_nu;
    std::vector<double> lam(m_nx), mu(1);
    for (int t = 0; t < kHorizon; ++t) {
      Stage(z, t);
      m_model.Jacobians(m_ws, m_xs, m_us, m_A, m_B, m_C, m_D, m_xn, m_y);
      // The constraints are x(t+1) - f: their multipliers enter with a minus.
      for (int i = 0; i < m_nx; ++i) lam[i] = -lambda[t * m_nx + i];
      // The second derivative of (y - r)^2 is 2 (y - r) y'' + 2 y' y'^T. This multiplier brings in
      // the first part through Hessian; the loop over a and b adds the second.
      mu[0] = sigma * 2.0 * (m_y[0] - m_r);
      m_model.Hessian(m_ws, m_xs, m_us, lam, mu, m_H);
      std::vector<double> grad(nz);  // [C D]: the Gauss-Newton part of the objective
      for (int i = 0; i < m_nx; ++i) grad[i] = m_C[i];
      for (int j = 0; j < m_nu; ++j) grad[m_nx + j] = m_D[j];
      const std::vector<int> vars = StageVars(t);
      for (int a = 0; a < nz; ++a)
        for (int b = 0; b <= a; ++b) {
          const int va = vars[a], vb = vars[b];
          if (va < 0 || vb < 0) continue;
          const double h = m_H[a * nz + b] + sigma * 2.0 * grad[a] * grad[b];
          // The larger index goes first because m_hess holds only the lower triangle.
          values[Find(std::max(va, vb), std::min(va, vb))] += h;
        }
      for (int j = 0; j < m_nu; ++j) {
        // The term rho (u(t) - u(t-1))^2 has second derivatives 2 rho on both diagonals and -2 rho
        // between them: 0.1 and -0.1 times sigma. For t = 0 the earlier input is a constant, so
        // only one diagonal remains.
        values[Find(U(t, j), U(t, j))] += sigma * 2.0 * kRho;
        if (t > 0) {
          values[Find(U(t - 1, j), U(t - 1, j))] += sigma * 2.0 * kRho;
          values[Find(U(t, j), U(t - 1, j))] -= sigma * 2.0 * kRho;
        }
      }
    }
    return true;
  }

  void finalize_solution(Ipopt::SolverReturn status, Index n, const Number* z, const Number*,
                         const Number*, Index, const Number*, const Number*, Number,
                         const Ipopt::IpoptData*, Ipopt::IpoptCalculatedQuantities*) override {
    // Only full convergence counts; a stop at IPOPT's acceptable level is not taken as solved.
    solved = status == Ipopt::SUCCESS;
    // Copied, since main reads the solution after IPOPT has returned.
    solution.assign(z, z + n);
  }

 private:
  // With two inputs and one state, u(0) is at 0 and 1, x(1) at 2, and u(1) at 3 and 4.
  int U(int t, int j) const { return t * (m_nu + m_nx) + j; }
  int X(int t, int i) const { return (t - 1) * (m_nu + m_nx) + m_nu + i; }  // t >= 1
  // The variable of each entry of [x(t); u(t)], -1 for the fixed x(0).
  std::vector<int> StageVars(int t) const {
    std::vector<int> v(static_cast<std::size_t>(m_nx + m_nu));
    for (int i = 0; i < m_nx; ++i) v[static_cast<std::size_t>(i)] = t == 0 ? -1 : X(t, i);
    for (int j = 0; j < m_nu; ++j)
      v[static_cast<std::size_t>(m_nx) + static_cast<std::size_t>(j)] = U(t, j);
    return v;
  }
  // Unpacks stage t into m_xs and m_us, which the model calls read. It must run before each of
  // them; the state of stage 0 comes from m_x0.
  void Stage(const Number* z, int t) {
    m_xs.resize(m_nx);
    m_us.resize(m_nu);
    for (int i = 0; i < m_nx; ++i) m_xs[i] = t == 0 ? m_x0[i] : z[X(t, i)];
    for (int j = 0; j < m_nu; ++j) m_us[j] = z[U(t, j)];
  }
  // emplace leaves a pair that is already there unchanged, so positions stay dense and without
  // duplicates.
  void Entry(int a, int b) {
    m_hess.emplace(std::make_pair(a, b), static_cast<int>(m_hess.size()));
  }
  // at throws for a pair outside the declared structure, so a mismatch cannot write to a wrong
  // position.
  int Find(int a, int b) const { return m_hess.at({a, b}); }

  const CQeStateSpace& m_model;
  CQeStateSpaceWorkspace m_ws;
  // Declared before the matrices because their sizes are computed from these two, and members are
  // initialised in the order of declaration.
  int m_nx, m_nu;
  std::vector<double> m_x0, m_uPrev;
  double m_r;
  // Refers to main's vector, which must outlive the problem and hold still until IPOPT has read
  // the starting point.
  std::vector<double>& m_warm;
  std::vector<double> m_A, m_B, m_C, m_D, m_xn, m_y, m_H, m_xs, m_us;
  std::map<std::pair<int, int>, int> m_hess;
};

}  // namespace

int main() {
  std::unique_ptr<CQeNN> net = ProcessNetwork();
  const CQeStateSpace model(*net);
  CQeStateSpaceWorkspace ws(model);
  const int nx = model.NumStates(), nu = model.NumInputs();

  // A scratch folder for IPOPT's log, removed at the end.
  std::string scratch = (std::filesystem::temp_directory_path() / "qenn-mpc-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so from here on scratch is the name of the real
  // folder.
  if (mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string log = scratch + "/ipopt.log";

  // Start in the steady state of u = (0.2, 0.1); then the set-point moves.
  std::vector<double> u{0.2, 0.1}, x(nx), y(1);
  // Fills both the state and the output. By the process formula y starts at 2 tanh(0.2) + 0.02 +
  // 0.005, about 0.42.
  model.SteadyOutput(ws, u, x, y);
  double plant = y[0];
  // Within reach of the bounded inputs: u = (1, 1) holds the process at about 3.02.
  const double setPoint = 2.0;
  std::vector<double> warm;
  // The same input and state for each stage, in the order of U and X. As a steady state it already
  // satisfies the dynamics.
  for (int t = 0; t < kHorizon; ++t) {
    warm.insert(warm.end(), u.begin(), u.end());
    warm.insert(warm.end(), x.begin(), x.end());
  }

  bool ok = true, checked = false;
  std::printf("set-point %.3f from y = %.4f, inputs within [%g, %g], horizon %d\n", setPoint, plant,
              kLower, kUpper, kHorizon);
  std::printf("   t      u1       u2        y\n");
  for (int step = 0; step < 40; ++step) {
    // A new application for each sample, so the derivative test and the log set for the first one
    // do not carry over.
    Ipopt::SmartPtr<Ipopt::IpoptApplication> app = IpoptApplicationFactory();
    app->Options()->SetIntegerValue("print_level", 0);
    app->Options()->SetNumericValue("tol", 1e-10);
    app->Options()->SetStringValue("sb", "yes");
    if (step == 0) {
      app->Options()->SetStringValue("derivative_test", "second-order");
      app->Options()->SetNumericValue("derivative_test_perturbation", 1e-7);
      app->Options()->SetStringValue("output_file", log);
      app->Options()->SetIntegerValue("file_print_level", 4);
    }
    if (app->Initialize() != Ipopt::Solve_Succeeded) return 1;
    // The process state is its output: the lag layer holds y(t-1).
    Ipopt::SmartPtr<MpcProblem> problem = new MpcProblem(model, {plant}, u, setPoint, warm);
    const Ipopt::ApplicationReturnStatus status = app->OptimizeTNLP(problem);
    if (status != Ipopt::Solve_Succeeded || !problem->solved) {
      std::printf("step %d: IPOPT did not solve the problem (status %d)\n", step,
                  static_cast<int>(status));
      ok = false;
      break;
    }
    if (step == 0) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      // If the log lacks this sentence, checked stays false and the program exits with 1.
      checked = text.str().find("No errors detected by derivative checker") != std::string::npos;
    }
    // Apply the first move to the process, and shift the plan as the next start.
    u.assign(problem->solution.begin(), problem->solution.begin() + nu);
    // IPOPT relaxes the bounds slightly by default, so a solution may lie a little outside them.
    for (double v : u) ok = ok && v >= kLower - 1e-8 && v <= kUpper + 1e-8;
    plant = 0.8 * plant + 0.2 * ProcessSteady(u[0], u[1]);
    // Drops the first stage and repeats the last, so the plan keeps its 20 stages: 2, 3, ..., 20,
    // 20.
    warm.assign(problem->solution.begin() + (nu + nx), problem->solution.end());
    warm.insert(warm.end(), problem->solution.end() - (nu + nx), problem->solution.end());
    // Prints samples 1 to 4 and then 8, 16, 24, 32 and 40.
    if (step < 4 || step % 8 == 7)
      std::printf("%4d %8.4f %8.4f %8.4f\n", step + 1, u[0], u[1], plant);
  }
  std::filesystem::remove_all(scratch);
  const bool reached = std::fabs(plant - setPoint) < 1e-3;
  std::printf("derivative checker (second order): %s\n", checked ? "no errors" : "ERRORS");
  std::printf("set-point %s: |y - r| = %.2g\n", reached ? "reached" : "NOT reached",
              std::fabs(plant - setPoint));
  return ok && checked && reached ? 0 : 1;
}
