// What the ONNX importer returns: the network, and what the network itself
// cannot hold.
//
// An archive stores weights and scaling, never activations, so the initial
// hidden state of a recurrent node (its initial_h) comes back beside the
// network: one entry per self-fed layer that has a non-zero initial state,
// holding the layer's index and one row of hidden values per sequence of
// the model's batch. A host that wants the model's start sets these rows as
// the layers' activations before the first evaluation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <onnximport/QeOnnxExport.h>

class CQeNN;

struct QENN_ONNX_API QeImportedModel {
  struct InitialState {
    int layer = 0;                          // index of the self-fed layer
    std::vector<std::vector<double>> rows;  // one row of hidden values a sequence
  };

  boost::shared_ptr<CQeNN> network;
  // Non-zero initial states of recurrent layers, in layer order.
  std::vector<InitialState> initialStates;
  // The graph outputs the network's output stands for after every
  // evaluation, and those it stands for only after the last step of a
  // sequence (a recurrent node's final hidden state).
  std::vector<std::string> outputs;
  std::vector<std::string> finalStateOutputs;
  bool dynamic = false;  // a recurrent model: one evaluation a time step
};
