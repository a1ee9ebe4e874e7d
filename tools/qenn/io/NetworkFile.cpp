/*
 * Moves a CQeNN between bytes and memory through a QeRTArchive and answers the questions asked of
 * a network before it is used. Loading and storing both go through Serialize and differ in the
 * stream the archive is built on. The int exceptions caught around it become ToolError with a
 * readable message. A network without layers is not refused on loading; RequireEvaluable is the
 * separate check for that.
 */
#include "io/NetworkFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeArchiveError.h>
#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/persistence/QeTagArray.h>

#include "ToolError.h"

namespace qenn_tool {

std::unique_ptr<CQeNN> LoadNetwork(const std::string& path) {
  // The file is streamed into the archive, which checks the signature before
  // it reads on and refuses an archive beyond its size limit as the bytes
  // arrive: a device or a FIFO that sends without end costs no memory.
  struct stat st;
  // Opening a folder for reading can succeed on Linux and fail only at the first read, which would
  // then look like a damaged archive. A failed stat falls through, so that the open below reports
  // the reason.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw ToolError(path + ": cannot read: " + std::strerror(EISDIR));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before the message is built, since building strings may change errno.
    const int err = errno;
    throw ToolError(path + ": cannot open: " + std::strerror(err ? err : ENOENT));
  }
  auto net = std::make_unique<CQeNN>();
  QeRTArchive ar(static_cast<std::istream&>(in));
  try {
    net->Serialize(ar);
  } catch (int) {
    throw ToolError(path + ": " +
                    (ar.HasFailed() ? ar.GetFailMessage() : "not a network archive, or damaged"));
  }
  return net;
}

std::string StoreNetwork(CQeNN& net, const std::string& failure) {
  std::ostringstream bytes;
  QeRTArchive ar(static_cast<std::ostream&>(bytes));
  try {
    net.Serialize(ar);
    // Closed inside the try, so that a failure while closing counts as a failure to store, and
    // before the bytes are taken.
    ar.Close();
  } catch (int) {
    throw ToolError(ar.HasFailed() ? failure + ": " + ar.GetFailMessage() : failure);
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
  // With 2 inputs and 1 output, 3 tags name all channels, 2 name the inputs only, and 4 name none.
  c.inputsNamed = c.inputs > 0 && (n == c.inputs || n == c.inputs + c.outputs);
  c.outputsNamed = c.inputsNamed && c.outputs > 0 && n == c.inputs + c.outputs;
  for (int i = 0; i < c.inputs; ++i)
    c.inputNames.push_back(c.inputsNamed ? tags.GetTag(i) : "in" + std::to_string(i));
  for (int k = 0; k < c.outputs; ++k)
    c.outputNames.push_back(c.outputsNamed ? tags.GetTag(c.inputs + k) : "out" + std::to_string(k));
  return c;
}

void RequireEvaluable(CQeNN& net, const std::string& path) {
  // Tested first, because the next two checks go through the input and output layers.
  if (net.GetNumLayers() == 0) throw ToolError(path + ": the network has no layers");
  if (net.GetInputLayer()->GetSinkDim() < 1) throw ToolError(path + ": the network has no inputs");
  if (net.GetOutputLayer()->GetSourceDim() < 1)
    throw ToolError(path + ": the network has no outputs");
}

}  // namespace qenn_tool
