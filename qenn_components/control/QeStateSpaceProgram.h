// The compiled form of a network that CQeStateSpace evaluates: private to
// the library (not installed). A forward pass is a flat list of operations
// over numbered nodes, one node a PE of a leaf layer, in exactly the order
// the network runs its own pass.
#pragma once

#include <control/CQeStateSpace.h>

#include <qennrt/elements/CQeLayer.h>

#include <memory>
#include <string>
#include <vector>

namespace qecontrol {

enum class OpKind { Input, Clear, Full, Corresponding, Activate };

// One step of a compiled forward pass, in the network's own order.
struct Op {
  OpKind kind;
  int dst = 0;     // node of the first PE written (net input, or activation for Activate)
  int dstPEs = 0;  // PE count of the layer written
  int src = 0;     // node of the first activation read
  int srcPEs = 0;  // PE count of the layer read
  int rows = 0;    // weight matrix, logical shape
  int cols = 0;
  int weights = 0;          // offset of the row-major weights
  int leaf = 0;             // Activate: the leaf layer
  bool srcIsState = false;  // the source is read before it is computed: the state
  int conn = -1;            // Full, Corresponding: index into Compiled::conns
};

// Where a connection's weights live in the network: the path of the network
// that holds it (empty: the top network) and its (destination, source).
struct ConnRef {
  std::vector<int> netPath;
  int i = 0, j = 0;
};

// A layer that computes activations: a private clone, so transfer functions
// are called on an object nobody else touches.
struct Leaf {
  std::unique_ptr<CQeBaseLayer> owner;
  const CQeLayer* layer = nullptr;
  int node = 0;
  int pes = 0;
  std::vector<int> path;
};

struct Compiled {
  std::vector<Leaf> leaves;
  std::vector<Op> ops;
  std::vector<double> weights;
  std::vector<double> netInit;
  std::vector<double> inMult, inBias, outMult, outBias;
  int nodes = 0;
  int inNode = 0, nu = 0;
  int outNode = 0, ny = 0;
  std::vector<char> stateLeaf;  // per leaf: read before it is computed
  std::vector<ConnRef> conns;   // one per weight-bearing op, in op order
};

}  // namespace qecontrol

struct CQeStateSpace::Program {
  qecontrol::Compiled dyn;
  qecontrol::Compiled stat;
  bool hasStatic = false;
  int nx = 0, nu = 0, ny = 0, period = 0;
  std::vector<int> stateNode;    // node of each state entry
  std::vector<int> stateLeafOf;  // leaf of each state entry
  std::vector<int> statePE;      // PE of each state entry
  std::vector<int> guessNode;    // node in the static program, or -1
  std::vector<std::string> names;
  std::vector<int> stateOfNode;  // per node: its state entry, or -1

  double InScale(int k) const {
    if (dyn.inMult.empty()) return 1.0;
    return k < static_cast<int>(dyn.inMult.size()) ? dyn.inMult[static_cast<std::size_t>(k)] : 1.0;
  }
  double OutScale(int k) const {
    if (dyn.outMult.empty()) return 1.0;
    return dyn.outMult[static_cast<std::size_t>(k) % dyn.outMult.size()];
  }
};
