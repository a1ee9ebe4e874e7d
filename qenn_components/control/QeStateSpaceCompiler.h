// Compiles a network into the flat operation list of QeStateSpaceProgram.h.
// Private to the library.
#pragma once

#include "QeStateSpaceProgram.h"

#include <map>
#include <set>
#include <string>
#include <vector>

class CQeBaseLayer;
class CQeConnection;
class CQeNN;

namespace qecontrol {

// "L<i>.<pe>", "L<i>/L<k>.<pe>" for a leaf at path with PE pe.
std::string PathName(const std::vector<int>& path, int pe);

// Turns a network into a flat list of operations over numbered nodes (one
// node a PE of a leaf layer), reproducing ForwardCalculateFrom(0, 0) with the
// scaling of CalculateOutput and GetOutput around it. Throws CQeControlError
// for what the model cannot represent.
class QeStateSpaceCompiler {
 public:
  explicit QeStateSpaceCompiler(Compiled& out) : m_out(out) {}

  void Run(CQeNN& top);
  // The leaf index of a layer of the compiled network, -1 for none.
  int LeafIndexOf(const CQeBaseLayer* layer) const;
  // The leaf that holds a layer's activations (a nested network's output).
  int SourceLeaf(CQeBaseLayer* layer);

 private:
  void Register(CQeBaseLayer* layer, std::vector<int> path);
  int SinkLeaf(CQeBaseLayer* layer);
  void EmitLayer(CQeBaseLayer* layer);
  void EmitNetwork(CQeNN& net);
  void EmitConnection(CQeConnection& c, int i, int j, const std::vector<int>& netPath);

  Compiled& m_out;
  std::map<const CQeBaseLayer*, int> m_index;
  std::set<const CQeNN*> m_nets;
  std::map<const CQeNN*, std::vector<int>> m_netPaths;
  std::vector<char> m_computed;
};

}  // namespace qecontrol
