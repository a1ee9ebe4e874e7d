// qenn eval: one evaluation a CSV row, streamed.
//
// Columns. Without a header row the columns are the inputs in order. The
// first row is a header when none of its fields reads as a number. With a
// header and a tag array that names the inputs, each input takes the column
// whose name is its tag, wherever it stands, and other columns are ignored
// (they need not hold numbers); with a header and no input names the
// columns are again the inputs in order. The output gets a header row of the
// output names exactly when the input had one.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

#include "Commands.h"
#include "CsvFormat.h"
#include "CsvReader.h"
#include "NetworkFile.h"
#include "Numbers.h"
#include "OutputFile.h"
#include "ToolError.h"

namespace qenn_tool {

namespace {

// Standard input or the named file, closed at the end of the command.
class InputFile {
 public:
  explicit InputFile(const std::string& path) : name_(StreamName(path, true)) {
    if (path.empty() || path == "-") {
      file_ = stdin;
      return;
    }
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
      const int err = errno;
      throw ToolError(name_ + ": cannot open: " + std::strerror(err));
    }
    owned_ = true;
  }
  ~InputFile() {
    if (owned_) std::fclose(file_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::FILE* Get() const { return file_; }
  const std::string& Name() const { return name_; }

 private:
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  std::string name_;
};

bool IsHeader(const std::vector<std::string_view>& fields) {
  for (std::string_view f : fields) {
    double x = 0.0;
    if (ParseNumber(f, x) != ParseResult::NotANumber) return false;
  }
  return true;
}

std::string Quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  q.append(s);
  q.push_back('"');
  return q;
}

// For each input, the column it is read from; from the header's names when
// the network names its inputs.
std::vector<std::size_t> MatchColumns(const CsvReader& reader, const Channels& ch,
                                      const std::vector<std::string_view>& header) {
  std::vector<std::size_t> columns(ch.inputs);
  if (!ch.inputsNamed) {
    if (header.size() != static_cast<std::size_t>(ch.inputs))
      throw ToolError(reader.Where() + "header has " + std::to_string(header.size()) +
                      " columns, the network takes " + std::to_string(ch.inputs) + " inputs");
    for (int i = 0; i < ch.inputs; ++i) columns[i] = i;
    return columns;
  }
  for (int i = 0; i < ch.inputs; ++i) {
    const std::string& name = ch.inputNames[i];
    std::size_t found = header.size();
    for (std::size_t c = 0; c < header.size(); ++c) {
      if (header[c] != name) continue;
      if (found != header.size())
        throw ToolError(reader.Where(c + 1) + "column " + Quoted(name) + " appears twice");
      found = c;
    }
    if (found == header.size())
      throw ToolError(reader.Where() + "no column " + Quoted(name) + " for input " +
                      std::to_string(i));
    columns[i] = found;
  }
  return columns;
}

}  // namespace

void RunEval(const EvalOptions& options) {
  std::unique_ptr<CQeNN> net = LoadNetwork(options.network);
  RequireEvaluable(*net, options.network);
  const Channels ch = DescribeChannels(*net);

  InputFile input(options.input);
  OutputFile output(options.output);
  CsvReader reader(input.Get(), input.Name());

  std::vector<std::string_view> fields;
  if (!reader.Next(fields)) {
    output.Finish();
    return;
  }

  std::vector<std::size_t> columns(ch.inputs);
  std::size_t width = ch.inputs;
  const bool header = IsHeader(fields);
  if (header) {
    columns = MatchColumns(reader, ch, fields);
    width = fields.size();
    AppendHeader(output.Buffer(), ch.outputNames);
  } else {
    for (int i = 0; i < ch.inputs; ++i) columns[i] = i;
  }

  QeMathLA::vector<double> x(ch.inputs);
  QeMathLA::vector<double> y(ch.outputs);
  bool first = true;
  bool have = !header || reader.Next(fields);
  while (have) {
    if (fields.size() != width)
      throw ToolError(reader.Where() + "row has " + std::to_string(fields.size()) +
                      " columns, expected " + std::to_string(width));
    for (int i = 0; i < ch.inputs; ++i) {
      const std::size_t c = columns[i];
      const ParseResult r = ParseNumber(fields[c], x[i]);
      if (r != ParseResult::Ok)
        throw ToolError(reader.Where(c + 1) + Quoted(fields[c]) +
                        (r == ParseResult::OutOfRange ? " is out of range" : " is not a number"));
    }
    if (first && options.init) net->InitializeDynamics(x);
    first = false;
    net->CalculateOutput(x);
    net->GetOutput(y);
    std::string& out = output.Buffer();
    for (int k = 0; k < ch.outputs; ++k) {
      if (k > 0) out.push_back(',');
      AppendNumber(out, y[k]);
    }
    out.push_back('\n');
    output.Drain();
    have = reader.Next(fields);
  }
  output.Finish();
}

}  // namespace qenn_tool
