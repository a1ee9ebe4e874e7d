// Opening a stored network, and how its tag array names its channels.
//
// Channel names. A network's tag array names its channels when it holds
// exactly as many tags as the network has inputs plus outputs: the first
// `inputs` tags name the inputs in order, the rest the outputs in order. A
// tag array of exactly `inputs` tags names the inputs only. Any other tag
// array names no channel; the tags are still listed by `info`. Channels
// without a tag are called in0, in1, ... and out0, out1, ...
#pragma once

#include <memory>
#include <string>
#include <vector>

class CQeNN;

namespace qenn_tool {

// Loads the network stored in the file at path. Throws ToolError naming the
// file when it cannot be opened or read, or is no network archive or is
// damaged.
std::unique_ptr<CQeNN> LoadNetwork(const std::string& path);

// The archive bytes of net. Throws ToolError with the message failure (and
// the archive's reason after ": ", when it gives one) when the network
// cannot be stored.
std::string StoreNetwork(CQeNN& net, const std::string& failure);

struct Channels {
  int inputs = 0;   // PEs of the input layer, 0 without layers
  int outputs = 0;  // PEs of the output layer, 0 without layers
  bool inputsNamed = false;
  bool outputsNamed = false;
  std::vector<std::string> inputNames;   // one a channel: its tag or inK
  std::vector<std::string> outputNames;  // one a channel: its tag or outK
};

Channels DescribeChannels(CQeNN& net);

// Throws ToolError naming the file unless the network has layers and its
// input and output layers have PEs, which every evaluation needs.
void RequireEvaluable(CQeNN& net, const std::string& path);

}  // namespace qenn_tool
