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
// Streaming. A reading thread cuts the input into blocks of whole lines;
// --threads k workers each take a block, parse it, evaluate its rows and
// format their outputs into the block's own buffer; the caller's thread
// writes the blocks in input order. A fixed number of blocks circulates, a
// few a worker, so memory stays the same for any number of rows. A mistake
// in a row ends the command after every row before it has been evaluated
// and written, with the message one thread gives: each block knows the
// number of the line it starts at. A block goes on as soon as the input has
// nothing more for the moment, so the rows of a slow producer (a pipe, a
// terminal) are evaluated, and a mistake in them reported, as they arrive;
// and a command that ends early stops the reader even while it waits for
// input, so it never waits for the producer to write more or close.
//
// Threads. A network without dynamics gives each row an output that depends
// on that row's input alone: every worker evaluates on its own copy of the
// network (which shares no storage with it), so the outputs have the bits of
// one thread, in row order, for any k. A dynamic network advances one row at
// a time: it evaluates every block in input order on a thread of its own,
// and only parsing and formatting spread over the workers, with a warning.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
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
#include "io/LineBlockReader.h"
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

// Parses the fields of one data row into x, one value an input.
void ParseRow(const CsvReader& reader, const std::vector<std::string_view>& fields,
              const std::vector<std::size_t>& columns, std::size_t width, bool allowNonFinite,
              double* x) {
  if (fields.size() != width)
    throw ToolError(reader.Where() + "row has " + Counted(fields.size(), "column") + ", expected " +
                    std::to_string(width));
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
}

// How the data rows read: the columns each input takes, the fields a row has.
struct RowLayout {
  std::string source;  // how messages name the input
  std::vector<std::size_t> columns;
  std::size_t width = 0;
  bool allowNonFinite = false;
  int inputs = 0;
  int outputs = 0;
};

void AppendRow(std::string& out, const double* y, int outputs) {
  for (int k = 0; k < outputs; ++k) {
    if (k > 0) out.push_back(',');
    AppendNumber(out, y[k]);
  }
  out.push_back('\n');
}

// Blocks in circulation for each worker, and two more: every worker has one
// while the writer waits for the earliest, and memory stays bounded.
constexpr int kBlocksPerWorker = 2;

// Whole lines of the input and everything made of them on their way to the
// output.
struct Block {
  std::size_t seq = 0;  // blocks are written in this order
  std::vector<char> text;
  long linesBefore = 0;
  bool last = false;         // no block follows
  bool evaluated = false;    // only the formatting is left
  std::vector<double> x;     // rows x inputs
  std::vector<double> y;     // rows x outputs
  std::size_t rows = 0;      // rows parsed and then evaluated
  std::string out;           // the formatted outputs of those rows
  std::exception_ptr error;  // a mistake in the row after them
};
using BlockPtr = std::unique_ptr<Block>;

void ParseBlock(Block& b, const RowLayout& layout, std::vector<std::string_view>& fields) {
  b.rows = 0;
  CsvReader reader(std::string_view(b.text.data(), b.text.size()), layout.source, b.linesBefore);
  const std::size_t inputs = static_cast<std::size_t>(layout.inputs);
  try {
    while (reader.Next(fields)) {
      if ((b.rows + 1) * inputs > b.x.size()) b.x.resize(2 * (b.rows + 1) * inputs);
      ParseRow(reader, fields, layout.columns, layout.width, layout.allowNonFinite,
               b.x.data() + b.rows * inputs);
      ++b.rows;
    }
  } catch (...) {
    b.error = std::current_exception();
  }
}

// An error in a row ends the block just before it, in place of any later one.
void EvaluateBlock(CQeNN& net, Block& b, const RowLayout& layout) {
  const int inputs = layout.inputs;
  const int outputs = layout.outputs;
  b.y.resize(std::max(b.y.size(), b.rows * outputs));
  for (std::size_t r = 0; r < b.rows; ++r) {
    try {
      const QeMathLA::vector<double> x = QeMathLA::WrapBuffer(b.x.data() + r * inputs, inputs);
      QeMathLA::vector<double> y = QeMathLA::WrapBuffer(b.y.data() + r * outputs, outputs);
      net.CalculateOutput(x);
      net.GetOutput(y);
    } catch (...) {
      b.error = std::current_exception();
      b.rows = r;
      return;
    }
  }
}

void FormatBlock(Block& b, const RowLayout& layout) {
  b.out.clear();
  for (std::size_t r = 0; r < b.rows; ++r)
    AppendRow(b.out, b.y.data() + r * layout.outputs, layout.outputs);
}

// The reading thread, the workers and what they share. The reader cuts the
// input into blocks of whole lines and numbers them; the caller writes the
// blocks in their order. A network without dynamics gives each worker its
// own network: a worker parses a block, evaluates it and formats its
// outputs. A dynamic network stays on a thread of its own, which evaluates
// the parsed blocks in their order, so its rows stay one sequence and its
// state stays on one core; the workers parse the blocks before and format
// them after. The destructor stops and joins every thread, however the
// writer ends.
class Workshop {
 public:
  // shared: networks holds the one network, which evaluates in order.
  Workshop(const RowLayout& layout, std::vector<CQeNN*> networks, bool shared)
      : m_layout(layout), m_networks(std::move(networks)), m_shared(shared) {}
  ~Workshop() {
    Stop();
    for (std::thread& t : m_threads) t.join();
  }
  Workshop(const Workshop&) = delete;
  Workshop& operator=(const Workshop&) = delete;

  // Starts reading from blocks, and the workers: one a network, or the given
  // count beside the shared network's thread.
  void Start(LineBlockReader& blocks, int workers) {
    const int n = m_shared ? workers : static_cast<int>(m_networks.size());
    for (int k = 0; k < kBlocksPerWorker * n + 2; ++k) m_free.Push(std::make_unique<Block>());
    m_blocks = &blocks;
    m_threads.emplace_back([this, &blocks] { Read(blocks); });
    if (m_shared) m_threads.emplace_back([this] { EvaluateInOrder(*m_networks[0]); });
    for (int k = 0; k < n; ++k)
      m_threads.emplace_back([this, k] { Work(m_shared ? nullptr : m_networks[k]); });
  }

  // The next block in order, null after the last; Done() returns it.
  BlockPtr Take() { return m_written.Next(m_done); }
  void Done(BlockPtr b) { m_free.Push(std::move(b)); }

 private:
  // Hands out the blocks that arrive out of order in their order.
  class InOrder {
   public:
    BlockPtr Next(Channel<BlockPtr>& from) {
      for (;;) {
        const auto it = m_pending.find(m_next);
        if (it != m_pending.end()) {
          BlockPtr b = std::move(it->second);
          m_pending.erase(it);
          ++m_next;
          return b;
        }
        BlockPtr b;
        if (!from.Pop(b)) return nullptr;
        m_pending.emplace(b->seq, std::move(b));
      }
    }

   private:
    std::map<std::size_t, BlockPtr> m_pending;  // arrived before an earlier one
    std::size_t m_next = 0;
  };

  // The reader may be waiting for input that never comes (a live pipe, a
  // terminal): stopping it ends that wait, so that joining it is prompt.
  void Stop() {
    m_stop = true;
    m_free.Close();
    m_work.Close();
    m_parsed.Close();
    if (m_blocks != nullptr) m_blocks->Stop();
  }

  void Read(LineBlockReader& blocks) {
    for (std::size_t seq = 0;; ++seq) {
      BlockPtr b;
      if (!m_free.Pop(b) || m_stop) return;
      b->seq = seq;
      b->rows = 0;
      b->evaluated = false;
      b->out.clear();
      b->error = nullptr;
      bool more = false;
      try {
        more = blocks.Next(b->text, b->linesBefore);
      } catch (...) {
        b->text.clear();
        b->error = std::current_exception();
      }
      if (m_stop) return;
      b->last = !more;
      m_work.Push(std::move(b));
      if (!more) return;
    }
  }

  // net: the worker's own network, null where the network is shared.
  void Work(CQeNN* net) {
    std::vector<std::string_view> fields;
    BlockPtr b;
    while (m_work.Pop(b)) {
      if (!m_stop) {
        if (!b->evaluated) {
          if (!b->error) ParseBlock(*b, m_layout, fields);
          if (net == nullptr) {
            m_parsed.Push(std::move(b));
            continue;
          }
          EvaluateBlock(*net, *b, m_layout);
        }
        FormatBlock(*b, m_layout);
      }
      m_done.Push(std::move(b));
    }
  }

  void EvaluateInOrder(CQeNN& net) {
    InOrder parsed;
    for (BlockPtr b; (b = parsed.Next(m_parsed)) != nullptr;) {
      if (!m_stop) EvaluateBlock(net, *b, m_layout);
      b->evaluated = true;
      m_work.Push(std::move(b));
    }
  }

  const RowLayout& m_layout;
  std::vector<CQeNN*> m_networks;
  const bool m_shared;
  // Blocks to read into, to parse (or format, once evaluated), to evaluate
  // on the shared network, and to write.
  Channel<BlockPtr> m_free, m_work, m_parsed, m_done;
  std::atomic<bool> m_stop{false};
  LineBlockReader* m_blocks = nullptr;
  InOrder m_written;
  std::vector<std::thread> m_threads;
};

}  // namespace

void RunEval(const EvalOptions& options) {
  RefuseOutputOverInput("--output", options.output, {options.network, options.input});
  std::unique_ptr<CQeNN> net = LoadNetwork(options.network);
  RequireEvaluable(*net, options.network);
  const Channels ch = DescribeChannels(*net);
  const int threads = options.threads;
  const bool dynamic = net->IsDynamic();
  if (threads > 1 && dynamic)
    std::fprintf(stderr,
                 "qenn: warning: a dynamic network advances one row at a time: evaluating on one "
                 "thread, not %d\n",
                 threads);
  std::vector<std::unique_ptr<CQeNN>> copies;
  std::vector<CQeNN*> networks = {net.get()};
  for (int k = 1; k < threads && !dynamic; ++k) {
    copies.push_back(std::make_unique<CQeNN>(*net, false, false));
    networks.push_back(copies.back().get());
  }

  InputFile input(options.input);
  OutputFile output(options.output);
  CsvReader reader(input.Get(), input.Name());

  std::vector<std::string_view> fields;
  if (!reader.Next(fields)) {
    output.Finish();
    return;
  }

  RowLayout layout;
  layout.source = input.Name();
  layout.columns.resize(ch.inputs);
  layout.width = ch.inputs;
  layout.allowNonFinite = options.allowNonFinite;
  layout.inputs = ch.inputs;
  layout.outputs = ch.outputs;
  if (ch.inputs > 1) reader.RequireSeparated(fields);
  const bool header = IsHeader(fields);
  if (header) {
    layout.columns = MatchColumns(reader, ch, fields);
    layout.width = fields.size();
    AppendHeader(output.Buffer(), ch.outputNames);
    if (!reader.Next(fields)) {
      output.Finish();
      return;
    }
  } else {
    for (int i = 0; i < ch.inputs; ++i) layout.columns[i] = i;
  }

  // The first data row here, where --init starts the network from it.
  {
    QeMathLA::vector<double> x(ch.inputs);
    QeMathLA::vector<double> y(ch.outputs);
    ParseRow(reader, fields, layout.columns, layout.width, options.allowNonFinite, x.data);
    if (options.init) InitializeAtSteadyState(*net, x, ch);
    net->CalculateOutput(x);
    net->GetOutput(y);
    AppendRow(output.Buffer(), y.data, ch.outputs);
  }

  LineBlockReader blocks(input.Get(), input.Name(), reader.Unread(), reader.Line(), reader.Ended());
  {
    Workshop workshop(layout, networks, dynamic);
    workshop.Start(blocks, threads);
    for (BlockPtr b; (b = workshop.Take()) != nullptr;) {
      output.Write(b->out);
      if (b->error) std::rethrow_exception(b->error);
      if (b->last) break;
      workshop.Done(std::move(b));
    }
  }
  output.Finish();
}

}  // namespace qenn_tool
