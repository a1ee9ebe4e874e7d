/*
 * Turns an ONNX model into a stored network and then reports its shape. The import and the check
 * for non-zero initial states both come before the output object is created, so a model refused
 * there throws before the archive is touched. Without QENN_HAVE_ONNX, the same function is
 * compiled to a version that does nothing but throw.
 */
#include "commands/ImportCommand.h"

#include <cstdio>

#include "ToolError.h"
#include "io/NetworkFile.h"
#include "io/OutputFile.h"

#ifdef QENN_HAVE_ONNX
#include <onnximport/CQeOnnxImporter.h>
#include <onnximport/QeOnnxImportError.h>
#include <qennrt/network/CQeNN.h>
#endif

namespace qenn_tool {

#ifdef QENN_HAVE_ONNX

void RunImport(const ImportOptions& options) {
  RefuseOutputOverInput("--out", options.out, {options.model});
  QeImportedModel model;
  try {
    model = CQeOnnxImporter::ImportFile(options.model);
  } catch (const QeOnnxImportError& e) {
    throw ToolError(e.what());
  }
  if (!model.initialStates.empty())
    throw ToolError(options.model +
                    ": the recurrent node starts from a non-zero initial_h, which an archive "
                    "cannot hold (qennrt.import_onnx returns it beside the network)");

  OutputFile out(options.out);
  out.Write(StoreNetwork(*model.network, "the imported network could not be stored"));
  out.Finish();
  // With the archive on standard output, summary text would land behind its bytes, so the function
  // stops here; an empty path is treated the same as "-".
  if (options.out == "-" || options.out.empty()) return;

  const Channels ch = DescribeChannels(*model.network);
  const std::string summary =
      "imported " + options.model + ": " + Counted(ch.inputs, "input") + ", " +
      Counted(ch.outputs, "output") + ", " + Counted(model.network->GetNumLayers(), "layer") +
      (model.dynamic ? ", dynamic" : "") + "\nstored in " + out.Name() + "\n";
  std::fputs(summary.c_str(), stdout);
  FinishStandardOutput();
}

#else

void RunImport(const ImportOptions& options) {
  throw ToolError(options.model +
                  ": this qenn was built without the ONNX importer (libonnx-dev and "
                  "libprotobuf-dev were not found)");
}

#endif

}  // namespace qenn_tool
