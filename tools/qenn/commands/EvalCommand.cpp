// qenn eval: one evaluation a CSV row, streamed.
//
// Columns. Without a header row the columns are the inputs in order. The
// first row is a header when none of its fields reads as a number. With a
// header and a tag array that names the inputs, each input takes the column
// whose name is its tag, wherever it stands, and other columns are ignored
// (they need not hold numbers); with a header and no input names the
// columns are again the inputs in order. The output gets a header row of the
// output names exactly when the input had one.
//
// Streaming. Reading and parsing, evaluation, and formatting and writing run
// as three stages on three threads, handing batches of rows from one to the
// next in order; a fixed pool of batches circulates, so memory stays the same
// for any number of rows. Only the evaluating thread (the caller's) touches
// the network. A mistake in a row ends the command after every row before it
// has been evaluated and written.
//
// Threads. With --threads k and a network without dynamics, every row
// depends on its own input alone: a batch then holds k times the rows and is
// split into k contiguous slices, one evaluated by the network and the others
// by private copies (which share no storage with it), so the outputs have
// the bits of one thread, in row order. A dynamic network advances one row at
// a time and is evaluated on one thread, with a warning.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

#include "ToolError.h"
#include "commands/Commands.h"
#include "commands/StateSpaceCommands.h"
#include "io/Channel.h"
#include "io/CsvFormat.h"
#include "io/CsvReader.h"
#include "io/InputFile.h"
#include "io/NetworkFile.h"
#include "io/Numbers.h"
#include "io/OutputFile.h"

namespace qenn_tool {

namespace {

bool IsHeader(const std::vector<std::string_view>& fields) {
  for (std::string_view f : fields) {
    double x = 0.0;
    if (ParseNumber(f, x) != ParseResult::NotANumber) return false;
  }
  return true;
}

// For each input, the column it is read from; from the header's names when
// the network names its inputs.
std::vector<std::size_t> MatchColumns(const CsvReader& reader, const Channels& ch,
                                      const std::vector<std::string_view>& header) {
  std::vector<std::size_t> columns(ch.inputs);
  if (!ch.inputsNamed) {
    if (header.size() != static_cast<std::size_t>(ch.inputs))
      throw ToolError(reader.Where() + "header has " + Counted(header.size(), "column") +
                      ", the network takes " + Counted(ch.inputs, "input"));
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
    if (found == header.size()) {
      std::string list;
      for (std::string_view h : header) list += (list.empty() ? "" : ", ") + Quoted(h);
      throw ToolError(reader.Where() + "no column named " + Quoted(name) + " for input " +
                      std::to_string(i) + " (the first row names: " + list + ")");
    }
    columns[i] = found;
  }
  return columns;
}

// Rows a batch holds for each evaluating thread, and batches in circulation:
// enough to keep the three stages busy, few enough to stay small.
constexpr std::size_t kBatchRows = 1024;
constexpr int kBatches = 4;

struct Batch {
  std::vector<double> x;  // kBatchRows x inputs
  std::vector<double> y;  // kBatchRows x outputs
  std::size_t rows = 0;
  bool last = false;         // no batch follows
  std::exception_ptr error;  // a mistake after the rows held
};
using BatchPtr = std::unique_ptr<Batch>;

// Rows [begin, end) of a batch on one network, through vectors wrapping the
// batch's own rows.
void EvaluateSlice(CQeNN& net, Batch& b, std::size_t begin, std::size_t end, int inputs,
                   int outputs) {
  for (std::size_t r = begin; r < end; ++r) {
    const QeMathLA::vector<double> x = QeMathLA::WrapBuffer(b.x.data() + r * inputs, inputs);
    QeMathLA::vector<double> y = QeMathLA::WrapBuffer(b.y.data() + r * outputs, outputs);
    net.CalculateOutput(x);
    net.GetOutput(y);
  }
}

// A batch split into contiguous slices over the evaluators: the first slice
// on the calling thread, each other on a thread of its own.
void EvaluateBatch(const std::vector<CQeNN*>& evaluators, Batch& b, int inputs, int outputs) {
  const std::size_t n = evaluators.size();
  auto begin = [&](std::size_t k) { return b.rows * k / n; };
  std::vector<std::thread> workers;
  std::vector<std::exception_ptr> failures(n);
  for (std::size_t k = 1; k < n; ++k)
    if (begin(k) < begin(k + 1))
      workers.emplace_back([&, k] {
        try {
          EvaluateSlice(*evaluators[k], b, begin(k), begin(k + 1), inputs, outputs);
        } catch (...) {
          failures[k] = std::current_exception();
        }
      });
  try {
    EvaluateSlice(*evaluators[0], b, 0, begin(1), inputs, outputs);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (std::thread& t : workers) t.join();
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
}

// Parses the fields of one data row into batch row `rows`.
void ParseRow(const CsvReader& reader, const std::vector<std::string_view>& fields,
              const std::vector<std::size_t>& columns, std::size_t width, bool allowNonFinite,
              Batch& b) {
  if (fields.size() != width)
    throw ToolError(reader.Where() + "row has " + Counted(fields.size(), "column") + ", expected " +
                    std::to_string(width));
  double* x = b.x.data() + b.rows * columns.size();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::size_t c = columns[i];
    const ParseResult r = ParseNumber(fields[c], x[i]);
    if (r != ParseResult::Ok)
      throw ToolError(reader.Where(c + 1) + Quoted(fields[c]) +
                      (r == ParseResult::OutOfRange ? " is out of range" : " is not a number"));
    // A failed reading must not turn into a plausible output.
    if (!allowNonFinite && !std::isfinite(x[i]))
      throw ToolError(reader.Where(c + 1) + Quoted(fields[c]) +
                      " is not a finite number (--allow-nonfinite passes such rows on)");
  }
  ++b.rows;
}

// The three stages' channels and threads; the destructor closes every
// channel and joins, however the evaluating stage ends.
struct Pipeline {
  Channel<BatchPtr> free, parsed, evaluated;
  std::thread parser, writer;
  std::atomic<bool> writeFailed{false};
  std::atomic<bool> stop{false};  // the parser reads no further batch
  std::exception_ptr writeError;

  ~Pipeline() {
    stop = true;
    parsed.Close();
    evaluated.Close();
    if (writer.joinable()) writer.join();
    free.Close();
    if (parser.joinable()) parser.join();
  }
};

}  // namespace

void RunEval(const EvalOptions& options) {
  RefuseOutputOverInput("--output", options.output, {options.network, options.input});
  std::unique_ptr<CQeNN> net = LoadNetwork(options.network);
  RequireEvaluable(*net, options.network);
  const Channels ch = DescribeChannels(*net);
  int threads = options.threads;
  if (threads > 1 && net->IsDynamic()) {
    std::fprintf(stderr,
                 "qenn: warning: a dynamic network advances one row at a time: evaluating on one "
                 "thread, not %d\n",
                 threads);
    threads = 1;
  }
  const std::size_t batchRows = kBatchRows * static_cast<std::size_t>(threads);
  std::vector<std::unique_ptr<CQeNN>> copies;
  std::vector<CQeNN*> evaluators = {net.get()};
  for (int k = 1; k < threads; ++k) {
    copies.push_back(std::make_unique<CQeNN>(*net, false, false));
    evaluators.push_back(copies.back().get());
  }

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
  if (ch.inputs > 1) reader.RequireSeparated(fields);
  const bool header = IsHeader(fields);
  if (header) {
    columns = MatchColumns(reader, ch, fields);
    width = fields.size();
    AppendHeader(output.Buffer(), ch.outputNames);
  } else {
    for (int i = 0; i < ch.inputs; ++i) columns[i] = i;
  }

  {
    Pipeline pipe;
    std::vector<BatchPtr> pool;
    for (int k = 0; k < kBatches; ++k) {
      BatchPtr b = std::make_unique<Batch>();
      b->x.resize(batchRows * ch.inputs);
      b->y.resize(batchRows * ch.outputs);
      pool.push_back(std::move(b));
    }
    // The first row, already read, is the first batch's first row.
    BatchPtr first = std::move(pool.back());
    pool.pop_back();
    for (BatchPtr& b : pool) pipe.free.Push(std::move(b));
    if (!header) ParseRow(reader, fields, columns, width, options.allowNonFinite, *first);

    pipe.parser = std::thread([&, start = std::move(first)]() mutable {
      BatchPtr b = std::move(start);
      for (;;) {
        try {
          bool more = true;
          while (b->rows < batchRows && (more = reader.Next(fields)))
            ParseRow(reader, fields, columns, width, options.allowNonFinite, *b);
          b->last = !more;
        } catch (...) {
          b->error = std::current_exception();
          b->last = true;
        }
        const bool last = b->last;
        pipe.parsed.Push(std::move(b));
        if (last || pipe.stop || !pipe.free.Pop(b) || pipe.stop) break;
        b->rows = 0;
      }
    });

    pipe.writer = std::thread([&] {
      BatchPtr b;
      while (pipe.evaluated.Pop(b)) {
        if (!pipe.writeFailed) {
          try {
            std::string& out = output.Buffer();
            const double* y = b->y.data();
            for (std::size_t r = 0; r < b->rows; ++r) {
              for (int k = 0; k < ch.outputs; ++k) {
                if (k > 0) out.push_back(',');
                AppendNumber(out, *y++);
              }
              out.push_back('\n');
              output.Drain();
            }
          } catch (...) {
            pipe.writeError = std::current_exception();
            pipe.writeFailed = true;
          }
        }
        pipe.free.Push(std::move(b));
      }
    });

    QeMathLA::vector<double> x(ch.inputs);
    QeMathLA::vector<double> y(ch.outputs);
    bool initPending = options.init;
    std::exception_ptr rowError;
    BatchPtr b;
    while (!pipe.writeFailed && pipe.parsed.Pop(b)) {
      if (evaluators.size() > 1) {
        EvaluateBatch(evaluators, *b, ch.inputs, ch.outputs);
        const bool last = b->last;
        rowError = b->error;
        pipe.evaluated.Push(std::move(b));
        if (last) break;
        continue;
      }
      const double* xs = b->x.data();
      double* ys = b->y.data();
      for (std::size_t r = 0; r < b->rows; ++r) {
        for (int i = 0; i < ch.inputs; ++i) x[i] = *xs++;
        if (initPending) InitializeAtSteadyState(*net, x, ch);
        initPending = false;
        net->CalculateOutput(x);
        net->GetOutput(y);
        for (int k = 0; k < ch.outputs; ++k) *ys++ = y[k];
      }
      const bool last = b->last;
      rowError = b->error;
      pipe.evaluated.Push(std::move(b));
      if (last) break;
    }
    pipe.evaluated.Close();
    pipe.writer.join();
    if (pipe.writeError) std::rethrow_exception(pipe.writeError);
    if (rowError) std::rethrow_exception(rowError);
  }
  output.Finish();
}

}  // namespace qenn_tool
