/*
 * Checks the settings and data of an identification, then cuts the rows into training and
 * validation sequences. The constructor goes through channel counts, settings, sizes, values,
 * runs, the tail and the variation of the outputs in that order, and later steps rely on what
 * earlier ones established. The first failure throws through Bad, as BadOptions for settings and
 * BadData for data. A constructed object therefore has at least one training sequence with a row
 * to predict.
 */
#include "QeNarxSequences.h"

#include <ident/CQeIdentificationError.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace qeident {

namespace {

[[noreturn]] void Bad(CQeIdentificationError::Kind kind, const std::string& message) {
  throw CQeIdentificationError(kind, message);
}

std::string Rows(int n) {
  return std::to_string(n) + (n == 1 ? " row" : " rows");
}

// "input 2", or its name in quotes when the options name the channels.
std::string Channel(const CQeNarxOptions& o, bool output, std::size_t k) {
  const std::vector<std::string>& names = output ? o.outputNames : o.inputNames;
  // k counts from 0 here and from 1 in the text. The size test also covers an empty name list,
  // which CheckOptions allows.
  if (k < names.size()) return std::string(output ? "output" : "input") + " \"" + names[k] + "\"";
  return std::string(output ? "output " : "input ") + std::to_string(k + 1);
}

std::string Number(double x) {
  // 17 significant digits tell any two doubles apart, so 0.1 shows as 0.10000000000000001. The
  // longest such text has 24 characters.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", x);
  return buffer;
}

}  // namespace

// The channel counts serve to check the name lists; an empty list stands for unnamed channels and
// passes.
void CheckOptions(const CQeNarxOptions& o, int inputs, int outputs) {
  const auto bad = [](const std::string& m) { Bad(CQeIdentificationError::BadOptions, m); };
  const std::string limit = std::to_string(CQeNarxOptions::kMaxLags);
  if (o.outputLags < 1 || o.outputLags > CQeNarxOptions::kMaxLags)
    bad("the output lags NY must be from 1 to " + limit + ", not " + std::to_string(o.outputLags));
  if (o.inputLags < 1 || o.inputLags > CQeNarxOptions::kMaxLags)
    bad("the input lags NU must be from 1 to " + limit + ", not " + std::to_string(o.inputLags));
  for (int n : o.hidden)
    if (n < 1 || n > 100000)
      bad("every hidden layer needs from 1 to 100000 PEs, not " + std::to_string(n));
  if (o.epochs < 1) bad("the epochs must be at least 1, not " + std::to_string(o.epochs));
  if (o.patience < 1) bad("the patience must be at least 1, not " + std::to_string(o.patience));
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The least improvement below is tested the same way.
  if (!(o.validation >= 0.0 && o.validation < 1.0))
    bad("the validation fraction must be at least 0 and below 1, not " + Number(o.validation));
  if (!(o.minImprovement >= 0.0 && o.minImprovement < 1.0))
    bad("the least improvement must be at least 0 and below 1, not " + Number(o.minImprovement));
  if (o.period < 1) bad("the period must be at least 1 second, not " + std::to_string(o.period));
  if (!o.inputNames.empty() && static_cast<int>(o.inputNames.size()) != inputs)
    bad(std::to_string(o.inputNames.size()) + " input names for " + std::to_string(inputs) +
        " inputs");
  if (!o.outputNames.empty() && static_cast<int>(o.outputNames.size()) != outputs)
    bad(std::to_string(o.outputNames.size()) + " output names for " + std::to_string(outputs) +
        " outputs");
}

QeNarxSequences::QeNarxSequences(const CQeNarxData& data, const CQeNarxOptions& options) {
  const auto bad = [](const std::string& m) { Bad(CQeIdentificationError::BadData, m); };
  // Comes before the casts below, where a negative count would turn into a huge unsigned one.
  if (data.inputs < 1) bad("the data have no input column");
  if (data.outputs < 1) bad("the data have no output column");
  CheckOptions(options, data.inputs, data.outputs);
  const int rows = data.Rows();
  const auto in = static_cast<std::size_t>(data.inputs);
  const auto out = static_cast<std::size_t>(data.outputs);
  if (data.u.size() != static_cast<std::size_t>(rows) * in)
    bad("the inputs hold " + std::to_string(data.u.size()) +
        " values, not a whole number of rows of " + std::to_string(data.inputs));
  if (data.y.size() != static_cast<std::size_t>(rows) * out)
    bad("the outputs hold " + std::to_string(data.y.size()) + " values, " + Rows(rows) + " of " +
        std::to_string(data.outputs) + " need " +
        std::to_string(static_cast<std::size_t>(rows) * out));
  if (!data.runs.empty() && data.runs.size() != static_cast<std::size_t>(rows))
    bad("the run ids hold " + std::to_string(data.runs.size()) + " values for " + Rows(rows));
  // The scaling takes its statistics from the values rounded to single
  // precision: a finite value beyond that range would make them infinite.
  const auto usable = [&](int r, bool output, std::size_t k, double v) {
    if (!std::isfinite(v))
      bad("row " + std::to_string(r + 1) + ": " + Channel(options, output, k) + " is " + Number(v) +
          ", not a finite number");
    if (std::isinf(static_cast<float>(v)))
      bad("row " + std::to_string(r + 1) + ": " + Channel(options, output, k) + " is " + Number(v) +
          ", beyond the single-precision range of the scaling (about 3.4e38)");
  };
  for (int r = 0; r < rows; ++r) {
    for (std::size_t p = 0; p < in; ++p)
      usable(r, false, p, data.u[static_cast<std::size_t>(r) * in + p]);
    for (std::size_t k = 0; k < out; ++k)
      usable(r, true, k, data.y[static_cast<std::size_t>(r) * out + k]);
  }

  // NY 3 and NU 2 give 3 rows to start from, so 4 rows make the shortest usable sequence.
  m_start = std::max(options.outputLags, options.inputLags - 1);
  const int need = m_start + 1;
  const std::string lags = "the lags (NY " + std::to_string(options.outputLags) + ", NU " +
                           std::to_string(options.inputLags) + ") need " + Rows(need) + ": " +
                           std::to_string(m_start) + " to start from and one to predict";
  if (rows < need) bad(Rows(rows) + (rows == 1 ? " is" : " are") + " too few: " + lags);

  // The runs, each a block of consecutive rows.
  std::vector<Sequence> runs;
  // Maps a run id to the row where it began. Ids 1, 1, 2, 2, 1 open runs at rows 1 and 3, and row
  // 5 is refused because id 1 is already in the map.
  std::map<std::int64_t, int> seen;
  for (int r = 0; r < rows; ++r) {
    // Without run ids all rows after the first extend a single run. Row 0 skips this branch, so
    // back() has a run to extend.
    if (r > 0 && (data.runs.empty() || data.runs[r] == data.runs[r - 1])) {
      runs.back().end = r + 1;
      continue;
    }
    if (!data.runs.empty()) {
      const auto [it, fresh] = seen.emplace(data.runs[r], r);
      if (!fresh)
        bad("row " + std::to_string(r + 1) + ": run " + std::to_string(data.runs[r]) +
            " comes back after other runs (it began at row " + std::to_string(it->second + 1) +
            "); the rows of a run must be consecutive");
    }
    runs.push_back(Sequence{r, r + 1});
  }
  // A run that is too short as given is an error, whereas a short piece made by the cut below is
  // dropped.
  for (const Sequence& s : runs)
    if (s.Rows() < need)
      bad("the run of rows " + std::to_string(s.begin + 1) + " to " + std::to_string(s.end) +
          " has " + Rows(s.Rows()) + ", " + lags);

  // The tail.
  m_tailRows =
      options.validation > 0.0 ? static_cast<int>(std::lround(options.validation * rows)) : 0;
  if (options.validation > 0.0 && m_tailRows < need)
    bad("the validation tail of " + Rows(m_tailRows) + " (" + Number(options.validation) + " of " +
        Rows(rows) + ") is too short: " + lags);
  // 100 rows with validation 0.25 give a tail of 25 and a cut at 75. When 3 rows are needed, a run
  // [60, 90) splits into [60, 75) and [75, 90), while [73, 90) keeps just [75, 90), as the 2 rows
  // before the cut leave nothing to predict.
  const int cut = rows - m_tailRows;
  for (const Sequence& s : runs) {
    if (s.end <= cut) {
      m_training.push_back(s);
    } else if (s.begin >= cut) {
      m_validation.push_back(s);
    } else {
      if (cut - s.begin >= need) m_training.push_back(Sequence{s.begin, cut});
      if (s.end - cut >= need) m_validation.push_back(Sequence{cut, s.end});
    }
  }
  // Rounding can give the tail all the rows: 0.99 of 10 rows rounds to 10, the cut falls at 0 and
  // nothing is left to train on.
  if (m_training.empty())
    bad("no training sequence is left before the validation tail of " + Rows(m_tailRows) + ": " +
        lags);
  if (m_tailRows > 0 && m_validation.empty())
    bad("the validation tail of " + Rows(m_tailRows) + " holds no sequence long enough: " + lags);

  // An output that does not vary over the training rows, as the scaling
  // sees it (single precision), leaves nothing to fit.
  for (std::size_t k = 0; k < out; ++k) {
    // One reference value serves all training sequences, so an output that is constant within each
    // run but differs between runs still varies. 1.0 and 1.000000001 are equal in single precision
    // and do not. Indexing the first sequence relies on the check above that there is one.
    const float first =
        static_cast<float>(data.y[static_cast<std::size_t>(m_training[0].begin) * out + k]);
    bool varies = false;
    for (const Sequence& s : m_training)
      for (int r = s.begin; r < s.end && !varies; ++r)
        varies = static_cast<float>(data.y[static_cast<std::size_t>(r) * out + k]) != first;
    if (!varies)
      bad(Channel(options, true, k) +
          " holds the same value in all training rows: there "
          "is nothing to fit");
  }
}

// Includes the StartRows rows at the head of each sequence, for which nothing is predicted.
int QeNarxSequences::TrainingRows() const {
  int n = 0;
  for (const Sequence& s : m_training) n += s.Rows();
  return n;
}

}  // namespace qeident
