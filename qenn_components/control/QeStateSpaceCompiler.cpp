/*
 * Flattens a possibly nested network into operations over numbered nodes. Run first registers the
 * layers depth first, giving each leaf its clone and a contiguous node range, then walks the
 * network in evaluation order and emits the operations. The emit methods find their nodes through
 * the index built by registration, so that pass must be complete before they start. Which leaves
 * are state falls out of the walk: m_computed records what has been activated so far, and a
 * connection reading an unmarked leaf marks it as state.
 */
#include "QeStateSpaceCompiler.h"

#include <control/CQeControlError.h>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/network/CQeNN.h>

#include <algorithm>
#include <utility>

namespace qecontrol {

namespace {

std::vector<double> CopyOf(QeMathLA::vector<double>& v) {
  std::vector<double> out(static_cast<std::size_t>(std::max(v.size, 0)));
  for (int k = 0; k < v.size; ++k) out[static_cast<std::size_t>(k)] = v[k];
  return out;
}

}  // namespace

// Path {2, 0} with PE 3 gives "L2/L0.3".
std::string PathName(const std::vector<int>& path, int pe) {
  std::string s;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k > 0) s += '/';
    s += 'L' + std::to_string(path[k]);
  }
  return s + '.' + std::to_string(pe);
}

void QeStateSpaceCompiler::Run(CQeNN& top) {
  if (top.GetNumLayers() < 1) throw CQeControlError("the network has no layers");
  Register(&top, {});
  // Both flag arrays take their size from the finished leaf list, and the references to leaves
  // taken below stay valid because nothing is appended to it afterwards.
  m_out.stateLeaf.assign(m_out.leaves.size(), 0);
  m_computed.assign(m_out.leaves.size(), 0);
  const Leaf& in = m_out.leaves[static_cast<std::size_t>(SinkLeaf(top.GetLayer(0)))];
  const Leaf& out =
      m_out.leaves[static_cast<std::size_t>(SourceLeaf(top.GetLayer(top.GetNumLayers() - 1)))];
  if (in.pes < 1) throw CQeControlError("the network's input layer has no PEs");
  m_out.inNode = in.node;
  m_out.nu = in.pes;
  m_out.outNode = out.node;
  m_out.ny = out.pes;
  // Goes ahead of everything EmitNetwork adds, so the inputs are in place when the first layer is
  // activated.
  Op input{OpKind::Input};
  input.dst = in.node;
  input.dstPEs = in.pes;
  m_out.ops.push_back(input);
  EmitNetwork(top);
  m_out.inMult = CopyOf(top.GetInScaleMult());
  m_out.inBias = CopyOf(top.GetInScaleBias());
  m_out.outMult = CopyOf(top.GetOutInvScaleMult());
  m_out.outBias = CopyOf(top.GetOutInvScaleBias());
}

int QeStateSpaceCompiler::LeafIndexOf(const CQeBaseLayer* layer) const {
  auto it = m_index.find(layer);
  return it == m_index.end() ? -1 : it->second;
}

// A nested network's output is that of its last layer, so this descends through last layers until
// it meets a leaf.
int QeStateSpaceCompiler::SourceLeaf(CQeBaseLayer* layer) {
  while (auto* nested = dynamic_cast<CQeNN*>(layer))
    layer = nested->GetLayer(nested->GetNumLayers() - 1);
  return LeafIndexOf(layer);
}

void QeStateSpaceCompiler::Register(CQeBaseLayer* layer, std::vector<int> path) {
  if (auto* nested = dynamic_cast<CQeNN*>(layer)) {
    if (nested->GetNumLayers() < 1) throw CQeControlError("a nested network has no layers");
    // Inserting before the recursion also ends it for a network that contains itself. The top
    // network has an empty path and skips the check on its first visit.
    if (!path.empty() && !m_nets.insert(nested).second)
      throw CQeControlError("a nested network appears twice in the network");
    m_netPaths[nested] = path;
    for (int k = 0; k < nested->GetNumLayers(); ++k) {
      std::vector<int> inner = path;
      inner.push_back(k);
      Register(nested->GetLayer(k), inner);
    }
    return;
  }
  auto* plain = dynamic_cast<CQeLayer*>(layer);
  if (plain == nullptr)
    throw CQeControlError(std::string("layer kind ") + (layer ? layer->GetId() : "(none)") +
                          " has no transfer function");
  if (m_index.count(layer) != 0) throw CQeControlError("a layer appears twice in the network");
  Leaf leaf;
  leaf.owner.reset(plain->Clone(false, false));
  // Points into the object held by owner; moving the leaf into the list later moves the unique_ptr
  // but not the clone, so the pointer stays good.
  leaf.layer = dynamic_cast<const CQeLayer*>(leaf.owner.get());
  if (leaf.layer == nullptr) throw CQeControlError("a layer's clone is not a layer");
  leaf.pes = plain->GetNumPEs();
  // Leaves take consecutive node ranges: layers of 2, 3 and 1 PEs start at nodes 0, 2 and 5.
  leaf.node = m_out.nodes;
  leaf.path = std::move(path);
  m_out.nodes += leaf.pes;
  QeMathLA::vector<double>& net = plain->GetSink(0);
  // Padding with zero keeps netInit at exactly one entry per node even when the sink vector is
  // shorter than the layer.
  for (int k = 0; k < leaf.pes; ++k) m_out.netInit.push_back(k < net.size ? net[k] : 0.0);
  m_index[layer] = static_cast<int>(m_out.leaves.size());
  m_out.leaves.push_back(std::move(leaf));
}

// The counterpart of SourceLeaf: what is sent to a nested network arrives at its first layer.
int QeStateSpaceCompiler::SinkLeaf(CQeBaseLayer* layer) {
  while (auto* nested = dynamic_cast<CQeNN*>(layer)) layer = nested->GetLayer(0);
  return LeafIndexOf(layer);
}

void QeStateSpaceCompiler::EmitLayer(CQeBaseLayer* layer) {
  if (auto* nested = dynamic_cast<CQeNN*>(layer)) {
    EmitNetwork(*nested);
    return;
  }
  const int index = LeafIndexOf(layer);
  const Leaf& leaf = m_out.leaves[static_cast<std::size_t>(index)];
  Op op{OpKind::Activate};
  op.dst = leaf.node;
  op.dstPEs = leaf.pes;
  op.leaf = index;
  m_out.ops.push_back(op);
  // Set only after the layer's incoming connections were emitted, which is what makes a
  // self-connection count as a read of the previous pass.
  m_computed[static_cast<std::size_t>(index)] = 1;
}

void QeStateSpaceCompiler::EmitNetwork(CQeNN& net) {
  const int n = net.GetNumLayers();
  // Layer 0 gets no Clear or connections here: its net input was already written by the Input op
  // or, for a nested network, by the enclosing network's connections.
  EmitLayer(net.GetLayer(0));
  for (int i = 1; i < n; ++i) {
    CQeBaseLayer* layer = net.GetLayer(i);
    if (!layer->IsConstant()) {
      const Leaf& sink = m_out.leaves[static_cast<std::size_t>(SinkLeaf(layer))];
      Op clear{OpKind::Clear};
      clear.dst = sink.node;
      clear.dstPEs = sink.pes;
      m_out.ops.push_back(clear);
      // All sources are scanned, including j >= i, since those are the feedback connections.
      // Ascending j fixes the order in which contributions are summed, which affects rounding.
      for (int j = 0; j < n; ++j)
        if (CQeConnection* c = net.GetConnection(i, j)) EmitConnection(*c, i, j, m_netPaths[&net]);
    }
    EmitLayer(layer);
  }
}

void QeStateSpaceCompiler::EmitConnection(CQeConnection& c, int i, int j,
                                          const std::vector<int>& netPath) {
  auto* sinkLayer = dynamic_cast<CQeBaseLayer*>(c.GetSink());
  auto* sourceLayer = dynamic_cast<CQeBaseLayer*>(c.GetSource());
  if (sinkLayer == nullptr || sourceLayer == nullptr) return;  // propagates nothing
  const int sinkIndex = SinkLeaf(sinkLayer);
  const int sourceIndex = SourceLeaf(sourceLayer);
  if (sinkIndex < 0 || sourceIndex < 0)
    throw CQeControlError("a connection reaches a layer outside the network");
  const Leaf& sink = m_out.leaves[static_cast<std::size_t>(sinkIndex)];
  const Leaf& source = m_out.leaves[static_cast<std::size_t>(sourceIndex)];
  // A source not yet computed in this pass holds the previous pass's values.
  const bool previous = !m_computed[static_cast<std::size_t>(sourceIndex)];
  // With layers 0, 1, 2 and a connection from 2 into 1, leaf 2 is still unmarked when layer 1 is
  // emitted, so it becomes state; a connection from 0 into 1 does not.
  if (previous) m_out.stateLeaf[static_cast<std::size_t>(sourceIndex)] = 1;
  QeMathLA::matrix<double>& w = c.GetWeightMatrix(0);
  Op op{c.GetConnectionScheme() == CQeConnection::CorrespondingConnection ? OpKind::Corresponding
                                                                          : OpKind::Full};
  op.dst = sink.node;
  op.dstPEs = sink.pes;
  op.src = source.node;
  op.srcPEs = source.pes;
  // Without weight data the shape is 0 x 0; the op is still emitted, so conns keeps one entry per
  // connection op.
  op.rows = w.data ? w.Rows() : 0;
  op.cols = w.data ? w.Cols() : 0;
  if (op.kind == OpKind::Corresponding) op.rows = std::min(op.rows, 1);
  op.srcIsState = previous;
  op.conn = static_cast<int>(m_out.conns.size());
  m_out.conns.push_back(ConnRef{netPath, i, j});
  // Taken before appending, so element (r, k) lies at weights + r * cols + k: a 2 x 3 matrix at
  // offset 4 fills 4 to 9.
  op.weights = static_cast<int>(m_out.weights.size());
  for (int r = 0; r < op.rows; ++r)
    for (int k = 0; k < op.cols; ++k) m_out.weights.push_back(w(r, k));
  m_out.ops.push_back(op);
}

}  // namespace qecontrol
