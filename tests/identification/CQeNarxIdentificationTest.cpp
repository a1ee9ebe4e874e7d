// The identification's contract apart from fit quality: the data and
// settings it refuses, runs kept apart, the held-out tail, reproducibility,
// the network it stores, interrupts, and the simulation from steady state.
#include <control/CQeStateSpace.h>
#include <control/CQeStateSpaceWorkspace.h>
#include <ident/CQeNarxIdentification.h>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeRTArchive.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "SimulatedProcesses.h"

namespace {

// y(t) = 0.8 y(t-1) + 0.2 u(t-1) + 0.1 u(t-1)^2: exact for NY 1, NU 2.
identtest::Process SmallProcess() {
  // In the step function index 0 is the most recent past sample, so y[0] is y(t-1) and u[0] is
  // u(t-1).
  identtest::Process p;
  p.step = [](const std::vector<double>& y, const std::vector<double>& u) {
    return 0.8 * y[0] + 0.2 * u[0] + 0.1 * u[0] * u[0];
  };
  // At rest y = 0.8 y + 0.2 u + 0.1 u^2, so 0.2 y = 0.2 u + 0.1 u^2 and y = u + 0.5 u^2; for u = 1
  // that is 1.5. It has to be kept in step with the recursion above.
  p.steadyOutput = [](double u) { return u + 0.5 * u * u; };
  return p;
}

// One input and one output, without noise. The seed selects the input sequence, and the outputs
// follow from it.
CQeNarxData SmallData(int rows, std::uint64_t seed = 5) {
  const std::vector<double> u = identtest::StepInputs(rows, {-1.0, 1.0, 2, 12}, seed);
  return identtest::Data(u, identtest::Run(SmallProcess(), u));
}

// Small enough to train quickly, with lags that match SmallProcess. The validation fraction, the
// seed and the period keep their defaults; tests that depend on one of them set it themselves.
CQeNarxOptions Quick() {
  CQeNarxOptions o;
  o.outputLags = 1;
  o.inputLags = 2;
  o.hidden = {3};
  o.epochs = 40;
  return o;
}

// Serialize works in both directions, which is why the network is not const here. The archive is
// closed before the string is taken, so that nothing is still outstanding when the bytes are
// compared or loaded again.
std::string Store(CQeNN& net) {
  std::ostringstream out;
  QeRTArchive ar(out);
  net.Serialize(ar);
  ar.Close();
  return out.str();
}

// Reads the weights through the state-space view as one flat vector. The vector gets its full size
// first, because GetWeights fills the storage it is handed.
std::vector<double> Weights(CQeNN& net) {
  CQeStateSpace model(net);
  std::vector<double> w(static_cast<std::size_t>(model.NumWeights()));
  model.GetWeights(w);
  return w;
}

struct RefusalCase {
  const char* name;
  // Spoils the valid SmallData(200) and Quick() in place. A case may also replace the data
  // altogether, as those with fewer rows do.
  std::function<void(CQeNarxData&, CQeNarxOptions&)> change;
  CQeIdentificationError::Kind kind;
  const char* message;  // a part of it
};

const RefusalCase kRefusals[] = {
    {"NoOutputLag", [](CQeNarxData&, CQeNarxOptions& o) { o.outputLags = 0; },
     CQeIdentificationError::BadOptions, "the output lags NY must be from 1 to 100, not 0"},
    {"NoInputLag", [](CQeNarxData&, CQeNarxOptions& o) { o.inputLags = 0; },
     CQeIdentificationError::BadOptions, "the input lags NU must be from 1 to 100, not 0"},
    {"LagsBeyondTheLimit", [](CQeNarxData&, CQeNarxOptions& o) { o.inputLags = 101; },
     CQeIdentificationError::BadOptions, "from 1 to 100, not 101"},
    {"ValidationOfAll", [](CQeNarxData&, CQeNarxOptions& o) { o.validation = 1.0; },
     CQeIdentificationError::BadOptions, "validation fraction"},
    {"PeriodZero", [](CQeNarxData&, CQeNarxOptions& o) { o.period = 0; },
     CQeIdentificationError::BadOptions, "period"},
    {"NamesOfTheWrongCount",
     [](CQeNarxData&, CQeNarxOptions& o) {
       o.outputNames = {"a", "b"};
     },
     CQeIdentificationError::BadOptions, "2 output names for 1 outputs"},
    {"TooFewRowsForTheLags",
     [](CQeNarxData& d, CQeNarxOptions& o) {
       // The start needs max(NY, NU - 1) = max(2, 4) = 4 rows, because the current input is not a
       // lagged value. One more row is needed to predict, so 4 rows miss the minimum by one.
       // Validation is off so that the whole set is measured against the lags.
       d = SmallData(4);
       o.outputLags = 2;
       o.inputLags = 5;
       o.validation = 0.0;
     },
     CQeIdentificationError::BadData,
     "4 rows are too few: the lags (NY 2, NU 5) need 5 rows: 4 to start from and one to predict"},
    {"ARunShorterThanTheLags",
     [](CQeNarxData& d, CQeNarxOptions& o) {
       o.outputLags = 3;
       d.runs.assign(static_cast<std::size_t>(d.Rows()), 1);
       // Indices 100 to 102 are rows 101 to 103 in the message, which counts from 1. With NY 3 a
       // run needs 3 rows to start from and one to predict, so 3 rows fall one short, while the
       // runs on both sides are long enough.
       d.runs[100] = d.runs[101] = d.runs[102] = 2;
       for (std::size_t r = 103; r < d.runs.size(); ++r) d.runs[r] = 3;
     },
     CQeIdentificationError::BadData, "the run of rows 101 to 103 has 3 rows, the lags"},
    {"ARunThatComesBack",
     [](CQeNarxData& d, CQeNarxOptions&) {
       d.runs.assign(static_cast<std::size_t>(d.Rows()), 1);
       // Run 2 covers indices 50 to 99, so index 100, which is row 101, returns to run 1. A run
       // has to be one unbroken block of rows.
       for (std::size_t r = 50; r < 100; ++r) d.runs[r] = 2;
     },
     CQeIdentificationError::BadData, "row 101: run 1 comes back after other runs"},
    {"ANonFiniteOutput",
     [](CQeNarxData& d, CQeNarxOptions&) { d.y[7] = std::numeric_limits<double>::quiet_NaN(); },
     CQeIdentificationError::BadData, "row 8: output 1 is nan, not a finite number"},
    {"ANonFiniteNamedInput",
     [](CQeNarxData& d, CQeNarxOptions& o) {
       // With names given, the message quotes the channel's name instead of its number.
       o.inputNames = {"FIC101"};
       o.outputNames = {"TI202"};
       d.u[0] = std::numeric_limits<double>::infinity();
     },
     CQeIdentificationError::BadData, "row 1: input \"FIC101\" is inf, not a finite number"},
    // Finite, but infinite once rounded to single precision for the scaling.
    {"AnInputBeyondSinglePrecision", [](CQeNarxData& d, CQeNarxOptions&) { d.u[5] = 1e300; },
     CQeIdentificationError::BadData,
     "row 6: input 1 is 1.0000000000000001e+300, beyond the single-precision range"},
    {"AnOutputBeyondSinglePrecision", [](CQeNarxData& d, CQeNarxOptions&) { d.y[9] = -1e39; },
     CQeIdentificationError::BadData, "row 10: output 1 is -9.9999999999999994e+38, beyond"},
    {"AValidationTailTooShort",
     [](CQeNarxData& d, CQeNarxOptions& o) {
       // A tenth of 30 rows is a tail of 3, but NY 4 needs 4 rows to start from and one to
       // predict. The 27 training rows would be enough, so it is the tail that is refused. The
       // message prints 17 significant digits, hence 0.10000000000000001.
       d = SmallData(30);
       o.outputLags = 4;
       o.validation = 0.1;
     },
     CQeIdentificationError::BadData,
     "the validation tail of 3 rows (0.10000000000000001 of 30 rows)"},
    {"AConstantOutput", [](CQeNarxData& d, CQeNarxOptions&) { d.y.assign(d.y.size(), 2.5); },
     CQeIdentificationError::BadData, "output 1 holds the same value in all training rows"},
    {"OutputsOfAnotherLength", [](CQeNarxData& d, CQeNarxOptions&) { d.y.pop_back(); },
     CQeIdentificationError::BadData, "the outputs hold 199 values"},
};

// Named by its case, so that the test names stay the same from build to build.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class NarxRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(NarxRefusal, CheckAndTrainRefuseWithOneLine) {
  CQeNarxData data = SmallData(200);
  CQeNarxOptions options = Quick();
  GetParam().change(data, options);
  // The first call goes to Check and the second to Train with the same data and options, so both
  // have to refuse with the same kind and message. ADD_FAILURE is reached only when a call returns
  // without throwing.
  for (int call = 0; call < 2; ++call) {
    try {
      if (call == 0) {
        CQeNarxIdentification::Check(data, options);
      } else {
        CQeNarxIdentification::Train(data, options);
      }
      ADD_FAILURE() << "accepted";
    } catch (const CQeIdentificationError& e) {
      EXPECT_EQ(e.GetKind(), GetParam().kind);
      const std::string what = e.what();
      EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
      // The message has to stay on one line, whatever names or numbers are put into it.
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

// GoogleTest builds the test names from these strings, so each case name has to be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BadInput, NarxRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(NarxIdentification, TheLagLimitItselfIsAccepted) {
  CQeNarxOptions o = Quick();
  o.outputLags = CQeNarxOptions::kMaxLags;
  o.inputLags = CQeNarxOptions::kMaxLags;
  // Lags of 100 need 100 rows to start from and one to predict. All 200 rows satisfy that, but a
  // validation tail of 40 would not.
  o.validation = 0.0;
  EXPECT_NO_THROW(CQeNarxIdentification::Check(SmallData(200), o));
}

// A linear process in two runs that start at different steady states: a
// linear model fits each run exactly, but not the jump a stitched sequence
// would show where the runs meet.
TEST(NarxIdentification, RunsAreNeverStitchedTogether) {
  identtest::Process p;
  p.step = [](const std::vector<double>& y, const std::vector<double>& u) {
    return 0.7 * y[0] + 0.6 * u[0];
  };
  // At rest 0.3 y = 0.6 u, so y = 2 u.
  p.steadyOutput = [](double u) { return 2.0 * u; };
  std::vector<double> u1 = identtest::StepInputs(120, {0.5, 1.0, 2, 10}, 1);
  std::vector<double> u2 = identtest::StepInputs(120, {-1.0, -0.5, 2, 10}, 2);
  const std::vector<double> y1 = identtest::Run(p, u1);
  const std::vector<double> y2 = identtest::Run(p, u2);
  // Joined without any mark, row 121 seems to follow row 120 although it belongs to another
  // experiment.
  std::vector<double> u = u1, y = y1;
  u.insert(u.end(), u2.begin(), u2.end());
  y.insert(y.end(), y2.begin(), y2.end());
  CQeNarxData data = identtest::Data(u, y);
  CQeNarxOptions o;
  o.inputLags = 2;
  // No hidden layer leaves a linear model, which can represent this process exactly. Any error
  // that remains in the stitched fit therefore comes from the join.
  o.hidden = {};
  o.validation = 0.0;
  const CQeNarxResult stitched = CQeNarxIdentification::Train(data, o);
  // The run numbers are mere labels: 7 followed by -3 is accepted, and only the change of value
  // separates the runs. The resize keeps the first 120 labels and fills rows 121 to 240 with -3.
  data.runs.assign(120, 7);
  data.runs.resize(240, -3);
  const CQeNarxResult apart = CQeNarxIdentification::Train(data, o);
  EXPECT_EQ(stitched.sequences, 1);
  EXPECT_EQ(apart.sequences, 2);
  // The two bounds lie a factor of 1000 apart, so the results cannot be mistaken for one another.
  EXPECT_LT(apart.trainingError, 1e-6);
  EXPECT_GT(stitched.trainingError, 1e-3);
}

TEST(NarxIdentification, TheTailValidatesAndTheBestEpochIsKept) {
  CQeNarxOptions o = Quick();
  std::vector<CQeNarxEpoch> epochs;
  o.onEpoch = [&](const CQeNarxEpoch& e) { epochs.push_back(e); };
  const CQeNarxResult r = CQeNarxIdentification::Train(SmallData(200), o);
  EXPECT_TRUE(r.hasValidation);
  EXPECT_EQ(r.validationRows, 40);
  EXPECT_EQ(r.trainingRows, 160);
  // There is one callback per epoch, with all series-parallel epochs before the parallel ones, so
  // the position k alone tells the stage.
  ASSERT_EQ(static_cast<int>(epochs.size()), r.seriesParallel.epochs + r.parallel.epochs);
  // Without a parallel epoch bestParallel would stay infinite and the comparisons below would mean
  // nothing.
  ASSERT_GT(r.parallel.epochs, 0);
  double bestParallel = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < epochs.size(); ++k) {
    const bool first = static_cast<int>(k) < r.seriesParallel.epochs;
    EXPECT_EQ(epochs[k].stage,
              first ? CQeNarxEpoch::Stage::SeriesParallel : CQeNarxEpoch::Stage::Parallel);
    // The epoch number starts again at 1 in the second stage: after 40 series-parallel epochs, k =
    // 40 gives 40 + 1 - 40 = 1.
    EXPECT_EQ(epochs[k].epoch,
              first ? static_cast<int>(k) + 1 : static_cast<int>(k) + 1 - r.seriesParallel.epochs);
    if (!first) bestParallel = std::min(bestParallel, epochs[k].validationError);
  }
  // The network holds the weights of the parallel stage's best epoch.
  EXPECT_EQ(r.parallel.validationError, bestParallel);
  EXPECT_EQ(r.validationError, bestParallel);
  EXPECT_EQ(r.trainingError, r.parallel.trainingError);
}

// The validation error the fit reports is the stored network's own free
// run over the tail, bit for bit: started from the measured values before
// the tail (the state y(t-1) and u(t-1) for NY 1, NU 2, in scaled units),
// evaluated row by row, compared in output standard deviations.
TEST(NarxIdentification, TheReportedErrorIsTheStoredNetworksFreeRun) {
  const CQeNarxData data = SmallData(200);
  const CQeNarxResult r = CQeNarxIdentification::Train(data, Quick());
  CQeNN net;
  // Goes through the archive, so the figure is checked on what a host would load and not on the
  // object left by training.
  std::istringstream bytes(Store(*r.network));
  QeRTArchive ar(bytes);
  net.Serialize(ar);
  // With 40 validation rows this is index 160. That row only supplies the starting state; the
  // predictions run from 161 to 199.
  const int first = 200 - r.validationRows;  // the tail's first row, its start
  const int output = net.GetNumLayers() - 1;
  const double inMult = net.GetInScaleMult()[0], inBias = net.GetInScaleBias()[0];
  const double outMult = net.GetOutScaleMult()[0], outBias = net.GetOutScaleBias()[0];
  const CQeStateSpace model(net);
  ASSERT_EQ(model.NumStates(), 2);
  std::vector<double> x;
  // State names have the form L<layer>.<element>. The one on the output layer is the past output
  // and the other the past input, and each takes its own scaling. Matching by name avoids relying
  // on the order of the states.
  for (const std::string& name : model.StateNames())
    x.push_back(name == "L" + std::to_string(output) + ".0" ? data.y[first] * outMult + outBias
                                                            : data.u[first] * inMult + inBias);
  model.WriteState(net, x);
  double squares = 0.0;
  QeMathLA::vector<double> out;
  // Each CalculateOutput moves the network on by one sample, so the rows have to be fed once each
  // and in order. The measured outputs serve only for comparison and are never fed back.
  for (int t = first + 1; t < 200; ++t) {
    const QeMathLA::vector<double> in(1, &data.u[static_cast<std::size_t>(t)]);
    net.CalculateOutput(in);
    net.GetOutput(out);
    // Both values are in original units. The scaling's bias cancels in the difference, so the
    // multiplier alone converts it.
    const double e = (out[0] - data.y[static_cast<std::size_t>(t)]) * outMult;
    squares += e * e;
  }
  const double predicted = 200 - first - 1;
  // Halving and doubling are exact in binary floating point, so this equals the root of squares /
  // 39, the start row not being counted. Equality to the last bit also relies on adding the
  // squares in row order.
  EXPECT_EQ(r.validationError, std::sqrt(2.0 * (0.5 * squares) / predicted));
}

TEST(NarxIdentification, WithoutValidationTheTrainingErrorIsMonitored) {
  CQeNarxOptions o = Quick();
  o.validation = 0.0;
  const CQeNarxResult r = CQeNarxIdentification::Train(SmallData(200), o);
  EXPECT_FALSE(r.hasValidation);
  EXPECT_EQ(r.validationRows, 0);
  // Without a tail the validation figure repeats the training error, so a caller can read it in
  // either case.
  EXPECT_EQ(r.validationError, r.trainingError);
}

TEST(NarxIdentification, TheSameDataSettingsAndSeedGiveTheSameArchive) {
  const CQeNarxData data = SmallData(200);
  CQeNarxOptions o = Quick();
  const CQeNarxResult a = CQeNarxIdentification::Train(data, o);
  const CQeNarxResult b = CQeNarxIdentification::Train(data, o);
  o.seed = 2;
  const CQeNarxResult c = CQeNarxIdentification::Train(data, o);
  EXPECT_EQ(Store(*a.network), Store(*b.network));
  // Compares the weights alone, so that no other difference between the archives could satisfy the
  // check.
  EXPECT_NE(Weights(*a.network), Weights(*c.network));
}

TEST(NarxIdentification, TheNetworkTakesTheInputsAloneAndKeepsTheLagsAsItsState) {
  // Two inputs, two outputs.
  CQeNarxData data;
  data.inputs = 2;
  data.outputs = 2;
  const CQeNarxData one = SmallData(150, 3);
  const CQeNarxData two = SmallData(150, 4);
  for (int r = 0; r < 150; ++r) {
    // The data is stored row by row, with the channels of one row next to each other: u1(0),
    // u2(0), u1(1), u2(1) and so on.
    data.u.insert(data.u.end(), {one.u[r], two.u[r]});
    // The first output contains part of the second, so the outputs are coupled.
    data.y.insert(data.y.end(), {one.y[r] + 0.2 * two.y[r], two.y[r]});
  }
  CQeNarxOptions o = Quick();
  o.outputLags = 2;
  o.inputLags = 3;
  // Only the structure is checked here, not the fit, so a few epochs are enough.
  o.epochs = 3;
  o.period = 5;
  o.inputNames = {"FIC1", "FIC2"};
  o.outputNames = {"TI1", "TI2"};
  const CQeNarxResult r = CQeNarxIdentification::Train(data, o);
  CQeNN& net = *r.network;
  EXPECT_TRUE(net.IsDynamic());
  EXPECT_EQ(net.GetInputLayer()->GetSinkDim(), 2);
  EXPECT_EQ(net.GetOutputLayer()->GetSourceDim(), 2);
  EXPECT_EQ(net.GetPeriod(), 5);
  // The tags list the inputs first and then the outputs, which puts TI2 at index 3.
  ASSERT_EQ(net.GetTagArray().GetNumTags(), 4);
  EXPECT_EQ(net.GetTagArray().GetTag(0), "FIC1");
  EXPECT_EQ(net.GetTagArray().GetTag(3), "TI2");
  CQeStateSpace model(net);
  // Two outputs with NY = 2 past values each, plus two inputs with NU - 1 = 2 past values each,
  // make 8. The current input arrives from outside and is not a state.
  EXPECT_EQ(model.NumStates(), 2 * 2 + 2 * 2);
  EXPECT_EQ(r.states, 8);
  EXPECT_EQ(model.Period(), 5);
}

TEST(NarxIdentification, AStopRequestEndsTrainingWithTheBestWeightsSoFar) {
  CQeNarxOptions o = Quick();
  int calls = 0;
  // Says yes on the third call only. Exactly three epochs show that the request is asked once per
  // epoch, and the absence of parallel epochs shows that a single yes ends both stages.
  o.stopRequested = [&] { return ++calls == 3; };
  const CQeNarxResult r = CQeNarxIdentification::Train(SmallData(200), o);
  EXPECT_TRUE(r.interrupted);
  EXPECT_TRUE(r.seriesParallel.interrupted);
  EXPECT_EQ(r.seriesParallel.epochs, 3);
  EXPECT_EQ(r.parallel.epochs, 0);
  ASSERT_TRUE(r.network);
  // With no parallel epoch run, the overall result takes its figure from the first stage.
  EXPECT_EQ(r.validationError, r.seriesParallel.validationError);
}

TEST(NarxIdentification, SimulationStartsInTheSteadyStateAndSurvivesTheArchive) {
  const CQeNarxResult r = CQeNarxIdentification::Train(SmallData(200), Quick());
  const std::vector<double> u{0.3, 0.3, 0.3, -0.4, -0.4, 0.9, 0.9, 0.9};
  const std::vector<double> y = CQeNarxIdentification::Simulate(*r.network, u);
  ASSERT_EQ(y.size(), u.size());
  // At rest for the first input: the first rows stay where they start (to
  // the steady state's convergence tolerance).
  EXPECT_NEAR(y[1], y[0], 1e-12);
  EXPECT_NEAR(y[2], y[0], 1e-12);
  // Row 3 is the first with the input -0.4 and its output already differs, because the model also
  // reads the current input, not only past ones.
  EXPECT_NE(y[3], y[2]);

  CQeNN loaded;
  std::istringstream in(Store(*r.network));
  QeRTArchive ar(in);
  loaded.Serialize(ar);
  EXPECT_EQ(CQeNarxIdentification::Simulate(loaded, u), y);
}

// How docs/training.md tells a host to start the network at rest.
void StartAtRest(CQeNN& net, std::span<const double> u) {
  // Solves for the state that reproduces itself under the constant input u, one value per channel,
  // and writes it into the network. Call it before the first CalculateOutput, since each
  // evaluation moves the state on.
  const CQeStateSpace model(net);
  CQeStateSpaceWorkspace ws(model);
  std::vector<double> x(static_cast<std::size_t>(model.NumStates()));
  model.SteadyState(ws, u, x);
  model.WriteState(net, x);
}

// The runtime's own InitializeDynamics starts from the static counterpart,
// which leaves out the feedback from the output layer: under a constant
// input the output then moves. The state-space view's steady state stays
// put, and is where Simulate starts.
TEST(NarxIdentification, AHostStartsItAtRestFromTheStateSpaceSteadyState) {
  const CQeNarxResult r = CQeNarxIdentification::Train(SmallData(200), Quick());
  const double level = 0.6;
  const std::vector<double> u(6, level);
  const QeMathLA::vector<double> in(1, &level);
  // Holds the same input for six samples and collects the outputs. It advances the network it is
  // given, so each way of starting below gets a network object of its own.
  const auto run = [&](CQeNN& net) {
    std::vector<double> y;
    QeMathLA::vector<double> out;
    for (std::size_t t = 0; t < u.size(); ++t) {
      net.CalculateOutput(in);
      net.GetOutput(out);
      y.push_back(out[0]);
    }
    return y;
  };
  CQeNN byStatic(*r.network, false);
  byStatic.InitializeDynamics(in);
  const std::vector<double> drifting = run(byStatic);
  // The drift has to be clearly visible, or the steady run below would not show that the choice of
  // start matters.
  EXPECT_GT(std::fabs(drifting.back() - drifting.front()), 1e-3);

  CQeNN atRest(*r.network, false);
  StartAtRest(atRest, std::span<const double>(&level, 1));
  const std::vector<double> steady = run(atRest);
  // The small tolerance allows for the convergence of the steady-state solver. The comparison with
  // Simulate after it is exact, because both start from the same state and take the same steps.
  for (double y : steady) EXPECT_NEAR(y, steady.front(), 1e-12);
  EXPECT_EQ(steady, CQeNarxIdentification::Simulate(*r.network, u));
}

TEST(NarxIdentification, SimulationRefusesInputsItCannotUse) {
  const CQeNarxResult r = CQeNarxIdentification::Train(SmallData(200), Quick());
  try {
    CQeNarxIdentification::Simulate(
        *r.network, std::vector<double>{0.1, std::numeric_limits<double>::quiet_NaN()});
    ADD_FAILURE() << "accepted";
  } catch (const CQeIdentificationError& e) {
    EXPECT_EQ(e.GetKind(), CQeIdentificationError::BadData);
    // The invalid value has index 1, and the message counts rows from 1.
    EXPECT_STREQ(e.what(), "row 2: input 1 is not a finite number");
  }
  // An empty input sequence is no error and gives an empty output.
  EXPECT_TRUE(CQeNarxIdentification::Simulate(*r.network, std::vector<double>{}).empty());
}

// Input (1 PE) -> an identity layer of n PEs fed by weights 1 from the
// input and by itself through the n x n matrix a: its state matrix is a.
struct ModeCase {
  const char* name;
  int n;
  std::vector<double> a;  // row-major; empty: no feedback at all
  double expected;        // seconds, with period 60
};

boost::shared_ptr<CQeNN> ModeNetwork(const ModeCase& c) {
  boost::shared_ptr<CQeNN> net(new CQeNN());
  CQeNN::LayerPtr in(new CQeLayer(1));
  CQeNN::LayerPtr state(new CQeLayer(c.n));
  net->AppendLayer(in);
  net->AppendLayer(state);
  net->CreateConnection(1, 0, 4, CQeConnection::FullConnection);
  net->GetConnection(1, 0)->Constant(0, 1.0);
  // An empty matrix creates no feedback connection, so the network has no state; this is the
  // NoState case.
  if (!c.a.empty()) {
    net->CreateConnection(1, 1, 4, CQeConnection::FullConnection);
    // Element a[i * n + j] is the weight from element j to element i. In the Jordan block a[1] = 1
    // therefore lets element 1 feed element 0.
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j < c.n; ++j)
        net->GetConnection(1, 1)->SetWeight(c.a[static_cast<std::size_t>(i * c.n + j)], i, j, 0);
  }
  return net;
}

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name;
}

const double kInf = std::numeric_limits<double>::infinity();
const ModeCase kModes[] = {
    {"ADecayingLag", 1, {0.5}, -60.0 / std::log(0.5)},
    {"AComplexPair",
     2,
     {0.9 * std::cos(0.3), -0.9 * std::sin(0.3), 0.9 * std::sin(0.3), 0.9 * std::cos(0.3)},
     -60.0 / std::log(0.9)},
    {"AJordanBlock", 2, {0.9, 1.0, 0.0, 0.9}, -60.0 / std::log(0.9)},
    {"TheSlowerOfTwoModes", 2, {0.2, 0.0, 0.3, 0.95}, -60.0 / std::log(0.95)},
    {"AModeThatDoesNotDecay", 1, {-1.0}, kInf},
    {"AModeThatDiesAtOnce", 2, {0.0, 1.0, 0.0, 0.0}, 0.0},
    {"NoState", 1, {}, 0.0},
};

class NarxTimeConstant : public ::testing::TestWithParam<ModeCase> {};

TEST_P(NarxTimeConstant, IsThatOfTheSlowestModeOfTheLinearisation) {
  const ModeCase& c = GetParam();
  const boost::shared_ptr<CQeNN> net = ModeNetwork(c);
  const double tau = CQeNarxIdentification::DominantTimeConstant(*net, std::vector<double>{0.5});
  // Infinity and zero are compared exactly: the difference of two infinities is not a number, and
  // a relative tolerance of zero would be zero.
  if (std::isinf(c.expected) || c.expected == 0.0) {
    EXPECT_EQ(tau, c.expected);
  } else {
    EXPECT_NEAR(tau, c.expected, 1e-9 * c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, NarxTimeConstant, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(NarxIdentification, TheTimeConstantNeedsOneFiniteInputPerChannel) {
  const boost::shared_ptr<CQeNN> net = ModeNetwork(kModes[0]);
  // The network has a single input, so no value, two values and one NaN each break the rule in a
  // different way.
  for (const std::vector<double>& u :
       {std::vector<double>{}, std::vector<double>{1.0, 2.0},
        std::vector<double>{std::numeric_limits<double>::quiet_NaN()}}) {
    try {
      CQeNarxIdentification::DominantTimeConstant(*net, u);
      ADD_FAILURE() << "accepted";
    } catch (const CQeIdentificationError& e) {
      EXPECT_EQ(e.GetKind(), CQeIdentificationError::BadData) << e.what();
    }
  }
}

}  // namespace
