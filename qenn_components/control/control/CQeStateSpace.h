// A network seen as a discrete-time state-space model
//
//   x(t+1) = f(x(t), u(t)),   y(t) = g(x(t), u(t)),
//
// with u and y in engineering units (through the network's input scaling and
// inverse output scaling) and x the activations one pass of the network reads
// from the previous pass.
//
// State. Following the network's own evaluation order, an activation is read
// from the previous pass exactly when a connection is propagated before its
// source layer has been computed in the current pass: a self-connection, a
// connection from a later layer, at any nesting depth. Every layer with such a
// read is a state layer, and all its PEs are state entries. Connections into
// an input layer and into constant layers are never propagated by the network
// and so carry no state. Order: state layers in depth-first layer order (outer
// layer index, then the index inside a nested network), PEs ascending. Names:
// "L<i>.<pe>" for layer i of the network, "L<i>/L<k>.<pe>" for layer k of the
// network nested at layer i, and so on. A nested network that feeds back is
// represented by the layer that holds its output.
//
// Snapshot. The constructor copies what evaluation needs: weights, scaling,
// transfer functions (a clone of every layer, so plug-in layers work), the net
// inputs of constant layers, and the network's static counterpart (used for
// the first guess of a steady state). Later changes to the network are not
// seen; build a new model after them. The network is not kept.
//
// Exactness. Step reproduces the network's CalculateOutput followed by
// GetOutput bit for bit, from the state written into the network. Jacobians
// and Hessians are exact (forward and reverse accumulation through the
// layers' own transfer_function_d and transfer_function_dd), not differences.
//
// Buffers. Matrices are row-major spans: A nx*nx, B nx*nu, C ny*nx, D ny*nu.
// A span of the wrong length is an error (CQeControlError).
//
// Threads. A model changes only through SetWeights: any number of threads may
// call its const members at once, each with its own workspace. A workspace is
// used by one thread at a time. The calls taking a workspace allocate nothing
// on the heap, except Predict the first time it sees a longer horizon than
// reserved, and Linearize and OperatingPointSearch, which return owning
// results.
#pragma once

#include <control/CQeLinearization.h>
#include <control/CQeOperatingPoint.h>
#include <control/CQeStateSpaceWorkspace.h>
#include <control/QeControlExport.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

class CQeNN;

class QENN_CONTROL_API CQeStateSpace {
 public:
  // Compiles the network. Throws CQeControlError for a network without
  // layers or inputs, a layer kind that is neither a network nor a CQeLayer,
  // or a layer object that appears twice. The network's static counterpart is
  // derived if it was not (GetStaticNN), which changes nothing else.
  explicit CQeStateSpace(CQeNN& net);
  ~CQeStateSpace();
  CQeStateSpace(CQeStateSpace&&) noexcept;
  CQeStateSpace& operator=(CQeStateSpace&&) noexcept;
  CQeStateSpace(const CQeStateSpace&) = delete;
  CQeStateSpace& operator=(const CQeStateSpace&) = delete;

  int NumStates() const;
  int NumInputs() const;
  int NumOutputs() const;
  int Period() const;
  const std::vector<std::string>& StateNames() const;

  // The state of a network of this model's structure (the one it was built
  // from, or a copy with the same layers), in this model's order. Throws when
  // the network's structure does not match.
  void ReadState(CQeNN& net, std::span<double> x) const;
  std::vector<double> ReadState(CQeNN& net) const;
  // Writes x into the network's state activations; nothing else changes.
  void WriteState(CQeNN& net, std::span<const double> x) const;

  // x+ = f(x, u), y = g(x, u).
  void Step(CQeStateSpaceWorkspace& ws, std::span<const double> x, std::span<const double> u,
            std::span<double> xNext, std::span<double> y) const;

  // A = df/dx, B = df/du, C = dg/dx, D = dg/du at (x, u); xNext and y, when
  // not empty, receive the values of Step.
  void Jacobians(CQeStateSpaceWorkspace& ws, std::span<const double> x, std::span<const double> u,
                 std::span<double> A, std::span<double> B, std::span<double> C, std::span<double> D,
                 std::span<double> xNext = {}, std::span<double> y = {}) const;

  // [gx; gu] = [A B; C D]^T [lambda; mu].
  void VectorJacobianProduct(CQeStateSpaceWorkspace& ws, std::span<const double> x,
                             std::span<const double> u, std::span<const double> lambda,
                             std::span<const double> mu, std::span<double> gx,
                             std::span<double> gu) const;

  // H ((nx+nu) x (nx+nu)) = the Hessian of lambda^T f(x, u) + mu^T g(x, u)
  // with respect to [x; u].
  void Hessian(CQeStateSpaceWorkspace& ws, std::span<const double> x, std::span<const double> u,
               std::span<const double> lambda, std::span<const double> mu,
               std::span<double> H) const;

  // The first guess of a steady state: the network's static counterpart
  // evaluated at u, its activations taken for the state layers.
  void StaticGuess(CQeStateSpaceWorkspace& ws, std::span<const double> u,
                   std::span<double> x) const;
  // The outputs of the network's static counterpart at u.
  void StaticOutput(CQeStateSpaceWorkspace& ws, std::span<const double> u,
                    std::span<double> y) const;

  // x with x = f(x, u): Newton's method on the exact Jacobian with a damped
  // (backtracking) step from StaticGuess; where that does not converge, a
  // simulation from the guess and then a continuation from it
  // (s f(x, u) + (1 - s) guess = x, s from 0 to 1) start Newton again.
  // Converged means max|f(x, u) - x| <= 1e-13 * max(1, max|x|) (1e-12 where
  // rounding stops the line search). Throws CQeControlError when no such x
  // is reached; a result is never an unconverged iterate.
  void SteadyState(CQeStateSpaceWorkspace& ws, std::span<const double> u,
                   std::span<double> x) const;
  // SteadyState, then the outputs there (y = g(x, u)).
  void SteadyOutput(CQeStateSpaceWorkspace& ws, std::span<const double> u, std::span<double> x,
                    std::span<double> y) const;
  // G (ny x nu) = C (I - A)^-1 B + D at the steady state of u.
  void Gain(CQeStateSpaceWorkspace& ws, std::span<const double> u, std::span<double> G) const;

  // The linearisation at (x0, u0); the first form at the steady state of u0.
  CQeLinearization Linearize(CQeStateSpaceWorkspace& ws, std::span<const double> u0) const;
  CQeLinearization Linearize(CQeStateSpaceWorkspace& ws, std::span<const double> x0,
                             std::span<const double> u0) const;

  // Simulation over N steps from x0 with inputs U (N x nu, row t = u(t)):
  // Y (N x ny), dYdU ((N*ny) x (N*nu), block (t, s) = dy(t)/du(s), zero for
  // s > t), dYdx0 ((N*ny) x nx). Either derivative may be empty (skipped).
  // The linearisations along the trajectory, when wanted, go to As (N*nx*nx),
  // Bs, Cs, Ds (stacked per step); empty spans skip them.
  void Predict(CQeStateSpaceWorkspace& ws, std::span<const double> x0, std::span<const double> U,
               int N, std::span<double> Y, std::span<double> dYdU, std::span<double> dYdx0,
               std::span<double> As = {}, std::span<double> Bs = {}, std::span<double> Cs = {},
               std::span<double> Ds = {}) const;

  // Free inputs that bring chosen steady-state outputs to targets (see
  // CQeOperatingPoint.h). Square systems: throws when the targets are not
  // reached within the bounds. Least squares: the best point found.
  CQeOperatingPoint OperatingPointSearch(CQeStateSpaceWorkspace& ws,
                                         const CQeOperatingPointRequest& request) const;

  // The weights of every connection the model propagates, in evaluation
  // order: each connection's logical matrix row by row (the single row of a
  // one-to-one connection). A trainer changes them here without rebuilding
  // the model; the static counterpart (the first guess of SteadyState) keeps
  // the weights of construction.
  int NumWeights() const;
  void GetWeights(std::span<double> w) const;
  // The one member that changes the model: not while another thread uses it.
  void SetWeights(std::span<const double> w);
  // Writes the model's weights into the connections of a network of this
  // model's structure. Throws, writing nothing, when the structure differs.
  void WriteWeights(CQeNN& net) const;
  // gW = d(lambda^T f(x, u) + mu^T g(x, u)) / dW, in GetWeights order: with
  // the state Jacobians, the pieces of a gradient through time.
  void WeightGradient(CQeStateSpaceWorkspace& ws, std::span<const double> x,
                      std::span<const double> u, std::span<const double> lambda,
                      std::span<const double> mu, std::span<double> gW) const;

  struct Program;

 private:
  friend class CQeStateSpaceWorkspace;
  void CheckWorkspace(const CQeStateSpaceWorkspace& ws) const;
  std::unique_ptr<Program> m_program;
};
