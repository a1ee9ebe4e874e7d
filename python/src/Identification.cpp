// qennrt.train_narx: dynamic models identified from plant data
// (libqemo_ident), over numpy arrays and pandas DataFrames; the figures of a
// fit (NarxFit, NarxStage, NarxEpoch); and Network.simulate, the free run
// from the steady state of the first row.
//
// The data are copied into the component's plain arrays with the
// interpreter lock held; training then runs without it. After an epoch the
// lock is taken back on the calling thread, for on_epoch (after every epoch)
// and to look for a pending signal (without on_epoch, a few times a
// second): an exception raised there (KeyboardInterrupt, or one from
// on_epoch) ends training after that epoch and propagates; on_epoch
// returning True ends it too, and the best weights so far are returned.
// Refusals of the component raise qennrt.IdentificationError, a ValueError
// whose str() is the component's one-line message.
#include "QennPy.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include <ident/CQeIdentificationError.h>
#include <ident/CQeNarxIdentification.h>

namespace qennpy {

namespace {

using NetPtr = boost::shared_ptr<CQeNN>;

// The exception class is kept in a heap object that is never freed, so no static destructor drops
// a Python reference at process exit, when the interpreter may already be gone. It holds nothing
// until BindIdentification assigns the class.
py::object& IdentificationErrorType() {
  static py::object* type = nullptr;
  if (type == nullptr) type = new py::object();
  return *type;
}

// Supplies the text of the Python exception's kind attribute. The return after the switch covers a
// value that is none of the enumerators.
const char* KindName(CQeIdentificationError::Kind kind) {
  switch (kind) {
    case CQeIdentificationError::BadOptions:
      return "bad_options";
    case CQeIdentificationError::BadData:
      return "bad_data";
    case CQeIdentificationError::NoSteadyState:
      return "no_steady_state";
  }
  return "bad_data";
}

const char* StageName(CQeNarxEpoch::Stage stage) {
  return stage == CQeNarxEpoch::Stage::SeriesParallel ? "series_parallel" : "parallel";
}

// True for a pandas DataFrame or Series, recognised only once pandas is
// imported (no other object can be one).
bool IsPandas(const py::handle& x, const char* type) {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("pandas")) return false;
  return py::isinstance(x, modules["pandas"].attr(type));
}

// Samples of one side (inputs or outputs): rows x cols, row-major, with the
// column names a DataFrame or a named Series gives.
struct Table {
  std::vector<double> values;
  int rows = 0;
  int cols = 0;
  // Stays empty for a plain array or an unnamed Series. TrainNarx compares its size with cols to
  // tell whether the side is named.
  std::vector<std::string> names;
};

std::string Quoted(const std::string& s) {
  return "'" + s + "'";
}

// The samples of x: a numpy array (1-D for one column), a DataFrame (only
// the columns `select` names, in that order, when it names any) or a
// Series. Every column used must be numeric; columns left out may hold
// anything.
Table ToTable(const py::object& x, const std::string& what,
              const std::vector<std::string>* select) {
  if (x.is_none()) ValueError(what + " must not be None");
  Table t;
  py::module_ np = py::module_::import("numpy");
  py::object source = x;
  if (IsPandas(x, "DataFrame")) {
    std::vector<std::string> columns;
    for (const py::handle c : x.attr("columns")) columns.emplace_back(py::str(c));
    auto count = [&](const std::string& name) {
      return std::count(columns.begin(), columns.end(), name);
    };
    if (select != nullptr) {
      for (const std::string& name : *select) {
        if (count(name) == 0)
          throw py::key_error(what + ": the DataFrame has no column " + Quoted(name));
        // Indexing by a duplicated label returns every column that bears it, and the names would
        // then no longer pair up with the columns. So each name must match one column and stand
        // once in the list.
        if (count(name) > 1 || std::count(select->begin(), select->end(), name) > 1)
          ValueError(what + ": the column " + Quoted(name) + " is named more than once");
      }
      source = x.attr("__getitem__")(py::cast(*select));
      t.names = *select;
    } else {
      // The labels are compared as text, so the columns 1 and '1' clash here too: both would give
      // a channel the same name.
      for (const std::string& name : columns)
        if (count(name) > 1)
          ValueError(what + ": the DataFrame has more than one column " + Quoted(name));
      t.names = columns;
    }
    source = source.attr("to_numpy")();
  } else if (IsPandas(x, "Series")) {
    if (!x.attr("name").is_none()) t.names.emplace_back(py::str(x.attr("name")));
    source = x.attr("to_numpy")();
  }
  py::array a;
  try {
    // Gives dense row-major doubles from whatever number type came in, and raises for text that is
    // no number. The result has at least one dimension, so a bare number such as 5.0 is read as
    // one row of one column.
    a = np.attr("ascontiguousarray")(source, "float64");
  } catch (py::error_already_set& e) {
    ValueError(what + " must hold numbers only (" + std::string(py::str(e.value())) + ")");
  }
  if (a.ndim() == 1) {
    t.rows = static_cast<int>(a.shape(0));
    t.cols = 1;
  } else if (a.ndim() == 2) {
    t.rows = static_cast<int>(a.shape(0));
    t.cols = static_cast<int>(a.shape(1));
  } else {
    ValueError(what + " must be a 1-D array (rows) or a 2-D array (rows, columns), got shape " +
               ShapeText(a));
  }
  // The number of samples must fit an int: with 4 columns at most 2147483647 / 4 = 536870911 rows
  // pass. The test reads the shape itself because t.rows has already been cast to int, and
  // max(t.cols, 1) avoids a division by zero for a table without columns.
  if (a.shape(0) > std::numeric_limits<int>::max() / std::max(t.cols, 1))
    ValueError(what + " has too many rows");
  const DoubleArray d = a.cast<DoubleArray>();
  t.values.assign(d.data(), d.data() + d.size());
  return t;
}

// A list of names from a string or an iterable of strings.
std::vector<std::string> NameList(const py::object& names, const char* what) {
  // A string is itself iterable, so it is taken whole before the loop; otherwise 'flow' would
  // become the four names f, l, o and w.
  if (py::isinstance<py::str>(names)) return {names.cast<std::string>()};
  std::vector<std::string> list;
  try {
    for (const py::handle n : names) {
      if (!py::isinstance<py::str>(n)) ValueError(std::string(what) + " must be names (strings)");
      list.push_back(n.cast<std::string>());
    }
  } catch (py::error_already_set&) {
    // Reached when names cannot be iterated or its iterator raises. The ValueError from inside the
    // loop is a different C++ type and passes this handler with its own message.
    ValueError(std::string(what) + " must be a name or a list of names");
  }
  return list;
}

// A Python integer (or any object that is one, such as a numpy integer)
// within [lo, hi]; ValueError naming `what` otherwise (a bool or a float is
// no count).
long long WholeNumber(const py::handle& x, const std::string& what, long long lo, long long hi) {
  // A bool is an int to Python and offers __index__, so it needs a test of its own. A float has no
  // __index__ and fails the second test.
  if (py::isinstance<py::bool_>(x) || PyIndex_Check(x.ptr()) == 0)
    ValueError(what + " must be a whole number, got " + std::string(py::repr(x)));
  const py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(x.ptr()));
  // An object may offer __index__ and still refuse the call, as a numpy array of several elements
  // does. The pending Python error is cleared so that the ValueError can take its place.
  if (!n) {
    PyErr_Clear();
    ValueError(what + " must be a whole number, got " + std::string(py::repr(x)));
  }
  int overflow = 0;
  // A value too large for long long sets overflow and raises no Python error, so 2**70 gets the
  // same range message as a number just above hi.
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (overflow != 0 || v < lo || v > hi)
    ValueError(what + " must be from " + std::to_string(lo) + " to " + std::to_string(hi) +
               ", got " + std::string(py::repr(x)));
  return v;
}

// One run id a row. Whole numbers are the ids themselves, so the
// component's messages name them; any other values (text, as the tool reads
// its --run column) become ids in the order the runs first come, and a run
// that comes back after another is refused here, naming its value. Rows
// count from 1 in the messages, as in the component's own.
std::vector<std::int64_t> RunIds(const py::object& runs, int rows) {
  py::module_ np = py::module_::import("numpy");
  py::object source = runs;
  if (IsPandas(runs, "Series")) source = runs.attr("to_numpy")();
  py::array a = np.attr("asarray")(source);
  if (a.ndim() != 1 || a.shape(0) != rows)
    ValueError("runs must be a 1-D array of " + std::to_string(rows) +
               " ids (one a row), got shape " + ShapeText(a));
  std::vector<std::int64_t> ids(static_cast<std::size_t>(rows));
  const char kind = a.dtype().kind();
  // Integers keep their values, and False and True become 0 and 1. The search for a run that comes
  // back belongs to the last branch and is not made on this path.
  if (kind == 'i' || kind == 'u' || kind == 'b') {
    const auto d = np.attr("ascontiguousarray")(a, "int64")
                       .cast<py::array_t<std::int64_t, py::array::c_style>>();
    std::copy(d.data(), d.data() + rows, ids.begin());
    return ids;
  }
  if (kind == 'f') {
    const DoubleArray d = np.attr("ascontiguousarray")(a, "float64").cast<DoubleArray>();
    constexpr double kLimit = 9007199254740992.0;  // 2^53: every whole number below is exact
    bool whole = true;
    for (int r = 0; r < rows; ++r) {
      const double v = d.data()[r];
      if (std::isnan(v)) ValueError("runs: row " + std::to_string(r + 1) + " holds no id (nan)");
      // One fractional, infinite or very large value makes the whole column fall through to coding
      // by first appearance: 1.5, 1.5, 2.0 gives 0, 0, 1. The loop still goes on, so that a nan in
      // a later row is found.
      whole = whole && std::fabs(v) < kLimit && v == std::floor(v);
    }
    if (whole) {
      for (int r = 0; r < rows; ++r)
        ids[static_cast<std::size_t>(r)] = static_cast<std::int64_t>(d.data()[r]);
      return ids;
    }
  }
  // Any other ids: by first appearance.
  const py::list values = a.attr("tolist")();
  py::dict first;  // id -> (code, first row)
  for (int r = 0; r < rows; ++r) {
    const py::object v = values[static_cast<std::size_t>(r)];
    // A row equal to the one before continues its run. This must be settled before the dictionary
    // is asked, because the current run is already in it and would be reported as coming back.
    if (r > 0 && v.equal(values[static_cast<std::size_t>(r - 1)])) {
      ids[static_cast<std::size_t>(r)] = ids[static_cast<std::size_t>(r - 1)];
      continue;
    }
    if (first.contains(v)) {
      const py::tuple seen = first[v];
      ValueError("runs: row " + std::to_string(r + 1) + ": run " + std::string(py::repr(v)) +
                 " comes back after other runs (it began at row " +
                 std::to_string(seen[1].cast<int>() + 1) +
                 "); the rows of a run must be consecutive");
    }
    // The number of runs seen so far is the next code. The ids 'a', 'a', 'b' give 0, 0, 1, while
    // 'a', 'b', 'a' is refused at row 3, with the message that run 'a' began at row 1.
    const auto code = static_cast<std::int64_t>(py::len(first));
    first[v] = py::make_tuple(code, r);
    ids[static_cast<std::size_t>(r)] = code;
  }
  return ids;
}

// The match is exact, so 'Tanh' is refused.
CQeNarxOptions::Activation ParseActivation(const std::string& name) {
  if (name == "tanh") return CQeNarxOptions::Activation::Tanh;
  if (name == "sigmoid") return CQeNarxOptions::Activation::Sigmoid;
  if (name == "ryb") return CQeNarxOptions::Activation::Ryb;
  ValueError("activation must be 'tanh', 'sigmoid' or 'ryb', got '" + name + "'");
}

std::vector<int> HiddenLayers(const py::object& hidden) {
  std::vector<int> layers;
  // A single number has __index__ and is no sequence. Both tests are needed because a numpy array
  // offers __index__ as well and has to reach the list branch below. A bool is kept out here and
  // then refused as no sequence.
  if (PyIndex_Check(hidden.ptr()) != 0 && PySequence_Check(hidden.ptr()) == 0 &&
      !py::isinstance<py::bool_>(hidden)) {
    layers.push_back(static_cast<int>(WholeNumber(hidden, "hidden", 1, 100000)));
    return layers;
  }
  if (!py::isinstance<py::sequence>(hidden) || py::isinstance<py::str>(hidden))
    ValueError("hidden must be the PEs of each hidden layer: a whole number or a list of them");
  // An empty list passes and leaves layers empty, which stands for a model without hidden layers.
  for (const py::handle n : hidden)
    layers.push_back(static_cast<int>(WholeNumber(n, "hidden: every layer's PEs", 1, 100000)));
  return layers;
}

// What a fit returns besides the network: the component's figures and the
// report of every epoch.
struct NarxFit {
  CQeNarxResult result;
  std::vector<CQeNarxEpoch> history;
};

std::vector<std::string> DefaultNames(const std::string& stem, int count) {
  if (count == 1) return {stem};
  std::vector<std::string> names;
  for (int k = 1; k <= count; ++k) names.push_back(stem + std::to_string(k));
  return names;
}

// Rounds to six significant digits, not to a fixed number of decimals: 0.0123456789 prints as
// 0.0123457. The longest result is well within the 32 bytes.
std::string Fixed(double x) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", x);
  return buffer;
}

// Turns settings and samples into plain C++ data with the interpreter lock held, trains without
// it, then returns the pair (network, fit). What is refused here raises ValueError or KeyError. A
// CQeIdentificationError from the component passes straight through and becomes a Python exception
// in the translator that BindIdentification registers.
py::tuple TrainNarx(const py::object& u, const py::object& y, const py::object& lags,
                    const py::object& hidden, const std::string& activation, int epochs,
                    int patience, double minImprovement, double validation, const py::object& seed,
                    bool closedLoop, const py::object& period, const py::object& runs,
                    const py::object& inputs, const py::object& outputs,
                    const py::object& onEpoch) {
  CQeNarxOptions options;
  // The order of the tests counts: the length is asked only of a sequence, and the string test
  // keeps '12' from passing as a pair.
  if (!py::isinstance<py::sequence>(lags) || py::isinstance<py::str>(lags) || py::len(lags) != 2)
    ValueError("lags must be a pair (NY, NU): the output lags and the input lags");
  const py::sequence pair = lags.cast<py::sequence>();
  constexpr long long kIntMax = std::numeric_limits<int>::max();
  // These bounds only make sure that the cast to int keeps the value. A zero or negative count is
  // passed on to Train as it is.
  options.outputLags = static_cast<int>(WholeNumber(pair[0], "lags: NY", -kIntMax, kIntMax));
  options.inputLags = static_cast<int>(WholeNumber(pair[1], "lags: NU", -kIntMax, kIntMax));
  options.hidden = HiddenLayers(hidden);
  options.activation = ParseActivation(activation);
  options.epochs = epochs;
  options.patience = patience;
  options.minImprovement = minImprovement;
  options.validation = validation;
  // The option is unsigned, but seeds are read through a long long, so they run from 0 to 2^63 -
  // 1.
  options.seed = static_cast<std::uint64_t>(
      WholeNumber(seed, "seed", 0, std::numeric_limits<long long>::max()));
  options.closedLoop = closedLoop;
  // With None the option keeps the value a default CQeNarxOptions has.
  if (!period.is_none())
    options.period = static_cast<int>(WholeNumber(period, "period", -kIntMax, kIntMax));

  // A column name as runs picks that column of the input DataFrame, which
  // is then no input. The columns of a DataFrame are picked before they are
  // read, so others may hold anything (time stamps, text).
  const bool uFrame = IsPandas(u, "DataFrame");
  const bool yFrame = IsPandas(y, "DataFrame");
  // runs comes in three forms: None, a string naming a column of u, or the ids themselves, one a
  // row.
  const bool runColumn = py::isinstance<py::str>(runs);
  if (runColumn && !uFrame)
    ValueError("runs names a column (" + Quoted(runs.cast<std::string>()) +
               "), so u must be a DataFrame");
  std::vector<std::string> inSelect;
  // ToTable gets a selection in two cases: inputs names the columns, or runs takes one column away
  // from the rest. In the other cases it gets nullptr and reads every column.
  const bool inPicked = uFrame && (!inputs.is_none() || runColumn);
  if (uFrame && !inputs.is_none()) {
    inSelect = NameList(inputs, "inputs");
    // As the tool refuses a column chosen twice.
    if (runColumn && std::count(inSelect.begin(), inSelect.end(), runs.cast<std::string>()) > 0)
      ValueError("runs: the column " + Quoted(runs.cast<std::string>()) + " is also an input");
  } else if (inPicked) {
    // Without inputs, every column but the run column is an input: the columns T, F, run with
    // runs='run' leave T, F.
    const std::string column = runs.cast<std::string>();
    for (const py::handle c : u.attr("columns"))
      if (std::string(py::str(c)) != column) inSelect.emplace_back(py::str(c));
  }
  std::vector<std::string> outSelect;
  if (yFrame && !outputs.is_none()) outSelect = NameList(outputs, "outputs");
  Table in = ToTable(u, "u", inPicked ? &inSelect : nullptr);
  Table out = ToTable(y, "y", yFrame && !outputs.is_none() ? &outSelect : nullptr);
  py::object runValues = runs;
  if (runColumn) {
    const std::string column = runs.cast<std::string>();
    // A name that matches no column removed nothing from the selection above, so the missing
    // column has to be reported here.
    if (!u.attr("columns").attr("__contains__")(py::str(column)).cast<bool>())
      throw py::key_error("runs: the DataFrame u has no column " + Quoted(column));
    runValues = u.attr("__getitem__")(py::str(column));
    // Indexing a DataFrame by a label that occurs twice gives a DataFrame instead of a Series,
    // which is how the duplicate shows.
    if (IsPandas(runValues, "DataFrame"))
      ValueError("runs: the DataFrame u has more than one column " + Quoted(column));
  }
  // Names given for an array's (or a Series') columns.
  auto name = [](Table& t, const py::object& names, const char* what, const char* side) {
    const std::vector<std::string> list = NameList(names, what);
    if (static_cast<int>(list.size()) != t.cols)
      ValueError(std::string(what) + ": " + std::to_string(list.size()) + " names for " +
                 std::to_string(t.cols) + " columns of " + side);
    t.names = list;
  };
  // For a DataFrame, inputs and outputs have already selected columns. For anything else they only
  // name them, so there must be one name a column, and a Series' own name is replaced.
  if (!uFrame && !inputs.is_none()) name(in, inputs, "inputs", "u");
  if (!yFrame && !outputs.is_none()) name(out, outputs, "outputs", "y");
  if (in.rows != out.rows)
    ValueError("u and y must have the same number of rows, got " + std::to_string(in.rows) +
               " and " + std::to_string(out.rows));

  CQeNarxData data;
  data.inputs = in.cols;
  data.outputs = out.cols;
  // The moves take only the samples; rows, cols and names of both tables are still read below.
  data.u = std::move(in.values);
  data.y = std::move(out.values);
  if (!runValues.is_none()) data.runs = RunIds(runValues, in.rows);
  // The names become the tags, inputs first, which names every channel or
  // none: a side without names beside one with them is called u or y
  // (u1, u2, ... for several columns).
  const bool inNamed = static_cast<int>(in.names.size()) == in.cols;
  const bool outNamed = static_cast<int>(out.names.size()) == out.cols;
  // A DataFrame u with columns T and F beside a plain array y of two columns gives the tags T, F,
  // y1, y2. When neither side has names, both name options stay untouched.
  if (inNamed || outNamed) {
    options.inputNames = inNamed ? in.names : DefaultNames("u", in.cols);
    options.outputNames = outNamed ? out.names : DefaultNames("y", out.cols);
  }

  // The two callbacks below capture fit, raised and stopAsked by reference, so these are declared
  // outside the block that trains and outlive it.
  auto fit = std::make_unique<NarxFit>();
  std::exception_ptr raised;
  bool stopAsked = false;
  // Without on_epoch the lock is taken back only to look for signals, at
  // most every kSignalCheck: another thread busy in Python may hold the lock
  // for its whole switch interval before handing it over.
  constexpr std::chrono::milliseconds kSignalCheck{50};
  const bool callback = !onEpoch.is_none();
  auto lastCheck = std::chrono::steady_clock::now();
  options.onEpoch = [&](const CQeNarxEpoch& e) {
    // Training calls this without the interpreter lock, so nothing of Python may be touched before
    // the lock is acquired below. Recording comes first, so history also holds the epoch that ends
    // the training.
    fit->history.push_back(e);
    // Once an exception is held, later epochs are only recorded. Python is not entered again, and
    // the first exception is the one that propagates.
    if (raised) return;
    const auto now = std::chrono::steady_clock::now();
    // With epochs of 10 ms and no on_epoch, the lock is taken about every fifth epoch. With
    // on_epoch this return is never taken, since the callback is due each time.
    if (!callback && now - lastCheck < kSignalCheck) return;
    lastCheck = now;
    py::gil_scoped_acquire lock;
    try {
      // Any true value asks for the stop, not just True. A callback without a return statement
      // gives None, which is false, and training goes on.
      if (callback && py::bool_(onEpoch(e))) stopAsked = true;
      // Runs the Python handlers of signals that have arrived. For Ctrl-C the usual handler raises
      // KeyboardInterrupt, which is then carried on as a C++ exception.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    } catch (...) {
      // The exception is stored instead of being thrown through the component's training loop, and
      // is rethrown after Train returns. The lock is declared outside the try, so it is still held
      // here, where the exception may own Python references.
      raised = std::current_exception();
    }
  };
  // Both conditions end training in the same way and differ only afterwards: a stored exception is
  // rethrown and no network is returned, while a stop that was asked for returns the network and
  // its fit.
  options.stopRequested = [&]() { return stopAsked || raised != nullptr; };

  {
    // This block ends before any Python object is made below. If Train throws, unwinding takes the
    // lock back before pybind11 translates the exception.
    py::gil_scoped_release release;
    fit->result = CQeNarxIdentification::Train(data, options);
  }
  if (raised) std::rethrow_exception(raised);
  NetPtr net = fit->result.network;
  // The network leaves only as the first element of the tuple. If the fit kept its reference, a
  // caller who stores just the fit would keep the whole network in memory.
  fit->result.network.reset();
  return py::make_tuple(net, py::cast(std::move(fit)));
}

py::array Simulate(CQeNN& net, const DoubleArray& U) {
  // Comes before the first read of the network, because another thread may be running it with the
  // interpreter lock released.
  NetworkUse::Check(&net);
  if (net.GetNumLayers() == 0) ValueError("the network has no layers");
  RequireEndpoints(net);
  // The sink dimension is the number of columns U must have; the source dimension is the number of
  // columns of the result.
  const int in = net.GetSinkDim();
  const int out = net.GetSourceDim();
  if (U.ndim() != 2 || U.shape(1) != in)
    ValueError("U must be a 2-D array of shape (rows, " + std::to_string(in) + "), got shape " +
               ShapeText(U));
  const py::ssize_t rows = U.shape(0);
  // The span reads U's own buffer without a copy. The reference U stays valid for the whole call,
  // also while the lock is released.
  const std::span<const double> values(U.data(), static_cast<std::size_t>(rows * in));
  std::vector<double> y;
  {
    // The network is marked before the lock is released, so no other thread finds it free in
    // between. Destruction runs in reverse: the lock is taken back first, then the networks are
    // unmarked, also when the simulation throws.
    NetworkUse use(&net);
    py::gil_scoped_release release;
    y = CQeNarxIdentification::Simulate(net, values);
  }
  py::array_t<double> result({rows, static_cast<py::ssize_t>(out)});
  // Relies on y holding rows x out values, row by row, which is the size result was made with.
  std::copy(y.begin(), y.end(), result.mutable_data());
  return result;
}

std::string EpochRepr(const CQeNarxEpoch& e) {
  std::string s = std::string("<qennrt.NarxEpoch ") + StageName(e.stage) + " " +
                  std::to_string(e.epoch) + "/" + std::to_string(e.maxEpochs) + ": training " +
                  Fixed(e.trainingError);
  if (e.hasValidation) s += ", validation " + Fixed(e.validationError);
  return s + (e.best ? " (best)>" : ">");
}

// The errors shown are those of the whole fit, followed by the epochs of both stages, for example
// "; epochs 40 one-step-ahead, 25 free-run". A stage that did not run shows 0.
std::string FitRepr(const NarxFit& f) {
  const CQeNarxResult& r = f.result;
  std::string s = "<qennrt.NarxFit: free-run RMS error " + Fixed(r.trainingError) + " (training)";
  if (r.hasValidation) s += ", " + Fixed(r.validationError) + " (validation)";
  s += "; epochs " + std::to_string(r.seriesParallel.epochs) + " one-step-ahead, " +
       std::to_string(r.parallel.epochs) + " free-run";
  return s + (r.interrupted ? "; interrupted>" : ">");
}

}  // namespace

// Needs the Network class to be in m already, since two methods are added to it at the end. The
// exception class is created before the translator that uses it is registered.
void BindIdentification(py::module_& m) {
  IdentificationErrorType() = py::reinterpret_borrow<py::object>(PyErr_NewExceptionWithDoc(
      "qennrt.IdentificationError",
      "Plant data or settings that train_narx refuses, or a network without a steady state "
      "where Network.simulate starts. str() is one line naming the setting or the row; kind is "
      "bad_options, bad_data or no_steady_state.",
      PyExc_ValueError, nullptr));
  m.attr("IdentificationError") = IdentificationErrorType();
  // pybind11 fixes the translator's signature, the pointer by value.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Only CQeIdentificationError is caught. Any other type leaves this function again, and
      // pybind11 passes it on to its other translators.
      if (p) std::rethrow_exception(p);
    } catch (const CQeIdentificationError& e) {
      // The instance is built by hand so that kind can be set on it before it becomes the current
      // Python error.
      py::object error = IdentificationErrorType()(e.what());
      error.attr("kind") = py::str(KindName(e.GetKind()));
      PyErr_SetObject(IdentificationErrorType().ptr(), error.ptr());
    }
  });

  // Neither this class nor the two after it has a constructor for Python, and their members are
  // read-only, so scripts get instances only from a fit.
  py::class_<CQeNarxEpoch>(m, "NarxEpoch",
                           "One epoch of a fit: errors in output standard deviations, of the "
                           "weights the epoch starts with.")
      .def_property_readonly(
          "stage", [](const CQeNarxEpoch& e) { return StageName(e.stage); },
          "'series_parallel' (one step ahead) or 'parallel' (free run).")
      .def_readonly("epoch", &CQeNarxEpoch::epoch, "From 1 in each stage.")
      .def_readonly("max_epochs", &CQeNarxEpoch::maxEpochs)
      .def_readonly("training_error", &CQeNarxEpoch::trainingError,
                    "The one-step-ahead error in the first stage, the free-run error in the "
                    "second.")
      .def_readonly("validation_error", &CQeNarxEpoch::validationError,
                    "The free-run error of the held-out tail.")
      .def_readonly("has_validation", &CQeNarxEpoch::hasValidation)
      .def_readonly("best", &CQeNarxEpoch::best, "The lowest monitored error of the stage so far.")
      .def("__repr__", &EpochRepr);

  py::class_<CQeNarxStageResult>(m, "NarxStage", "How one stage of a fit ended.")
      .def_readonly("epochs", &CQeNarxStageResult::epochs, "Epochs run (0: the stage did not run).")
      .def_readonly("best_epoch", &CQeNarxStageResult::bestEpoch,
                    "The epoch whose weights the stage kept.")
      .def_readonly("training_error", &CQeNarxStageResult::trainingError)
      .def_readonly("validation_error", &CQeNarxStageResult::validationError)
      .def_readonly("stopped_early", &CQeNarxStageResult::stoppedEarly,
                    "No lower validation error for `patience` epochs.")
      .def_readonly("converged", &CQeNarxStageResult::converged,
                    "No step lowered the error any more.")
      .def_readonly("interrupted", &CQeNarxStageResult::interrupted);

  // The class uses pybind11's default holder, a unique_ptr, which is what lets TrainNarx hand over
  // its fit by moving the pointer. Reading history builds a new list each time, so a loop over
  // many epochs should fetch it once.
  py::class_<NarxFit>(m, "NarxFit", R"doc(
The figures of a fit. Errors are root mean squares in output standard
deviations over the training rows; training_error and validation_error are
the free-run simulation errors of the returned network over the training
sequences and the held-out tail (equal without validation rows).)doc")
      .def_property_readonly(
          "series_parallel", [](const NarxFit& f) { return f.result.seriesParallel; },
          "The one-step-ahead stage.")
      .def_property_readonly(
          "parallel", [](const NarxFit& f) { return f.result.parallel; },
          "The free-run stage (epochs 0 with closed_loop=False).")
      .def_property_readonly("training_error",
                             [](const NarxFit& f) { return f.result.trainingError; })
      .def_property_readonly("validation_error",
                             [](const NarxFit& f) { return f.result.validationError; })
      .def_property_readonly("has_validation",
                             [](const NarxFit& f) { return f.result.hasValidation; })
      .def_property_readonly(
          "interrupted", [](const NarxFit& f) { return f.result.interrupted; },
          "on_epoch asked to stop.")
      .def_property_readonly(
          "training_rows", [](const NarxFit& f) { return f.result.trainingRows; },
          "Rows of the training sequences, their first lags included.")
      .def_property_readonly("validation_rows",
                             [](const NarxFit& f) { return f.result.validationRows; })
      .def_property_readonly(
          "sequences", [](const NarxFit& f) { return f.result.sequences; },
          "Training sequences: the runs, and the part of a run before the "
          "held-out tail.")
      .def_property_readonly(
          "states", [](const NarxFit& f) { return f.result.states; },
          "The network's state entries: outputs x NY + inputs x (NU - 1).")
      .def_property_readonly(
          "history", [](const NarxFit& f) { return f.history; },
          "Every epoch's NarxEpoch, both stages, in order.")
      .def("__repr__", &FitRepr);

  // The defaults in the Python signature are read from a default-constructed options object, so a
  // change in the component shows up here without a second edit. They are converted while def
  // runs, so this local need not live longer.
  const CQeNarxOptions defaults;
  m.def("train_narx", &TrainNarx, py::arg("u"), py::arg("y"), py::arg("lags"), py::arg("hidden"),
        py::kw_only(), py::arg("activation") = "tanh", py::arg("epochs") = defaults.epochs,
        py::arg("patience") = defaults.patience,
        py::arg("min_improvement") = defaults.minImprovement,
        py::arg("validation") = defaults.validation, py::arg("seed") = defaults.seed,
        py::arg("closed_loop") = defaults.closedLoop, py::arg("period") = py::none(),
        py::arg("runs") = py::none(), py::arg("inputs") = py::none(),
        py::arg("outputs") = py::none(), py::arg("on_epoch") = py::none(), R"doc(
Identifies a dynamic model y(t) = F(y(t-1..t-NY), u(t..t-NU+1)) from plant
data and returns (network, fit): an ordinary dynamic qennrt.Network that
takes u(t) and gives y(t), one evaluation a sample, and its NarxFit.

u and y: the inputs and outputs, one row a sample at one period, as numpy
arrays (1-D for one column) or pandas DataFrames / Series, whose column
names name the network's channels. lags=(NY, NU): output lags and input
lags, the current input counting as the first. hidden: the PEs of each
hidden layer ([] for a linear model). runs: one id a row telling the
experiments apart (numbers or text: consecutive rows with the same id are
one run), or the name of a column of the DataFrame u; no sequence is
fitted across two runs. inputs / outputs: the
columns of a DataFrame to use, in order, or names for an array's columns.
period: the network's sample period in seconds. The other settings, and
what they default to, are those of `qenn train --lags`; the same data,
settings and seed give the same network, bit for bit.

on_epoch(epoch) runs after every epoch with a NarxEpoch; returning True
stops training there, keeping the best weights so far. Training runs
without the interpreter lock. Refused data or settings raise
qennrt.IdentificationError.)doc");

  // The two functions below are set as attributes on the existing class; is_method makes them bind
  // self like ordinary methods.
  py::object cls = m.attr("Network");
  cls.attr("dominant_time_constant") = py::cpp_function(
      [](CQeNN& net, const DoubleArray& u) {
        // The interpreter lock stays held through this call, so it only checks. Simulate gives the
        // lock up and therefore marks the network with a NetworkUse.
        NetworkUse::Check(&net);
        if (net.GetNumLayers() == 0) ValueError("the network has no layers");
        RequireEndpoints(net);
        // Kept as a named local because the span passed below points into its storage.
        const QeMathLA::vector<double> x = ToVector(u, net.GetSinkDim(), "u (one value per input)");
        return CQeNarxIdentification::DominantTimeConstant(
            net, std::span<const double>(x.data, static_cast<std::size_t>(x.size)));
      },
      py::name("dominant_time_constant"), py::is_method(cls), py::arg("u"),
      "The slowest mode of the linearisation at the steady state of u, in seconds of the "
      "network's period: -period / ln rho, rho the largest eigenvalue modulus of A; 0 without "
      "state, inf for a mode that does not decay. IdentificationError where u has no steady "
      "state.");
  cls.attr("simulate") = py::cpp_function(
      [](const py::object& self, const py::object& U) -> py::object {
        // self arrives as a Python object because the DataFrame path also reads its input_names
        // and output_names attributes; the C++ reference is taken from it here.
        CQeNN& net = self.cast<CQeNN&>();
        if (!IsPandas(U, "DataFrame")) return Simulate(net, U.cast<DoubleArray>());
        // The input columns by the input names, as evaluate takes them.
        const std::vector<std::string> names =
            self.attr("input_names").cast<std::vector<std::string>>();
        // Testing the names first gives an error that tells which column is missing. Further
        // columns in U are allowed.
        for (const std::string& name : names)
          if (!U.attr("columns").attr("__contains__")(py::str(name)).cast<bool>())
            throw py::key_error("the DataFrame has no column " + Quoted(name));
        py::module_ np = py::module_::import("numpy");
        // Indexing by the list puts the columns in the network's input order and drops the rest:
        // for the inputs T, F a frame with the columns F, note, T is read as T, F, and text in
        // note does no harm.
        const DoubleArray X = np.attr("ascontiguousarray")(
            U.attr("__getitem__")(py::cast(names)).attr("to_numpy")(), "float64");
        // The result takes over U's index, so each row of outputs carries the label, such as a
        // time stamp, of the row of inputs it belongs to.
        return py::module_::import("pandas").attr("DataFrame")(
            Simulate(net, X), py::arg("index") = U.attr("index"),
            py::arg("columns") = self.attr("output_names"));
      },
      py::name("simulate"), py::is_method(cls), py::arg("U"),
      "The free run over the rows of U (rows, inputs) from the steady state of the first row, "
      "as `qenn eval --init` runs it: one row of outputs a row. A DataFrame gives its input "
      "columns by the input names and gets a DataFrame of the outputs, as in evaluate. The "
      "network is left at the last row. IdentificationError when the first row has no steady "
      "state. Runs without the interpreter lock.");
}

}  // namespace qennpy
