#include "io/NetworkFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>

#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeArchiveError.h>
#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/persistence/QeTagArray.h>

#include "ToolError.h"

namespace qenn_tool {

namespace {

// The whole file: networks are small, and the archive reads everything at
// its first read anyway.
std::string ReadWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    const int err = errno;
    throw ToolError(path + ": cannot open: " + std::strerror(err));
  }
  std::string bytes;
  char chunk[1 << 16];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, f);
    bytes.append(chunk, got);
    if (got < sizeof chunk) break;
  }
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) throw ToolError(path + ": cannot read: " + std::strerror(err ? err : EIO));
  return bytes;
}

}  // namespace

std::unique_ptr<CQeNN> LoadNetwork(const std::string& path) {
  std::istringstream in(ReadWholeFile(path));
  auto net = std::make_unique<CQeNN>();
  try {
    QeRTArchive ar(static_cast<std::istream&>(in));
    net->Serialize(ar);
  } catch (int) {
    throw ToolError(path + ": not a network archive, or damaged");
  } catch (const QeArchiveError&) {
    throw ToolError(path + ": not a network archive, or damaged");
  }
  return net;
}

std::string StoreNetwork(CQeNN& net, const std::string& failure) {
  std::ostringstream bytes;
  try {
    QeRTArchive ar(static_cast<std::ostream&>(bytes));
    net.Serialize(ar);
    ar.Close();
  } catch (int) {
    throw ToolError(failure);
  } catch (const QeArchiveError& e) {
    throw ToolError(failure + ": " + e.what());
  }
  return bytes.str();
}

Channels DescribeChannels(CQeNN& net) {
  Channels c;
  if (net.GetNumLayers() > 0) {
    c.inputs = net.GetInputLayer()->GetSinkDim();
    c.outputs = net.GetOutputLayer()->GetSourceDim();
  }
  QeTagArray& tags = net.GetTagArray();
  const int n = tags.GetNumTags();
  c.inputsNamed = c.inputs > 0 && (n == c.inputs || n == c.inputs + c.outputs);
  c.outputsNamed = c.inputsNamed && c.outputs > 0 && n == c.inputs + c.outputs;
  for (int i = 0; i < c.inputs; ++i)
    c.inputNames.push_back(c.inputsNamed ? tags.GetTag(i) : "in" + std::to_string(i));
  for (int k = 0; k < c.outputs; ++k)
    c.outputNames.push_back(c.outputsNamed ? tags.GetTag(c.inputs + k) : "out" + std::to_string(k));
  return c;
}

void RequireEvaluable(CQeNN& net, const std::string& path) {
  if (net.GetNumLayers() == 0) throw ToolError(path + ": the network has no layers");
  if (net.GetInputLayer()->GetSinkDim() < 1) throw ToolError(path + ": the network has no inputs");
  if (net.GetOutputLayer()->GetSourceDim() < 1)
    throw ToolError(path + ": the network has no outputs");
}

}  // namespace qenn_tool
