/*
 * Evaluates a network as a discrete-time model, x(t+1) = f(x, u) with output y, along with its
 * derivatives, steady states, predictions and weight gradients. The constructor compiles the
 * network into a list of ops; running that list forward gives values and tangents, running it
 * backward gives adjoints. Tangents and adjoints read the net and act buffers of a primal pass at
 * the same point, so the state is loaded and the primal pass run first. Scratch lives in a
 * workspace tied to one model object and is overwritten from call to call. Wrong sizes, a foreign
 * workspace or a failed search throw CQeControlError.
 */
#include <control/CQeControlError.h>
#include <control/CQeStateSpace.h>
#include <control/CQeStateSpaceWorkspace.h>

#include "QeStateSpaceCompiler.h"
#include "QeStateSpaceProgram.h"

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/network/CQeNN.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

using namespace qecontrol;

namespace {

// An element index as the standard containers take it.
constexpr std::size_t At(int k) {
  // k must not be negative: the -1 that marks an absent node would wrap to a huge index, so such
  // values are tested before they are converted.
  return static_cast<std::size_t>(k);
}
constexpr std::size_t At(long k) {
  return static_cast<std::size_t>(k);
}

}  // namespace

namespace {

// Dense helpers (row-major, sizes given).

// LU factorisation with partial pivoting of the n x n matrix a, in place.
// Returns false when a pivot is zero or not finite relative to the matrix.
bool Factor(double* a, int n, int* pivot) {
  // On success the upper triangle of a holds U and the part below the diagonal holds the
  // multipliers of L, whose unit diagonal is implied. On failure a is left half reduced, so
  // callers rebuild it before another try.
  double scale = 0.0;
  for (int k = 0; k < n * n; ++k) scale = std::max(scale, std::fabs(a[k]));
  // The threshold follows the largest element, so scaling the whole matrix does not change the
  // verdict. An all-zero matrix gives tiny = 0 and still fails, because the pivot must be strictly
  // larger.
  const double tiny = scale * 1e-14;
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
    pivot[c] = p;
    // The comparison is negated so that a NaN pivot fails too; the second test rejects an infinite
    // one.
    if (!(std::fabs(a[p * n + c]) > tiny) || !std::isfinite(a[p * n + c])) return false;
    // Whole rows are swapped, stored multipliers included, which lets Solve apply all the row
    // swaps to b before it starts eliminating.
    if (p != c)
      for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[p * n + k]);
    const double inv = 1.0 / a[c * n + c];
    for (int r = c + 1; r < n; ++r) {
      const double m = a[r * n + c] * inv;
      // The multiplier takes the place of the element it eliminates. For rows (1 2) and (4 6) the
      // swap puts 4 on top, m = 1/4, and the last element becomes 2 - 0.25 * 6 = 0.5.
      a[r * n + c] = m;
      if (m != 0.0)
        for (int k = c + 1; k < n; ++k) a[r * n + k] -= m * a[c * n + k];
    }
  }
  return true;
}

// Solves with the factors of Factor for m right-hand sides b (n x m), in place.
void Solve(const double* lu, int n, const int* pivot, double* b, int m) {
  // The swaps are replayed in the order Factor made them; a different order would give a different
  // permutation.
  for (int c = 0; c < n; ++c)
    if (pivot[c] != c)
      for (int k = 0; k < m; ++k) std::swap(b[c * m + k], b[pivot[c] * m + k]);
  // Forward substitution with L. No division is needed, as its diagonal is 1.
  for (int r = 1; r < n; ++r)
    for (int c = 0; c < r; ++c) {
      const double l = lu[r * n + c];
      if (l != 0.0)
        for (int k = 0; k < m; ++k) b[r * m + k] -= l * b[c * m + k];
    }
  // Back substitution runs upward so that row r uses rows already solved. With the factors (4 6;
  // 0.25 0.5) and b = (5, 14), the swap gives (14, 5), the forward step 5 - 0.25 * 14 = 1.5, and
  // then 1.5 / 0.5 = 3 and (14 - 6 * 3) / 4 = -1.
  for (int r = n - 1; r >= 0; --r) {
    for (int c = r + 1; c < n; ++c) {
      const double u = lu[r * n + c];
      if (u != 0.0)
        for (int k = 0; k < m; ++k) b[r * m + k] -= u * b[c * m + k];
    }
    const double inv = 1.0 / lu[r * n + r];
    for (int k = 0; k < m; ++k) b[r * m + k] *= inv;
  }
}

double MaxAbs(const double* v, int n) {
  // Returns 0 for n = 0. A NaN entry compares false in std::max and is passed over, so finiteness
  // has to be tested separately.
  double m = 0.0;
  for (int k = 0; k < n; ++k) m = std::max(m, std::fabs(v[k]));
  return m;
}

void Require(bool ok, const char* what) {
  if (!ok) throw CQeControlError(what);
}

void RequireSize(std::size_t got, long want, const char* what) {
  if (static_cast<long>(got) != want)
    throw CQeControlError(std::string(what) + " has " + std::to_string(got) +
                          " elements, expected " + std::to_string(want));
}

// A point (x, u) of the model, checked alike by every call made at one.
void RequirePoint(std::span<const double> x, std::span<const double> u, long nx, long nu) {
  RequireSize(x.size(), nx, "the state");
  RequireSize(u.size(), nu, "the input");
}

}  // namespace

namespace {

// The primal pass: act and net as the network would leave them. u has the
// program's input count.
void RunPrimal(const Compiled& p, const double* u, double* net, double* act) {
  // Op order matters: a read of a state node sees the old state until that leaf's Activate op
  // overwrites it with the next one.
  for (const Op& op : p.ops) {
    switch (op.kind) {
      case OpKind::Input: {
        const int n = op.dstPEs;
        double* v = net + op.dst;
        // Adding to 0.0 turns an input of -0.0 into +0.0, as summing into a cleared net value
        // would.
        for (int k = 0; k < n; ++k) v[k] = 0.0 + u[k];
        // Scaling covers only as many inputs as there are factors, and the rest pass unchanged.
        // The bias is looked at only when there are multipliers.
        if (!p.inMult.empty()) {
          const int m = std::min(n, static_cast<int>(p.inMult.size()));
          for (int k = 0; k < m; ++k) v[k] = v[k] * p.inMult[At(k)];
          const int b = std::min(n, static_cast<int>(p.inBias.size()));
          for (int k = 0; k < b; ++k) v[k] = v[k] + p.inBias[At(k)];
        }
        break;
      }
      case OpKind::Clear:
        for (int k = 0; k < op.dstPEs; ++k) net[op.dst + k] = 0.0;
        break;
      case OpKind::Full: {
        const double* w = p.weights.data() + op.weights;
        const double* x = act + op.src;
        // Only the overlap of the weight matrix and the two layers takes part, while the row
        // stride stays op.cols.
        const int K = std::min(op.cols, op.srcPEs);
        const int R = std::min(op.rows, op.dstPEs);
        for (int r = 0; r < R; ++r) {
          // The row is summed on its own and then added to net once; adding term by term to net
          // could round differently.
          double acc = 0.0;
          for (int k = 0; k < K; ++k) acc = acc + w[r * op.cols + k] * x[k];
          net[op.dst + r] = net[op.dst + r] + acc;
        }
        break;
      }
      case OpKind::Corresponding: {
        const double* w = p.weights.data() + op.weights;
        const double* x = act + op.src;
        const int m = op.rows > 0 ? std::min(op.cols, op.dstPEs) : 0;
        for (int k = 0; k < m; ++k) {
          // Past the end of the source the weight is added alone, as if the source value were 1,
          // so it acts as a bias there.
          const double t = k < op.srcPEs ? w[k] * x[k] : w[k];
          net[op.dst + k] = net[op.dst + k] + t;
        }
        break;
      }
      case OpKind::Activate: {
        // The transfer function is called through the pointer kept in the leaf, so the layer
        // object has to live as long as the program that names it.
        const CQeLayer* layer = p.leaves[At(op.leaf)].layer;
        for (int k = 0; k < op.dstPEs; ++k)
          act[op.dst + k] = layer->transfer_function(net[op.dst + k]);
        break;
      }
    }
  }
}

void OutputOf(const Compiled& p, const double* act, double* y) {
  const double* s = act + p.outNode;
  // Without multipliers the outputs are copied raw, and any output bias is not applied.
  if (p.outMult.empty()) {
    for (int k = 0; k < p.ny; ++k) y[k] = s[k];
    return;
  }
  const std::size_t m = p.outMult.size(), b = p.outBias.size();
  for (int k = 0; k < p.ny; ++k) {
    // Factors and biases repeat when there are fewer of them than outputs: with two multipliers,
    // output 2 uses multiplier 0 again.
    const std::size_t kk = At(k);
    y[k] = s[k] * p.outMult[kk % m] + (b > 0 ? p.outBias[kk % b] : 0.0);
  }
}

// Forward tangents along all nz = nx + nu unit directions of [x; u].
void RunTangents(const Compiled& p, const CQeStateSpace::Program& prog, const double* net,
                 const double* act, double* dNet, double* dAct) {
  // Each node owns a row of nz derivatives in dNet and dAct, the nx state directions first and
  // then the nu inputs.
  const int nz = prog.nx + prog.nu;
  const std::size_t z = At(nz);
  // These seeds must be in place before the ops run, because ops that read the old state pick them
  // up. With nx = 2 and nu = 1, state 1 starts as (0, 1, 0).
  for (int i = 0; i < prog.nx; ++i) {
    double* row = dAct + At(prog.stateNode[At(i)]) * z;
    std::fill(row, row + nz, 0.0);
    row[i] = 1.0;
  }
  for (const Op& op : p.ops) {
    switch (op.kind) {
      case OpKind::Input:
        for (int k = 0; k < op.dstPEs; ++k) {
          double* row = dNet + At(op.dst + k) * z;
          std::fill(row, row + nz, 0.0);
          // The input bias is constant and drops out, so only the scale factor remains as the
          // derivative of net by u.
          row[prog.nx + k] = prog.InScale(k);
        }
        break;
      case OpKind::Clear:
        // The rows must be zeroed with the net values they belong to, since the connection ops
        // below only add.
        std::fill(dNet + At(op.dst) * z, dNet + At(op.dst + op.dstPEs) * z, 0.0);
        break;
      case OpKind::Full: {
        const double* w = p.weights.data() + op.weights;
        const int K = std::min(op.cols, op.srcPEs);
        const int R = std::min(op.rows, op.dstPEs);
        for (int r = 0; r < R; ++r) {
          double* out = dNet + At(op.dst + r) * z;
          for (int k = 0; k < K; ++k) {
            const double wk = w[r * op.cols + k];
            // A zero weight adds nothing to the tangent, so its nz products are skipped.
            if (wk == 0.0) continue;
            const double* in = dAct + At(op.src + k) * z;
            for (int q = 0; q < nz; ++q) out[q] += wk * in[q];
          }
        }
        break;
      }
      case OpKind::Corresponding: {
        const double* w = p.weights.data() + op.weights;
        // Bounded by the source size too, unlike the primal pass: elements past the source add a
        // constant weight, whose derivative by x and u is zero.
        const int m = op.rows > 0 ? std::min({op.cols, op.dstPEs, op.srcPEs}) : 0;
        for (int k = 0; k < m; ++k) {
          double* out = dNet + At(op.dst + k) * z;
          const double* in = dAct + At(op.src + k) * z;
          for (int q = 0; q < nz; ++q) out[q] += w[k] * in[q];
        }
        break;
      }
      case OpKind::Activate: {
        const CQeLayer* layer = p.leaves[At(op.leaf)].layer;
        for (int k = 0; k < op.dstPEs; ++k) {
          const int node = op.dst + k;
          // The slope comes from the net and act values left by RunPrimal, which ties the tangents
          // to the point of the latest primal pass.
          const double g = layer->transfer_function_d(net[node], act[node]);
          const double* in = dNet + At(node) * z;
          double* out = dAct + At(node) * z;
          // This overwrites the unit seed of a state node, so that afterwards its row holds the
          // derivatives of the next state.
          for (int q = 0; q < nz; ++q) out[q] = g * in[q];
        }
        break;
      }
    }
  }
}

// Reverse accumulation of barAct (seeded by the caller) through the pass;
// with tangents (dNet given), also the tangents of the adjoints (second
// order, forward over reverse). On return barNet at the input nodes and
// barAct at the state nodes hold the adjoints of u (before scaling) and x.
//
// With gW, the adjoints of the weights too (added into gW, in weight order):
// a connection's weight meets the source activation the op read, which for a
// read of the state is x, already overwritten in act by the end of the pass.
void RunAdjoints(const Compiled& p, const CQeStateSpace::Program& prog, const double* net,
                 const double* act, double* barNet, double* barAct, const double* dNet,
                 double* dBarNet, double* dBarAct, double* gW = nullptr,
                 const double* x = nullptr) {
  // x is read only for ops whose source is the state, so a caller that passes gW must pass x as
  // well.
  auto sourceValue = [&](const Op& op, int k) {
    const int node = op.src + k;
    return op.srcIsState ? x[prog.stateOfNode[At(node)]] : act[node];
  };
  const int nz = prog.nx + prog.nu;
  const std::size_t z = At(nz);
  // Without dNet this is a plain first-order pass, and dBarNet and dBarAct may be null.
  const bool second = dNet != nullptr;
  for (auto it = p.ops.rbegin(); it != p.ops.rend(); ++it) {
    const Op& op = *it;
    switch (op.kind) {
      case OpKind::Input:
        // Nothing to propagate: barNet at the input nodes is itself the result, and callers apply
        // the input scale to it.
        break;
      case OpKind::Clear:
        // Going backward, whatever net held before the clear has no effect on the result, so its
        // adjoint becomes zero.
        for (int k = 0; k < op.dstPEs; ++k) barNet[op.dst + k] = 0.0;
        if (second) std::fill(dBarNet + At(op.dst) * z, dBarNet + At(op.dst + op.dstPEs) * z, 0.0);
        break;
      case OpKind::Full: {
        const double* w = p.weights.data() + op.weights;
        const int K = std::min(op.cols, op.srcPEs);
        const int R = std::min(op.rows, op.dstPEs);
        for (int r = 0; r < R; ++r) {
          const double b = barNet[op.dst + r];
          const double* db = second ? dBarNet + At(op.dst + r) * z : nullptr;
          // Done before the zero test below, because a weight of 0 still has the gradient b times
          // its source value.
          if (gW != nullptr)
            for (int k = 0; k < K; ++k) gW[op.weights + r * op.cols + k] += b * sourceValue(op, k);
          for (int k = 0; k < K; ++k) {
            const double wk = w[r * op.cols + k];
            if (wk == 0.0) continue;
            // Adds up, because one source node may feed several rows and several ops.
            barAct[op.src + k] += wk * b;
            if (second) {
              double* out = dBarAct + At(op.src + k) * z;
              for (int q = 0; q < nz; ++q) out[q] += wk * db[q];
            }
          }
        }
        break;
      }
      case OpKind::Corresponding: {
        const double* w = p.weights.data() + op.weights;
        const int m = op.rows > 0 ? std::min({op.cols, op.dstPEs, op.srcPEs}) : 0;
        // Covers the elements past the source as well. There the weight was added alone, so its
        // derivative is 1 and its gradient is just the adjoint of net.
        if (gW != nullptr && op.rows > 0)
          for (int k = 0; k < std::min(op.cols, op.dstPEs); ++k)
            gW[op.weights + k] += barNet[op.dst + k] * (k < op.srcPEs ? sourceValue(op, k) : 1.0);
        for (int k = 0; k < m; ++k) {
          barAct[op.src + k] += w[k] * barNet[op.dst + k];
          if (second) {
            const double* db = dBarNet + At(op.dst + k) * z;
            double* out = dBarAct + At(op.src + k) * z;
            for (int q = 0; q < nz; ++q) out[q] += w[k] * db[q];
          }
        }
        break;
      }
      case OpKind::Activate: {
        const CQeLayer* layer = p.leaves[At(op.leaf)].layer;
        for (int k = 0; k < op.dstPEs; ++k) {
          const int node = op.dst + k;
          const double a = barAct[node];
          const double g = layer->transfer_function_d(net[node], act[node]);
          barNet[node] += g * a;
          // Cleared because ops earlier in the list read the value from before this activation.
          // For a state node, what gathers from here on is the adjoint of x rather than of the
          // next state.
          barAct[node] = 0.0;
          if (second) {
            const double h = layer->transfer_function_dd(net[node], act[node], g);
            const double ha = h * a;
            const double* dn = dNet + At(node) * z;
            double* dbn = dBarNet + At(node) * z;
            double* dba = dBarAct + At(node) * z;
            for (int q = 0; q < nz; ++q) {
              // Product rule on barNet = g * a: the slope changes with net (h * a * dn) and the
              // adjoint changes too (g * dba). With g = 0.5, a = 2, h = -0.25, dn = 1 and dba = 0
              // this adds -0.5.
              dbn[q] += ha * dn[q] + g * dba[q];
              dba[q] = 0.0;
            }
          }
        }
        break;
      }
    }
  }
}

}  // namespace

// ---- Construction -------------------------------------------------------------

CQeStateSpace::CQeStateSpace(CQeNN& net) : m_program(std::make_unique<Program>()) {
  Program& p = *m_program;
  QeStateSpaceCompiler dyn(p.dyn);
  dyn.Run(net);
  p.nu = p.dyn.nu;
  p.ny = p.dyn.ny;
  p.period = net.GetPeriod();
  // States are numbered leaf by leaf and element by element: state leaves of 2 and 3 elements give
  // states 0 to 1 and 2 to 4. This order fixes the layout of x, of the Jacobians and of
  // StateNames.
  for (std::size_t l = 0; l < p.dyn.leaves.size(); ++l) {
    if (!p.dyn.stateLeaf[l]) continue;
    const Leaf& leaf = p.dyn.leaves[l];
    for (int k = 0; k < leaf.pes; ++k) {
      p.stateNode.push_back(leaf.node + k);
      p.stateLeafOf.push_back(static_cast<int>(l));
      p.statePE.push_back(k);
      p.names.push_back(PathName(leaf.path, k));
    }
  }
  p.nx = static_cast<int>(p.stateNode.size());
  p.stateOfNode.assign(At(p.dyn.nodes), -1);
  // The inverse of stateNode; nodes that hold no state keep -1. RunAdjoints uses it to find a
  // state's original value in x.
  for (int i = 0; i < p.nx; ++i) p.stateOfNode[At(p.stateNode[At(i)])] = i;
  // -1 means that no static node matches the state, in which case StaticGuess starts it from 0.
  p.guessNode.assign(At(p.nx), -1);

  // The static counterpart, for the first guess and for comparison.
  CQeNN* s = net.GetStaticNN();
  // With no separate static network the model is complete here, and each guessNode entry stays -1.
  if (s == nullptr || s == &net) return;
  QeStateSpaceCompiler stat(p.stat);
  stat.Run(*s);
  p.hasStatic = true;
  for (int i = 0; i < p.nx; ++i) {
    // Follows the state leaf's path through both networks in step. Where nesting or layer counts
    // differ, the walk stops and the lookup below uses the static layer reached so far.
    const std::vector<int>& path = p.dyn.leaves[At(p.stateLeafOf[At(i)])].path;
    CQeBaseLayer* d = &net;
    CQeBaseLayer* t = s;
    for (int index : path) {
      auto* dn = dynamic_cast<CQeNN*>(d);
      auto* tn = dynamic_cast<CQeNN*>(t);
      if (dn == nullptr || tn == nullptr || dn->GetNumLayers() != tn->GetNumLayers()) break;
      d = dn->GetLayer(index);
      t = tn->GetLayer(index);
    }
    const int leaf = stat.SourceLeaf(t);
    if (leaf < 0) continue;
    const Leaf& sl = p.stat.leaves[At(leaf)];
    const int pe = p.statePE[At(i)];
    // The static leaf may be smaller than the dynamic one, and elements beyond its end go without
    // a guess.
    if (pe < sl.pes) p.guessNode[At(i)] = sl.node + pe;
  }
}

CQeStateSpace::~CQeStateSpace() = default;
// Workspaces are matched to a model by its address, so one made for the source object is not
// accepted by the object moved to. The source is left without a program and can only be destroyed
// or assigned to.
CQeStateSpace::CQeStateSpace(CQeStateSpace&&) noexcept = default;
CQeStateSpace& CQeStateSpace::operator=(CQeStateSpace&&) noexcept = default;

int CQeStateSpace::NumStates() const {
  return m_program->nx;
}
int CQeStateSpace::NumInputs() const {
  return m_program->nu;
}
int CQeStateSpace::NumOutputs() const {
  return m_program->ny;
}
int CQeStateSpace::Period() const {
  return m_program->period;
}
const std::vector<std::string>& CQeStateSpace::StateNames() const {
  return m_program->names;
}

void CQeStateSpace::CheckWorkspace(const CQeStateSpaceWorkspace& ws) const {
  // The passes index the workspace buffers with this model's node and state counts and do no
  // bounds checks of their own, so this test comes first.
  Require(ws.m_model == this, "the workspace belongs to another model");
}

// ---- State of a network ---------------------------------------------------------

namespace {

QeMathLA::vector<double>& StateActivations(CQeNN& net, const std::vector<int>& path, int pes) {
  // Walks from the network down the recorded path. The structure may have changed since the model
  // was built, or net may be another network, so each level is checked.
  CQeBaseLayer* layer = &net;
  for (int index : path) {
    auto* nested = dynamic_cast<CQeNN*>(layer);
    if (nested == nullptr || index >= nested->GetNumLayers())
      throw CQeControlError("the network's structure differs from the model's");
    layer = nested->GetLayer(index);
  }
  auto* leaf = dynamic_cast<CQeLayer*>(layer);
  // Both the element count and the size of the activation vector must match, since callers index
  // the vector by the element number recorded in the model.
  if (leaf == nullptr || leaf->GetNumPEs() != pes || leaf->GetSource(0).size != pes)
    throw CQeControlError("the network's structure differs from the model's");
  return leaf->GetSource(0);
}

}  // namespace

void CQeStateSpace::ReadState(CQeNN& net, std::span<double> x) const {
  const Program& p = *m_program;
  RequireSize(x.size(), p.nx, "the state");
  for (int i = 0; i < p.nx; ++i) {
    const Leaf& leaf = p.dyn.leaves[At(p.stateLeafOf[At(i)])];
    // The leaf is looked up again for each element, which also repeats the structure check; a
    // mismatch part way leaves x partly filled.
    x[At(i)] = StateActivations(net, leaf.path, leaf.pes)[p.statePE[At(i)]];
  }
}

std::vector<double> CQeStateSpace::ReadState(CQeNN& net) const {
  std::vector<double> x(At(m_program->nx));
  ReadState(net, x);
  return x;
}

void CQeStateSpace::WriteState(CQeNN& net, std::span<const double> x) const {
  const Program& p = *m_program;
  RequireSize(x.size(), p.nx, "the state");
  // Every target is checked before the first write, so a mismatch changes nothing.
  for (int i = 0; i < p.nx; ++i) {
    const Leaf& leaf = p.dyn.leaves[At(p.stateLeafOf[At(i)])];
    StateActivations(net, leaf.path, leaf.pes);
  }
  for (int i = 0; i < p.nx; ++i) {
    const Leaf& leaf = p.dyn.leaves[At(p.stateLeafOf[At(i)])];
    StateActivations(net, leaf.path, leaf.pes)[p.statePE[At(i)]] = x[At(i)];
  }
}

// ---- Evaluation and derivatives --------------------------------------------------

namespace {

void LoadState(const CQeStateSpace::Program& p, const double* x, double* act) {
  // Must run before RunPrimal on the same buffer, as that pass replaces these values with the next
  // state.
  for (int i = 0; i < p.nx; ++i) act[p.stateNode[At(i)]] = x[i];
}

void StoreOutputs(const CQeStateSpace::Program& p, const double* act, std::span<double> xNext,
                  std::span<double> y) {
  // An empty span means the caller does not want that result. After the pass the state nodes hold
  // x(t+1).
  if (!xNext.empty())
    for (int i = 0; i < p.nx; ++i) xNext[At(i)] = act[p.stateNode[At(i)]];
  if (!y.empty()) OutputOf(p.dyn, act, y.data());
}

}  // namespace

void CQeStateSpace::Step(CQeStateSpaceWorkspace& ws, std::span<const double> x,
                         std::span<const double> u, std::span<double> xNext,
                         std::span<double> y) const {
  CheckWorkspace(ws);
  const Program& p = *m_program;
  RequirePoint(x, u, p.nx, p.nu);
  RequireSize(xNext.size(), p.nx, "the next state");
  RequireSize(y.size(), p.ny, "the output");
  // x is copied into the workspace before anything is written out, so xNext may use the same
  // storage as x.
  LoadState(p, x.data(), ws.m_act.data());
  RunPrimal(p.dyn, u.data(), ws.m_net.data(), ws.m_act.data());
  StoreOutputs(p, ws.m_act.data(), xNext, y);
}

void CQeStateSpace::Jacobians(CQeStateSpaceWorkspace& ws, std::span<const double> x,
                              std::span<const double> u, std::span<double> A, std::span<double> B,
                              std::span<double> C, std::span<double> D, std::span<double> xNext,
                              std::span<double> y) const {
  CheckWorkspace(ws);
  const Program& p = *m_program;
  RequirePoint(x, u, p.nx, p.nu);
  RequireSize(A.size(), long{p.nx} * p.nx, "A");
  RequireSize(B.size(), long{p.nx} * p.nu, "B");
  RequireSize(C.size(), long{p.ny} * p.nx, "C");
  RequireSize(D.size(), long{p.ny} * p.nu, "D");
  // The next state and the output are optional here, but when given they must have the full size.
  if (!xNext.empty()) RequireSize(xNext.size(), p.nx, "the next state");
  if (!y.empty()) RequireSize(y.size(), p.ny, "the output");
  LoadState(p, x.data(), ws.m_act.data());
  RunPrimal(p.dyn, u.data(), ws.m_net.data(), ws.m_act.data());
  RunTangents(p.dyn, p, ws.m_net.data(), ws.m_act.data(), ws.m_dNet.data(), ws.m_dAct.data());
  const int nz = p.nx + p.nu;
  for (int i = 0; i < p.nx; ++i) {
    // The first nx entries of a state node's tangent row form a row of A, the remaining nu a row
    // of B.
    const double* row = ws.m_dAct.data() + At(p.stateNode[At(i)]) * At(nz);
    for (int j = 0; j < p.nx; ++j) A[At(i * p.nx + j)] = row[j];
    for (int j = 0; j < p.nu; ++j) B[At(i * p.nu + j)] = row[p.nx + j];
  }
  for (int k = 0; k < p.ny; ++k) {
    // The tangents stop at the output nodes, before output scaling, so C and D get the factor
    // here. The output bias has no derivative.
    const double s = p.OutScale(k);
    const double* row = ws.m_dAct.data() + At(p.dyn.outNode + k) * At(nz);
    for (int j = 0; j < p.nx; ++j) C[At(k * p.nx + j)] = row[j] * s;
    for (int j = 0; j < p.nu; ++j) D[At(k * p.nu + j)] = row[p.nx + j] * s;
  }
  StoreOutputs(p, ws.m_act.data(), xNext, y);
}

namespace {

void SeedAdjoints(const CQeStateSpace::Program& p, std::span<const double> lambda,
                  std::span<const double> mu, double* barNet, double* barAct) {
  std::fill(barNet, barNet + p.dyn.nodes, 0.0);
  std::fill(barAct, barAct + p.dyn.nodes, 0.0);
  // Both seeds add, since a node can be a state and an output at once; its adjoint then starts as
  // lambda plus the scaled mu.
  for (int i = 0; i < p.nx; ++i) barAct[p.stateNode[At(i)]] += lambda[At(i)];
  for (int k = 0; k < p.ny; ++k) barAct[p.dyn.outNode + k] += mu[At(k)] * p.OutScale(k);
}

}  // namespace

void CQeStateSpace::VectorJacobianProduct(CQeStateSpaceWorkspace& ws, std::span<const double> x,
                                          std::span<const double> u, std::span<const double> lambda,
                                          std::span<const double> mu, std::span<double> gx,
                                          std::span<double> gu) const {
  CheckWorkspace(ws);
  const Program& p = *m_program;
  RequirePoint(x, u, p.nx, p.nu);
  RequireSize(lambda.size(), p.nx, "lambda");
  RequireSize(mu.size(), p.ny, "mu");
  RequireSize(gx.size(), p.nx, "the state gradient");
  RequireSize(gu.size(), p.nu, "the input gradient");
  LoadState(p, x.data(), ws.m_act.data());
  RunPrimal(p.dyn, u.data(), ws.m_net.data(), ws.m_act.data());
  SeedAdjoints(p, lambda, mu, ws.m_barNet.data(), ws.m_barAct.data());
  RunAdjoints(p.dyn, p, ws.m_net.data(), ws.m_act.data(), ws.m_barNet.data(), ws.m_barAct.data(),
              nullptr, nullptr, nullptr);
  // One backward pass gives gx = A'lambda + C'mu and gu = B'lambda + D'mu without forming the
  // matrices.
  for (int i = 0; i < p.nx; ++i) gx[At(i)] = ws.m_barAct[At(p.stateNode[At(i)])];
  for (int k = 0; k < p.nu; ++k) gu[At(k)] = ws.m_barNet[At(p.dyn.inNode + k)] * p.InScale(k);
}

void CQeStateSpace::Hessian(CQeStateSpaceWorkspace& ws, std::span<const double> x,
                            std::span<const double> u, std::span<const double> lambda,
                            std::span<const double> mu, std::span<double> H) const {
  CheckWorkspace(ws);
  const Program& p = *m_program;
  const int nz = p.nx + p.nu;
  RequirePoint(x, u, p.nx, p.nu);
  RequireSize(lambda.size(), p.nx, "lambda");
  RequireSize(mu.size(), p.ny, "mu");
  RequireSize(H.size(), long{nz} * nz, "the Hessian");
  LoadState(p, x.data(), ws.m_act.data());
  RunPrimal(p.dyn, u.data(), ws.m_net.data(), ws.m_act.data());
  RunTangents(p.dyn, p, ws.m_net.data(), ws.m_act.data(), ws.m_dNet.data(), ws.m_dAct.data());
  SeedAdjoints(p, lambda, mu, ws.m_barNet.data(), ws.m_barAct.data());
  // The seeds lambda and mu are constants, so their tangents start at zero. RunAdjoints only adds
  // to these buffers, and leftovers of an earlier call would end up in H.
  std::fill(ws.m_dBarNet.begin(), ws.m_dBarNet.end(), 0.0);
  std::fill(ws.m_dBarAct.begin(), ws.m_dBarAct.end(), 0.0);
  RunAdjoints(p.dyn, p, ws.m_net.data(), ws.m_act.data(), ws.m_barNet.data(), ws.m_barAct.data(),
              ws.m_dNet.data(), ws.m_dBarNet.data(), ws.m_dBarAct.data());
  const std::size_t z = At(nz);
  for (int i = 0; i < p.nx; ++i) {
    // H holds the second derivatives of lambda'f + mu'y by [x; u]. The row of a state is the
    // tangent of that state's adjoint.
    const double* row = ws.m_dBarAct.data() + At(p.stateNode[At(i)]) * z;
    std::copy(row, row + nz, H.data() + At(i) * z);
  }
  for (int k = 0; k < p.nu; ++k) {
    // The column side of the input scale is already in the tangent seeds; this supplies the row
    // side, so an input pair gets both its factors.
    const double s = p.InScale(k);
    const double* row = ws.m_dBarNet.data() + At(p.dyn.inNode + k) * z;
    double* out = H.data() + At(p.nx + k) * z;
    for (int q = 0; q < nz; ++q) out[q] = row[q] * s;
  }
}

// ---- Static counterpart and steady state --------------------------------------------

void CQeStateSpace::StaticGuess(CQeStateSpaceWorkspace& ws, std::span<const double> u,
                                std::span<double> x) const {
  CheckWorkspace(ws);
  const Program& p = *m_program;
  RequireSize(u.size(), p.nu, "the input");
  RequireSize(x.size(), p.nx, "the state");
  if (p.nx == 0) return;
  if (p.hasStatic) RunPrimal(p.stat, u.data(), ws.m_staticNet.data(), ws.m_staticAct.data());
  for (int i = 0; i < p.nx; ++i) {
    const int node = p.guessNode[At(i)];
    // States without a static counterpart start at 0, and so do those whose static value is not
    // finite, so the guess is finite in each element.
    const double v = p.hasStatic && node >= 0 ? ws.m_staticAct[At(node)] : 0.0;
    x[At(i)] = std::isfinite(v) ? v : 0.0;
  }
}

void CQeStateSpace::StaticOutput(CQeStateSpaceWorkspace& ws, std::span<const double> u,
                                 std::span<double> y) const {
  CheckWorkspace(ws);
  const Program& p = *m_program;
  RequireSize(u.size(), p.nu, "the input");
  RequireSize(y.size(), p.ny, "the output");
  if (!p.hasStatic) {
    // The network is its own static counterpart.
    LoadState(p, ws.m_x.data(), ws.m_act.data());
    RunPrimal(p.dyn, u.data(), ws.m_net.data(), ws.m_act.data());
    OutputOf(p.dyn, ws.m_act.data(), y.data());
    return;
  }
  RunPrimal(p.stat, u.data(), ws.m_staticNet.data(), ws.m_staticAct.data());
  // OutputOf writes as many values as the static program has outputs, so a different count has to
  // be caught before it runs.
  RequireSize(y.size(), p.stat.ny, "the static counterpart's output");
  OutputOf(p.stat, ws.m_staticAct.data(), y.data());
}

namespace {

// Newton's method on G(x) = s f(x, u) + (1 - s) anchor - x, whose Jacobian is
// s A - I, with a backtracking line search on |G| so that a step that
// overshoots is shortened, not taken. s = 1 is the steady state itself.
// Returns whether |G| reached 1e-13 (or 1e-12 where rounding stops the line
// search) relative to max(1, |x|).
bool Newton(const CQeStateSpace& model, const CQeStateSpace::Program& p, CQeStateSpaceWorkspace& ws,
            std::vector<double>& wsA, std::vector<double>& wsB, std::vector<double>& wsC,
            std::vector<double>& wsD, std::vector<double>& lu, std::vector<int>& pivot,
            std::span<const double> u, std::span<double> x, double s, const double* anchor,
            double* g, double* trial, double* gtrial, double* step, std::vector<double>& net,
            std::vector<double>& act) {
  const int n = p.nx;
  // Evaluates G at a point and returns its Euclidean norm. It overwrites the shared net and act
  // buffers, while the residual itself goes to r.
  auto residual = [&](const double* at, double* r) {
    LoadState(p, at, act.data());
    RunPrimal(p.dyn, u.data(), net.data(), act.data());
    double norm = 0.0;
    for (int i = 0; i < n; ++i) {
      const double fx = act[At(p.stateNode[At(i)])];
      // At s = 1 the value of f is used as it is, and the anchor plays no part.
      r[i] = (s == 1.0 ? fx : s * fx + (1.0 - s) * anchor[i]) - at[i];
      norm += r[i] * r[i];
    }
    // An overflow or NaN becomes INFINITY, which the line search below rejects like any step that
    // is too long.
    return std::isfinite(norm) ? std::sqrt(norm) : INFINITY;
  };
  double norm = residual(x.data(), g);
  constexpr int kMaxIterations = 100;
  for (int it = 0; it <= kMaxIterations && std::isfinite(norm); ++it) {
    const double scale = std::max(1.0, MaxAbs(x.data(), n));
    if (MaxAbs(g, n) <= 1e-13 * scale) return true;
    // Placed after the convergence test, so the result of the last allowed step is still judged
    // before giving up.
    if (it == kMaxIterations) break;
    model.Jacobians(ws, x, u, wsA, wsB, wsC, wsD);
    // The matrix is I - s A, the negative of the Jacobian of G, so the Newton step solves it with
    // +G and needs no sign change. For f = 0.5 x + 1 at x = 0: G = 1, the matrix is 0.5, the step
    // is 2, and x = 2 is the fixed point.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) lu[At(i * n + j)] = (i == j ? 1.0 : 0.0) - s * wsA[At(i * n + j)];
    if (!Factor(lu.data(), n, pivot.data())) return false;
    std::copy(g, g + n, step);
    Solve(lu.data(), n, pivot.data(), step, 1);
    double alpha = 1.0;
    bool accepted = false;
    for (int k = 0; k < 50 && !accepted; ++k, alpha *= 0.5) {
      for (int i = 0; i < n; ++i) trial[i] = x[At(i)] + alpha * step[i];
      const double tnorm = residual(trial, gtrial);
      // Asks for a decrease in proportion to the step length: the full step must bring the norm to
      // 0.9999 of its old value or less.
      if (tnorm <= (1.0 - 1e-4 * alpha) * norm) {
        std::copy(trial, trial + n, x.begin());
        std::copy(gtrial, gtrial + n, g);
        norm = tnorm;
        accepted = true;
      }
    }
    // No step length helped, so x and g are unchanged; near the rounding limit that still counts
    // as converged, under the looser bound. On failure x keeps the last accepted iterate, and the
    // caller has to reset it.
    if (!accepted) return MaxAbs(g, n) <= 1e-12 * scale;
  }
  return false;
}

}  // namespace

void CQeStateSpace::SteadyState(CQeStateSpaceWorkspace& ws, std::span<const double> u,
                                std::span<double> x) const {
  CheckWorkspace(ws);
  const Program& p = *m_program;
  RequireSize(u.size(), p.nu, "the input");
  RequireSize(x.size(), p.nx, "the state");
  const int n = p.nx;
  if (n == 0) return;
  for (double v : u)
    if (!std::isfinite(v)) throw CQeControlError("no steady state: the input is not finite");
  // The guess is kept apart because Newton changes x even when it fails, and both later attempts
  // start again from it.
  double* anchor = ws.m_anchor.data();
  StaticGuess(ws, u, x);
  std::copy(x.begin(), x.end(), anchor);
  auto newton = [&](double s) {
    // The iteration uses these buffers, m_anchor and m_best as scratch, so x must not be one of
    // them. m_x is not among them, which is why Gain can pass it.
    return Newton(*this, p, ws, ws.m_A, ws.m_B, ws.m_C, ws.m_D, ws.m_lu, ws.m_pivot, u, x, s,
                  anchor, ws.m_f.data(), ws.m_xTrial.data(), ws.m_fTrial.data(), ws.m_rhs.data(),
                  ws.m_net, ws.m_act);
  };
  // 1. Newton from the static counterpart's guess: enough wherever that
  // guess is close, in one step for a linear network.
  if (newton(1.0)) return;
  // 2. A simulation from the guess: a stable steady state attracts it, and
  // Newton finishes from where it arrives.
  std::copy(anchor, anchor + n, x.begin());
  // Each pass is one time step with u held constant; x takes the next state in place.
  for (int t = 0; t < 2000; ++t) {
    LoadState(p, x.data(), ws.m_act.data());
    RunPrimal(p.dyn, u.data(), ws.m_net.data(), ws.m_act.data());
    bool finite = true;
    for (int i = 0; i < n; ++i) {
      x[At(i)] = ws.m_act[At(p.stateNode[At(i)])];
      finite = finite && std::isfinite(x[At(i)]);
    }
    if (!finite) break;
  }
  // Runs after a break as well: an infinite state is stopped here, and a NaN makes Newton's first
  // residual norm infinite, so it returns false.
  if (MaxAbs(x.data(), n) < INFINITY && newton(1.0)) return;
  // 3. Continuation from the guess: s f(x) + (1 - s) guess = x, solved for s
  // growing from 0 (where the guess is the answer) to 1, each solution the
  // start of the next, the increment halved where Newton fails.
  std::copy(anchor, anchor + n, x.begin());
  std::copy(anchor, anchor + n, ws.m_best.begin());
  double s = 0.0, ds = 1.0 / 16.0;
  // Gives up once the increment falls below 1/4096. If each solve succeeds, s goes 0.0625, 0.1875,
  // 0.4375, 0.6875, 0.9375, 1.
  while (s < 1.0 && ds >= 1.0 / 4096.0) {
    // The cap makes the final value exactly 1.0, which both the comparison after the loop and the
    // s == 1.0 case in Newton depend on.
    const double next = std::min(1.0, s + ds);
    if (newton(next)) {
      s = next;
      std::copy(x.begin(), x.end(), ws.m_best.begin());
      ds = std::min(ds * 2.0, 0.25);
    } else {
      // Goes back to the last solved point, since the failed attempt has moved x.
      std::copy(ws.m_best.begin(), ws.m_best.end(), x.begin());
      ds *= 0.5;
    }
  }
  if (s == 1.0) return;
  throw CQeControlError(
      "no steady state found for this input (Newton's method, a simulation and a continuation "
      "from the static counterpart's state did not converge)");
}

void CQeStateSpace::SteadyOutput(CQeStateSpaceWorkspace& ws, std::span<const double> u,
                                 std::span<double> x, std::span<double> y) const {
  SteadyState(ws, u, x);
  RequireSize(y.size(), m_program->ny, "the output");
  // One more step from the steady state yields y. The next state it produces equals x up to the
  // tolerance and goes to scratch.
  Step(ws, x, u, std::span<double>(ws.m_xTrial.data(), ws.m_xTrial.size()), y);
}

void CQeStateSpace::Gain(CQeStateSpaceWorkspace& ws, std::span<const double> u,
                         std::span<double> G) const {
  CheckWorkspace(ws);
  const Program& p = *m_program;
  const int nx = p.nx, nu = p.nu, ny = p.ny;
  RequireSize(G.size(), long{ny} * nu, "the gain");
  // The steady state is kept in the workspace, so a call to Gain overwrites m_x.
  std::span<double> x(ws.m_x.data(), ws.m_x.size());
  SteadyState(ws, u, x);
  Jacobians(ws, x, u, ws.m_A, ws.m_B, ws.m_C, ws.m_D);
  // Z = (I - A)^-1 B, then G = C Z + D.
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < nx; ++j)
      ws.m_lu[At(i * nx + j)] = (i == j ? 1.0 : 0.0) - ws.m_A[At(i * nx + j)];
  // With no states there is nothing to solve, and the gain is D alone.
  if (nx > 0 && !Factor(ws.m_lu.data(), nx, ws.m_pivot.data()))
    throw CQeControlError("no steady-state gain: I - A is singular at the steady state");
  // Copied only now because SteadyState used m_rhs for its Newton steps. Solve then replaces B
  // with Z in place.
  std::copy(ws.m_B.begin(), ws.m_B.end(), ws.m_rhs.begin());
  if (nx > 0) Solve(ws.m_lu.data(), nx, ws.m_pivot.data(), ws.m_rhs.data(), nu);
  for (int k = 0; k < ny; ++k)
    for (int j = 0; j < nu; ++j) {
      // For A = 0.5, B = 1, C = 2, D = 0: Z = 1 / 0.5 = 2 and the gain is 2 * 2 + 0 = 4.
      double acc = ws.m_D[At(k * nu + j)];
      for (int i = 0; i < nx; ++i) acc += ws.m_C[At(k * nx + i)] * ws.m_rhs[At(i * nu + j)];
      G[At(k * nu + j)] = acc;
    }
}

CQeLinearization CQeStateSpace::Linearize(CQeStateSpaceWorkspace& ws,
                                          std::span<const double> u0) const {
  // Kept in a local vector, not in the workspace, because the overload called next reuses the
  // workspace buffers.
  std::vector<double> x0(At(m_program->nx));
  SteadyState(ws, u0, x0);
  return Linearize(ws, x0, u0);
}

CQeLinearization CQeStateSpace::Linearize(CQeStateSpaceWorkspace& ws, std::span<const double> x0,
                                          std::span<const double> u0) const {
  const Program& p = *m_program;
  CQeLinearization lin;
  lin.nx = p.nx;
  lin.nu = p.nu;
  lin.ny = p.ny;
  lin.A.resize(At(p.nx * p.nx));
  lin.B.resize(At(p.nx * p.nu));
  lin.C.resize(At(p.ny * p.nx));
  lin.D.resize(At(p.ny * p.nu));
  lin.x0.assign(x0.begin(), x0.end());
  lin.u0.assign(u0.begin(), u0.end());
  lin.y0.resize(At(p.ny));
  // x0 need not be a steady state. The next state is computed but not stored in the result, so any
  // drift f(x0, u0) - x0 is not recorded there.
  std::vector<double> xNext(At(p.nx));
  Jacobians(ws, x0, u0, lin.A, lin.B, lin.C, lin.D, xNext, lin.y0);
  lin.period = p.period;
  lin.stateNames = p.names;
  return lin;
}

void CQeStateSpace::Predict(CQeStateSpaceWorkspace& ws, std::span<const double> x0,
                            std::span<const double> U, int N, std::span<double> Y,
                            std::span<double> dYdU, std::span<double> dYdx0, std::span<double> As,
                            std::span<double> Bs, std::span<double> Cs,
                            std::span<double> Ds) const {
  CheckWorkspace(ws);
  const Program& p = *m_program;
  const int nx = p.nx, nu = p.nu, ny = p.ny;
  Require(N >= 0, "the horizon is negative");
  RequireSize(x0.size(), nx, "the initial state");
  RequireSize(U.size(), long{N} * nu, "the input sequence");
  RequireSize(Y.size(), long{N} * ny, "the output sequence");
  const bool wantU = !dYdU.empty(), wantX = !dYdx0.empty();
  if (wantU) RequireSize(dYdU.size(), long{N} * ny * N * nu, "dY/dU");
  if (wantX) RequireSize(dYdx0.size(), long{N} * ny * nx, "dY/dx0");
  // Asking for one of the four sequences means supplying all four in full size, because the loop
  // copies them together.
  const bool wantLin = !As.empty() || !Bs.empty() || !Cs.empty() || !Ds.empty();
  if (wantLin) {
    RequireSize(As.size(), long{N} * nx * nx, "the A sequence");
    RequireSize(Bs.size(), long{N} * nx * nu, "the B sequence");
    RequireSize(Cs.size(), long{N} * ny * nx, "the C sequence");
    RequireSize(Ds.size(), long{N} * ny * nu, "the D sequence");
  }
  const bool sens = wantU || wantX;
  // The sensitivity buffers grow with the horizon, so they are reserved per call and only when
  // needed.
  if (sens) ws.ReserveHorizon(N);
  const long cols = nx + long{N} * nu;  // columns of the state sensitivity: [x0, u(0), u(1), ...]
  const long rowU = long{N} * nu;
  std::copy(x0.begin(), x0.end(), ws.m_x.begin());
  if (sens) {
    // x(0) depends on x0 through the identity and on no input yet.
    for (int i = 0; i < nx; ++i)
      for (int j = 0; j < nx; ++j) ws.m_sens[At(i * cols + j)] = i == j ? 1.0 : 0.0;
  }
  // Entries for inputs later than the output are never written in the loop, so this fill supplies
  // their zeros.
  if (wantU) std::fill(dYdU.begin(), dYdU.end(), 0.0);
  std::span<double> x(ws.m_x.data(), ws.m_x.size());
  std::span<double> xNext(ws.m_xTrial.data(), ws.m_xTrial.size());
  for (int t = 0; t < N; ++t) {
    std::span<const double> u = U.subspan(At(t * nu), At(nu));
    std::span<double> y = Y.subspan(At(t * ny), At(ny));
    // With plain outputs wanted, the cheaper Step is enough and no tangents are run.
    if (!sens && !wantLin) {
      Step(ws, x, u, xNext, y);
      std::copy(xNext.begin(), xNext.end(), x.begin());
      continue;
    }
    Jacobians(ws, x, u, ws.m_A, ws.m_B, ws.m_C, ws.m_D, xNext, y);
    if (wantLin) {
      std::copy(ws.m_A.begin(), ws.m_A.end(), As.begin() + long{t} * nx * nx);
      std::copy(ws.m_B.begin(), ws.m_B.end(), Bs.begin() + long{t} * nx * nu);
      std::copy(ws.m_C.begin(), ws.m_C.end(), Cs.begin() + long{t} * ny * nx);
      std::copy(ws.m_D.begin(), ws.m_D.end(), Ds.begin() + long{t} * ny * nu);
    }
    if (sens) {
      // Columns in use at step t: x0 and u(0..t-1).
      const long used = nx + long{t} * nu;
      // Fetched anew at each step, since the swap below exchanges the two buffers.
      const double* S = ws.m_sens.data();
      for (int k = 0; k < ny; ++k) {
        const long row = long{t} * ny + k;
        for (long c = 0; c < used; ++c) {
          double acc = 0.0;
          // Chain rule: C times the state's sensitivity gives the output's sensitivity to x0 and
          // to earlier inputs. The current input acts only through D, written after this loop.
          for (int i = 0; i < nx; ++i) acc += ws.m_C[At(k * nx + i)] * S[i * cols + c];
          if (c < nx) {
            if (wantX) dYdx0[At(row * nx + c)] = acc;
          } else if (wantU) {
            dYdU[At(row * rowU + (c - nx))] = acc;
          }
        }
        if (wantU)
          for (int j = 0; j < nu; ++j)
            dYdU[At(row * rowU + long{t} * nu + j)] = ws.m_D[At(k * nu + j)];
      }
      // After the last output no later step needs the sensitivity, so the update is left out.
      if (t + 1 < N) {
        double* Sn = ws.m_sensNext.data();
        for (int i = 0; i < nx; ++i) {
          for (long c = 0; c < used; ++c) {
            double acc = 0.0;
            for (int q = 0; q < nx; ++q) acc += ws.m_A[At(i * nx + q)] * S[q * cols + c];
            Sn[i * cols + c] = acc;
          }
          // The new column block is B, the effect of u(t) on x(t+1), next to A times the old
          // columns. With A = 0.5, B = 1, C = 1 and D = 0, the effect of u(0) on y is 0, 1, 0.5
          // for t = 0, 1, 2.
          for (int j = 0; j < nu; ++j) Sn[i * cols + used + j] = ws.m_B[At(i * nu + j)];
        }
        // The columns behind those just written may hold old numbers; they are not read before the
        // step that fills them.
        std::swap(ws.m_sens, ws.m_sensNext);
      }
    }
    std::copy(xNext.begin(), xNext.end(), x.begin());
  }
}

CQeOperatingPoint CQeStateSpace::OperatingPointSearch(CQeStateSpaceWorkspace& ws,
                                                      const CQeOperatingPointRequest& rq) const {
  CheckWorkspace(ws);
  const Program& p = *m_program;
  const int nu = p.nu, ny = p.ny, nx = p.nx;
  RequireSize(rq.u.size(), nu, "the inputs");
  if (!rq.free.empty()) RequireSize(rq.free.size(), nu, "the free-input flags");
  if (!rq.lower.empty()) RequireSize(rq.lower.size(), nu, "the lower bounds");
  if (!rq.upper.empty()) RequireSize(rq.upper.size(), nu, "the upper bounds");
  RequireSize(rq.targetValues.size(), static_cast<long>(rq.targetOutputs.size()),
              "the target values");
  // Without flags no input is free, and the search only evaluates the steady state at the given
  // inputs.
  std::vector<int> freeIdx;
  for (int j = 0; j < nu; ++j)
    if (!rq.free.empty() && rq.free[At(j)]) freeIdx.push_back(j);
  for (int k : rq.targetOutputs)
    Require(k >= 0 && k < ny, "a target names an output the network does not have");
  const int nf = static_cast<int>(freeIdx.size());
  const int nt = static_cast<int>(rq.targetOutputs.size());
  // A missing bound vector means no bound on that side.
  auto lo = [&](int j) { return rq.lower.empty() ? -INFINITY : rq.lower[At(j)]; };
  auto hi = [&](int j) { return rq.upper.empty() ? INFINITY : rq.upper[At(j)]; };
  for (int j : freeIdx) Require(lo(j) <= hi(j), "a lower bound lies above its upper bound");

  CQeOperatingPoint out;
  out.u = rq.u;
  // Only free inputs are pulled into their bounds; fixed ones are used as given, even outside
  // them.
  for (int j : freeIdx) out.u[At(j)] = std::clamp(out.u[At(j)], lo(j), hi(j));
  out.x.assign(At(nx), 0.0);
  out.y.assign(At(ny), 0.0);
  std::vector<double> G(At(ny * nu)), r(At(nt));
  auto evaluate = [&](const std::vector<double>& u, std::vector<double>& x, std::vector<double>& y,
                      std::vector<double>& res) {
    // Throws when the inputs have no steady state. For the starting inputs that error reaches the
    // caller.
    SteadyOutput(ws, u, x, y);
    double s = 0.0;
    for (int t = 0; t < nt; ++t) {
      res[At(t)] = y[At(rq.targetOutputs[At(t)])] - rq.targetValues[At(t)];
      s += res[At(t)] * res[At(t)];
    }
    return s;
  };
  double cost = evaluate(out.u, out.x, out.y, r);
  double targetScale = 1.0;
  for (double v : rq.targetValues) targetScale = std::max(targetScale, std::fabs(v));
  // The tolerance is relative to the largest target but not below 1e-10: targets of 200 and 3 give
  // 2e-8.
  const double tol = 1e-10 * targetScale;
  std::vector<double> J(At(nt * nf)), M(At(nf * nf)), g(At(nf)), trialU, trialX(At(nx)),
      trialY(At(ny)), trialR(At(nt));
  std::vector<int> piv(At(nf));
  // Levenberg-Marquardt projected onto the bounds; damping 0 first, so a
  // square, regular system takes plain Newton steps.
  double damping = 0.0;
  int it = 0;
  for (; it < 200 && nf > 0 && nt > 0; ++it) {
    if (MaxAbs(r.data(), nt) <= tol) break;
    Gain(ws, out.u, G);
    for (int t = 0; t < nt; ++t)
      for (int f = 0; f < nf; ++f)
        J[At(t * nf + f)] = G[At(rq.targetOutputs[At(t)] * nu + freeIdx[At(f)])];
    bool improved = false;
    for (int attempt = 0; attempt < 30 && !improved; ++attempt) {
      // Both M and g are built again for each attempt, because Factor and Solve overwrite them.
      // For J = 2 and r = 1, M = 4 and g = -2, so the undamped step is -0.5, the Newton step.
      for (int a = 0; a < nf; ++a) {
        double ga = 0.0;
        for (int t = 0; t < nt; ++t) ga += J[At(t * nf + a)] * r[At(t)];
        g[At(a)] = -ga;
        for (int b = 0; b < nf; ++b) {
          double m = 0.0;
          for (int t = 0; t < nt; ++t) m += J[At(t * nf + a)] * J[At(t * nf + b)];
          M[At(a * nf + b)] = m;
        }
      }
      for (int a = 0; a < nf; ++a) M[At(a * nf + a)] *= 1.0 + damping;
      // A free input that moves none of the targets has a zero diagonal, which the factor above
      // cannot lift; this small term does once damping is on.
      for (int a = 0; a < nf; ++a) M[At(a * nf + a)] += damping * 1e-12;
      if (!Factor(M.data(), nf, piv.data())) {
        // A singular system counts as a failed attempt: the damping starts at 1e-6 and grows
        // tenfold each time, shortening the step.
        damping = damping == 0.0 ? 1e-6 : damping * 10.0;
        continue;
      }
      Solve(M.data(), nf, piv.data(), g.data(), 1);
      trialU = out.u;
      for (int f = 0; f < nf; ++f) {
        const int j = freeIdx[At(f)];
        // Clamping keeps each trial within the bounds, even if the solved step points outside
        // them.
        trialU[At(j)] = std::clamp(out.u[At(j)] + g[At(f)], lo(j), hi(j));
      }
      double trialCost = INFINITY;
      try {
        trialCost = evaluate(trialU, trialX, trialY, trialR);
      } catch (const CQeControlError&) {
        trialCost = INFINITY;  // no steady state there: a shorter step
      }
      // Only a strict decrease is accepted, so out holds the best point so far, and a trial pinned
      // at its bounds does not count as progress.
      if (trialCost < cost) {
        const bool stalled = cost - trialCost <= 1e-15 * cost;
        out.u = trialU;
        out.x = trialX;
        out.y = trialY;
        r = trialR;
        cost = trialCost;
        // Small damping snaps back to 0, returning the search to undamped steps near the solution.
        damping = damping * 0.1 < 1e-9 ? 0.0 : damping * 0.1;
        improved = true;
        if (stalled) it = 200;
      } else {
        damping = damping == 0.0 ? 1e-6 : damping * 10.0;
      }
    }
    // 30 attempts without a decrease end the search at the best point found.
    if (!improved) break;
  }
  out.iterations = it;
  out.maxError = nt > 0 ? MaxAbs(r.data(), nt) : 0.0;
  // Only with as many free inputs as targets is a miss an error. Otherwise the closest point found
  // is returned, and maxError tells how far off it is.
  if (nf == nt && nt > 0 && out.maxError > tol)
    throw CQeControlError(
        "no operating point reaches the targets within the input bounds "
        "(largest target error " +
        std::to_string(out.maxError) + ")");
  return out;
}

// ---- Weights ---------------------------------------------------------------------

int CQeStateSpace::NumWeights() const {
  return static_cast<int>(m_program->dyn.weights.size());
}

void CQeStateSpace::GetWeights(std::span<double> w) const {
  const std::vector<double>& mine = m_program->dyn.weights;
  RequireSize(w.size(), static_cast<long>(mine.size()), "the weights");
  std::copy(mine.begin(), mine.end(), w.begin());
}

void CQeStateSpace::SetWeights(std::span<const double> w) {
  // Only the dynamic program changes. The static one keeps the weights it was compiled with, so
  // StaticGuess still starts from those when a static counterpart exists.
  std::vector<double>& mine = m_program->dyn.weights;
  RequireSize(w.size(), static_cast<long>(mine.size()), "the weights");
  std::copy(w.begin(), w.end(), mine.begin());
}

void CQeStateSpace::WriteWeights(CQeNN& net) const {
  const Compiled& d = m_program->dyn;
  // Every target is found and checked before the first write.
  std::vector<QeMathLA::matrix<double>*> targets;
  for (const Op& op : d.ops) {
    // Ops without a connection have no weights to write. The second loop skips by the same test,
    // which keeps targets and ops in step.
    if (op.conn < 0) continue;
    const ConnRef& ref = d.conns[At(op.conn)];
    CQeNN* holder = &net;
    for (int index : ref.netPath) {
      holder =
          index < holder->GetNumLayers() ? dynamic_cast<CQeNN*>(holder->GetLayer(index)) : nullptr;
      if (holder == nullptr)
        throw CQeControlError("the network's structure differs from the model's");
    }
    const int n = holder->GetNumLayers();
    CQeConnection* c = ref.i < n && ref.j < n ? holder->GetConnection(ref.i, ref.j) : nullptr;
    if (c == nullptr) throw CQeControlError("the network's structure differs from the model's");
    QeMathLA::matrix<double>& m = c->GetWeightMatrix(0);
    // A matrix without data counts as 0 by 0. The columns must match exactly, while extra rows are
    // allowed and left as they are.
    if ((m.data ? m.Cols() : 0) != op.cols || (m.data ? m.Rows() : 0) < op.rows)
      throw CQeControlError("the network's structure differs from the model's");
    targets.push_back(&m);
  }
  std::size_t t = 0;
  for (const Op& op : d.ops) {
    if (op.conn < 0) continue;
    QeMathLA::matrix<double>& m = *targets[t++];
    for (int r = 0; r < op.rows; ++r)
      for (int k = 0; k < op.cols; ++k) m(r, k) = d.weights[At(op.weights + r * op.cols + k)];
  }
}

void CQeStateSpace::WeightGradient(CQeStateSpaceWorkspace& ws, std::span<const double> x,
                                   std::span<const double> u, std::span<const double> lambda,
                                   std::span<const double> mu, std::span<double> gW) const {
  CheckWorkspace(ws);
  const Program& p = *m_program;
  RequirePoint(x, u, p.nx, p.nu);
  RequireSize(lambda.size(), p.nx, "lambda");
  RequireSize(mu.size(), p.ny, "mu");
  RequireSize(gW.size(), static_cast<long>(p.dyn.weights.size()), "the weight gradient");
  LoadState(p, x.data(), ws.m_act.data());
  RunPrimal(p.dyn, u.data(), ws.m_net.data(), ws.m_act.data());
  SeedAdjoints(p, lambda, mu, ws.m_barNet.data(), ws.m_barAct.data());
  // RunAdjoints adds into gW, so it starts from zero. Weights of a full connection outside the
  // overlap with its layers keep this zero.
  std::fill(gW.begin(), gW.end(), 0.0);
  // x is passed along because act at the state nodes now holds the next state, while the weights
  // were multiplied by the old one.
  RunAdjoints(p.dyn, p, ws.m_net.data(), ws.m_act.data(), ws.m_barNet.data(), ws.m_barAct.data(),
              nullptr, nullptr, nullptr, gW.data(), x.data());
}
