// The trainer on its own: the two methods on functions with known minima,
// the sample split, the networks it builds, fits of known maps, early
// stopping, and bit-for-bit reproducible runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeRTArchive.h>

#include <training/FeedForward.h>
#include <training/Progress.h>
#include <training/SplitMix64.h>
#include <training/Trainer.h>

#include "ToolTestSupport.h"

namespace {

using namespace qenn_tool;

// A quadratic with minimum at c and very different curvatures.
struct Quadratic {
  std::vector<double> c{1.0, -2.0, 0.5};
  // The curvatures span a factor of 10000, from 0.01 to 100. Plain gradient descent with one step
  // size small enough for the second weight would hardly move the third.
  std::vector<double> h{1.0, 100.0, 0.01};
  void operator()(const std::vector<double>& w, double& f, std::vector<double>& g) const {
    f = 0.0;
    // Callers pass an empty gradient vector at first; sizing it here makes the function usable
    // without preparation.
    g.resize(w.size());
    for (std::size_t k = 0; k < w.size(); ++k) {
      f += 0.5 * h[k] * (w[k] - c[k]) * (w[k] - c[k]);
      g[k] = h[k] * (w[k] - c[k]);
    }
  }
};

void Rosenbrock(const std::vector<double>& w, double& f, std::vector<double>& g) {
  // The minimum is f = 0 at (1, 1), at the end of a curved valley along w1 = w0 squared. At the
  // usual start (-1.2, 1), a = 2.2 and b = -0.44, so f = 4.84 + 19.36 = 24.2.
  const double a = 1.0 - w[0];
  const double b = w[1] - w[0] * w[0];
  f = a * a + 100.0 * b * b;
  g = {-2.0 * a - 400.0 * w[0] * b, 200.0 * b};
}

TEST(Rprop, ReachesTheMinimumOfAnIllConditionedQuadratic) {
  const Quadratic q;
  std::vector<double> w{0.0, 0.0, 0.0};
  std::vector<double> g;
  double f = 0.0;
  Rprop rprop(w.size());
  // Rprop takes only the weights and the gradient, so the loop has to evaluate the function anew
  // at each point. The value f is computed along with it but not needed.
  for (int i = 0; i < 400; ++i) {
    q(w, f, g);
    rprop.Step(w, g);
  }
  for (std::size_t k = 0; k < w.size(); ++k) EXPECT_NEAR(w[k], q.c[k], 1e-9) << k;
}

TEST(Rprop, ShrinksTheStepWhenTheGradientChangesSign) {
  Rprop::Settings s;
  s.initialStep = 1.0;
  s.maxStep = 10.0;
  // The step sizes stay below the maximum of 10, so the cap plays no part: 1, then 1 * 1.2 = 1.2,
  // then 1.2 * 0.5 = 0.6. The weight goes 0, -1, -2.2, stays at -2.2 on the sign change, and ends
  // at -1.6.
  Rprop rprop(1, s);
  std::vector<double> w{0.0};
  rprop.Step(w, {1.0});  // first step: the initial size
  EXPECT_EQ(w[0], -1.0);
  rprop.Step(w, {1.0});  // same sign: grown
  EXPECT_EQ(w[0], -1.0 - 1.2);
  rprop.Step(w, {-1.0});  // sign flip: shrunk, no move
  EXPECT_EQ(w[0], -1.0 - 1.2);
  // The sign equals that of the call before, yet the step is 0.6 and not 0.6 * 1.2. The call that
  // saw the sign change must not count as a direction to grow from.
  rprop.Step(w, {-1.0});  // the shrunk step
  EXPECT_DOUBLE_EQ(w[0], -1.0 - 1.2 + 0.6);
  rprop.Step(w, {0.0});  // a zero gradient does not move
  EXPECT_DOUBLE_EQ(w[0], -1.0 - 1.2 + 0.6);
}

TEST(Lbfgs, ReachesTheMinimaOfAQuadraticAndOfRosenbrocksValley) {
  const Quadratic q;
  std::vector<double> w{0.0, 0.0, 0.0};
  std::vector<double> g;
  double f = 0.0;
  // Step expects f and g to belong to the current point, so they are computed once before the
  // loop. It then leaves them matching the point it accepted, and the loop needs no further call
  // of its own.
  q(w, f, g);
  Lbfgs quad(w.size());
  int steps = 0;
  while (steps < 100 && quad.Step(w, f, g, q)) ++steps;
  for (std::size_t k = 0; k < w.size(); ++k) EXPECT_NEAR(w[k], q.c[k], 1e-10) << k;
  // The loop ends on a false return, which means no lower point was found. Reaching 100 would mean
  // that the method keeps claiming progress at the minimum.
  EXPECT_LT(steps, 100) << "stops once no point is lower";

  std::vector<double> r{-1.2, 1.0};
  Rosenbrock(r, f, g);
  Lbfgs valley(r.size());
  // The body is empty because Step does the work in the condition; the loop ends at the first step
  // that finds nothing lower or after 200.
  for (int i = 0; i < 200 && valley.Step(r, f, g, Rosenbrock); ++i) {
  }
  EXPECT_NEAR(r[0], 1.0, 1e-6);
  EXPECT_NEAR(r[1], 1.0, 1e-6);
}

TEST(Lbfgs, LeavesThePointAloneAtAMinimum) {
  const Quadratic q;
  // Starting exactly at c makes the gradient and the value exactly zero, so the comparisons below
  // can ask for equality rather than closeness.
  std::vector<double> w = q.c;
  std::vector<double> g;
  double f = 0.0;
  q(w, f, g);
  Lbfgs lbfgs(w.size());
  EXPECT_FALSE(lbfgs.Step(w, f, g, q));
  EXPECT_EQ(w, q.c);
  EXPECT_EQ(f, 0.0);
}

// w^2 inside [-1, 1] and infinite outside, as a free run that diverges;
// the gradient 2w everywhere.
void Walled(const std::vector<double>& w, double& f, std::vector<double>& g) {
  f = std::fabs(w[0]) <= 1.0 ? w[0] * w[0] : std::numeric_limits<double>::infinity();
  g = {2.0 * w[0]};
}

// From an infinite value only a finite one is lower: a trial that is
// infinite too shortens the step and is never accepted.
TEST(Lbfgs, FromAnInfiniteValueOnlyAFiniteTrialIsAccepted) {
  // The finite region ends at 1, so from 1.5 it is 0.5 away and from 3 it is 2 away. The first
  // search must reach it in one case and not in the other, which covers both an accepted finite
  // trial and a search that gives up.
  struct Case {
    double start;
    bool moves;
  };
  for (const Case c : {Case{3.0, false}, Case{1.5, true}}) {
    SCOPED_TRACE(c.start);
    std::vector<double> w{c.start};
    std::vector<double> g;
    double f = 0.0;
    Walled(w, f, g);
    Lbfgs lbfgs(1);
    EXPECT_EQ(lbfgs.Step(w, f, g, Walled), c.moves);
    if (c.moves) {
      EXPECT_TRUE(std::isfinite(f));
      // The value handed back must belong to the point handed back, since the next step would
      // start from this pair.
      EXPECT_EQ(f, w[0] * w[0]);
    } else {
      // A failed search has to restore the start, not leave the weights at its last trial.
      EXPECT_EQ(w[0], c.start);
      EXPECT_TRUE(std::isinf(f));
    }
  }
}

Samples Grid(int n, double (*map)(double, double)) {
  Samples s;
  // The two widths must be set before the first Add, which gets bare pointers and no lengths.
  s.inputs = 2;
  s.outputs = 1;
  // The points are random rather than regular, but the seed is a constant, so equal n gives equal
  // samples and a smaller n gives the first rows of a larger set.
  SplitMix64 gen(42);
  for (int r = 0; r < n; ++r) {
    // Braces evaluate their elements from left to right, so the first draw is x[0] on every
    // platform. Function arguments would not give that guarantee.
    const double x[2] = {gen.Uniform(-1.0, 1.0), gen.Uniform(-1.0, 1.0)};
    const double y = map(x[0], x[1]);
    s.Add(x, &y);
  }
  return s;
}

double Smooth(double a, double b) {
  return std::tanh(a + 0.5 * b) + 0.3 * b * b;
}

TEST(SampleSplit, PartitionsTheRowsByTheSeedAlone) {
  Samples all;
  all.inputs = 1;
  all.outputs = 1;
  // Each target is the negated input and the inputs ascend, so a row separated from its target, or
  // moved out of order, can be recognised from its numbers alone.
  for (int r = 0; r < 50; ++r) {
    const double x = r;
    const double t = -r;
    all.Add(&x, &t);
  }
  const SampleSplit a = SplitSamples(all, 0.2, 7);
  const SampleSplit b = SplitSamples(all, 0.2, 7);
  const SampleSplit c = SplitSamples(all, 0.2, 8);
  EXPECT_EQ(a.validation.Rows(), 10);
  EXPECT_EQ(a.training.Rows(), 40);
  EXPECT_EQ(a.validation.x, b.validation.x);
  EXPECT_NE(a.validation.x, c.validation.x);

  // Every row lands in exactly one part, with its target, in the original
  // order.
  std::set<double> seen;
  // The strict order excludes repeats within a part. Together with 10 + 40 rows and 50 distinct
  // inputs in the set, that proves that no row is lost or in both parts.
  for (const Samples* part : {&a.training, &a.validation}) {
    for (int r = 0; r < part->Rows(); ++r) {
      EXPECT_EQ(part->Target(r)[0], -part->Input(r)[0]);
      if (r > 0) {
        EXPECT_LT(part->Input(r - 1)[0], part->Input(r)[0]);
      }
      seen.insert(part->Input(r)[0]);
    }
  }
  EXPECT_EQ(seen.size(), 50u);

  EXPECT_EQ(SplitSamples(all, 0.0, 7).validation.Rows(), 0);
  // The count is rounded to the nearest row, not cut: 3 * 0.1 = 0.3 gives none, 5 * 0.1 = 0.5
  // gives one.
  EXPECT_EQ(ValidationRows(3, 0.1), 0);
  EXPECT_EQ(ValidationRows(5, 0.1), 1);
}

TEST(FeedForward, LayersConnectionsAndTheBiasLayerSurviveTheArchive) {
  FeedForwardShape shape;
  shape.inputs = 3;
  shape.hidden = {4, 2};
  shape.outputs = 2;
  shape.activation = Activation::Sigmoid;
  std::unique_ptr<CQeNN> net = BuildFeedForward(shape);
  ASSERT_EQ(net->GetNumLayers(), 5);
  EXPECT_STREQ(net->GetLayer(0)->GetId(), "CQeLayer");
  EXPECT_TRUE(net->GetLayer(kBiasLayer)->IsConstant());
  EXPECT_STREQ(net->GetLayer(2)->GetId(), "CQeSigmoidLayer");
  EXPECT_STREQ(net->GetLayer(4)->GetId(), "CQeLayer");
  EXPECT_EQ(DescribeShape(shape), "3-4-2-2 sigmoid");
  // Each pair is the fed layer, then the layer that feeds it. Both hidden layers and the output
  // layer take the layer before them plus the bias layer 1. The count over all 25 pairs excludes
  // connections not listed.
  const int fed[][2] = {{2, 0}, {2, 1}, {3, 2}, {3, 1}, {4, 3}, {4, 1}};
  int connections = 0;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) connections += net->GetConnection(i, j) != nullptr;
  EXPECT_EQ(connections, 6);
  for (const auto& ij : fed) {
    CQeConnection* c = net->GetConnection(ij[0], ij[1]);
    ASSERT_NE(c, nullptr) << ij[0] << " <- " << ij[1];
    EXPECT_EQ(c->GetWeightDepth(), kTrainingDepth);
  }
  EXPECT_FALSE(net->IsDynamic());

  // With the input weights at zero the output is what the bias alone
  // gives; it must come back after a store and load.
  RandomizeWeights(*net, 3);
  // With these weights at zero the value of x no longer matters, so the outputs depend on the bias
  // connections. If those were lost in the archive, the loaded network would give other numbers.
  net->GetConnectionMatrix(2, 0, 0).Fill(0.0);
  std::stringstream bytes;
  {
    // A stringstream is both an input and an output stream, so the cast chooses the writing
    // constructor. The inner scope ends the writing archive before the bytes are read.
    QeRTArchive ar(static_cast<std::ostream&>(bytes));
    net->Serialize(ar);
  }
  CQeNN loaded;
  QeRTArchive in(static_cast<std::istream&>(bytes));
  loaded.Serialize(in);
  QeMathLA::vector<double> x(3), y0, y1;
  x.Fill(0.7);
  net->CalculateOutput(x);
  net->GetOutput(y0);
  loaded.CalculateOutput(x);
  loaded.GetOutput(y1);
  ASSERT_EQ(y0.size, 2);
  // If the first output were zero, agreement after loading would say little: a network that had
  // lost its bias could give zero as well.
  EXPECT_NE(y0[0], 0.0);
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(tooltest::SameBits(y0[k], y1[k])) << k;
}

TEST(FeedForward, TheSameSeedDrawsTheSameWeights) {
  FeedForwardShape shape;
  shape.inputs = 2;
  shape.hidden = {5};
  auto a = BuildFeedForward(shape);
  auto b = BuildFeedForward(shape);
  auto c = BuildFeedForward(shape);
  RandomizeWeights(*a, 11);
  RandomizeWeights(*b, 11);
  RandomizeWeights(*c, 12);
  const QeMathLA::matrix<double>& wa = a->GetConnectionMatrix(2, 0, 0);
  const QeMathLA::matrix<double>& wb = b->GetConnectionMatrix(2, 0, 0);
  const QeMathLA::matrix<double>& wc = c->GetConnectionMatrix(2, 0, 0);
  // One differing weight is enough to show that the seed matters, whereas the equality of a and b
  // is asked of every weight in the block.
  bool differs = false;
  for (int r = 0; r < 5; ++r) {
    for (int col = 0; col < 2; ++col) {
      EXPECT_TRUE(tooltest::SameBits(wa(r, col), wb(r, col)));
      EXPECT_LE(std::fabs(wa(r, col)), 0.5);  // +-1 / (source PEs)
      differs = differs || wa(r, col) != wc(r, col);
    }
  }
  EXPECT_TRUE(differs);
}

std::unique_ptr<CQeNN> Prepared(const FeedForwardShape& shape, const Samples& training,
                                unsigned seed) {
  std::unique_ptr<CQeNN> net = BuildFeedForward(shape);
  // The scaling is taken from the training rows alone. Callers with a split pass only its training
  // part, so the validation rows have no influence on the network before they judge it.
  SetScalingFromSamples(*net, training);
  RandomizeWeights(*net, seed);
  return net;
}

double MaxError(CQeNN& net, const Samples& s) {
  QeMathLA::vector<double> x(s.inputs), y;
  // The error is the largest absolute difference in the units of the targets. ScaledRmsError, used
  // elsewhere, is relative to the output's standard deviation, so their limits cannot be compared
  // directly.
  double worst = 0.0;
  for (int r = 0; r < s.Rows(); ++r) {
    for (int p = 0; p < s.inputs; ++p) x[p] = s.Input(r)[p];
    net.CalculateOutput(x);
    net.GetOutput(y);
    for (int k = 0; k < s.outputs; ++k) worst = std::max(worst, std::fabs(y[k] - s.Target(r)[k]));
  }
  return worst;
}

TEST(Trainer, FitsALinearMapExactly) {
  // y1 = 2 x1 - 3 x2 + 0.5, y2 = -x1 + 4: a network without hidden layers
  // represents it exactly, whatever the scaling.
  Samples s;
  // The ranges of the two inputs differ in width and centre, so the fit is exact only if the
  // scaling and its inverse on the output agree.
  s.inputs = 2;
  s.outputs = 2;
  SplitMix64 gen(5);
  for (int r = 0; r < 40; ++r) {
    const double x[2] = {gen.Uniform(-10.0, 10.0), gen.Uniform(0.0, 3.0)};
    const double t[2] = {2.0 * x[0] - 3.0 * x[1] + 0.5, -x[0] + 4.0};
    s.Add(x, t);
  }
  FeedForwardShape shape;
  shape.inputs = 2;
  shape.outputs = 2;
  for (auto method : {TrainerSettings::Method::Lbfgs, TrainerSettings::Method::Rprop}) {
    std::unique_ptr<CQeNN> net = Prepared(shape, s, 1);
    TrainerSettings settings;
    settings.method = method;
    settings.maxEpochs = 2000;
    // Empty validation samples mean that the training error alone picks the weights to keep, which
    // suits a map without noise that the network can represent.
    const TrainingResult r = Train(*net, s, Samples(), settings);
    EXPECT_LT(MaxError(*net, s), 1e-9) << static_cast<int>(method);
    EXPECT_LT(r.trainingError, 1e-10);
  }
}

TEST(Trainer, FitsASmoothNonlinearMapToASmallError) {
  // tanh(x1 + 0.5 x2) + 0.3 x2^2 on [-1, 1]^2, 2-10-1 tanh: the validation
  // error stays below 0.005 output standard deviations.
  const SampleSplit split = SplitSamples(Grid(300, Smooth), 0.2, 1);
  // The number of outputs keeps its default, which has to be 1 to match the samples from Grid. The
  // split gives 240 training and 60 validation rows.
  FeedForwardShape shape;
  shape.inputs = 2;
  shape.hidden = {10};
  std::unique_ptr<CQeNN> net = Prepared(shape, split.training, 1);
  TrainerSettings settings;
  settings.maxEpochs = 1500;
  const TrainingResult r = Train(*net, split.training, split.validation, settings);
  EXPECT_LT(r.validationError, 0.005);
  EXPECT_LT(r.trainingError, 0.005);
  // The reported errors are those of the weights the network holds.
  EXPECT_DOUBLE_EQ(ScaledRmsError(*net, split.validation), r.validationError);
  EXPECT_DOUBLE_EQ(ScaledRmsError(*net, split.training), r.trainingError);
}

TEST(Trainer, KeepsTheWeightsOfTheBestValidationEpochAndStopsAfterThePatience) {
  // Few noisy samples and many PEs: the validation error turns up while the
  // training error still falls.
  Samples all = Grid(30, Smooth);
  // The noise goes in before the split, so both parts carry it. The 30 rows split into 21 for
  // training and 9 for validation, against 40 + 20 + 20 + 1 = 81 weights, enough to follow the
  // noise.
  SplitMix64 noise(9);
  for (double& t : all.t) t += noise.Uniform(-0.3, 0.3);
  const SampleSplit split = SplitSamples(all, 0.3, 2);
  FeedForwardShape shape;
  shape.inputs = 2;
  shape.hidden = {20};
  std::unique_ptr<CQeNN> net = Prepared(shape, split.training, 4);
  TrainerSettings settings;
  settings.maxEpochs = 5000;
  settings.patience = 50;
  std::vector<EpochReport> seen;
  const TrainingResult r = Train(*net, split.training, split.validation, settings,
                                 [&](const EpochReport& e) { seen.push_back(e); });
  ASSERT_TRUE(r.stoppedEarly);
  EXPECT_EQ(r.epochs, static_cast<int>(seen.size()));
  // Patience counts the epochs since the best one: a best epoch of 30, say, would end the run at
  // epoch 80.
  EXPECT_EQ(r.epochs, r.bestEpoch + settings.patience);
  double lowest = seen[0].validationError;
  for (const EpochReport& e : seen) lowest = std::min(lowest, e.validationError);
  EXPECT_EQ(r.validationError, lowest);
  // Epochs count from 1 and the vector from 0, hence the minus one. The flag in the report must
  // mark the same epoch that the result names.
  EXPECT_TRUE(seen[r.bestEpoch - 1].best);
  // The result carries the training error of the best epoch, not of the last. That the last one is
  // lower shows that training went on fitting noise and that its weights were discarded.
  EXPECT_LT(seen.back().trainingError, r.trainingError);
  EXPECT_DOUBLE_EQ(ScaledRmsError(*net, split.validation), r.validationError);
}

TEST(Trainer, TheSameSamplesSettingsAndSeedGiveTheSameArchive) {
  const SampleSplit split = SplitSamples(Grid(80, Smooth), 0.25, 3);
  FeedForwardShape shape;
  shape.inputs = 2;
  shape.hidden = {6};
  // Each call builds its network from nothing, so the seed and the method are all that can differ
  // between two archives. State carried over from an earlier run would break the equality below.
  auto archive = [&](unsigned seed, TrainerSettings::Method method) {
    std::unique_ptr<CQeNN> net = Prepared(shape, split.training, seed);
    TrainerSettings settings;
    settings.maxEpochs = 150;
    settings.method = method;
    Train(*net, split.training, split.validation, settings);
    std::ostringstream bytes;
    QeRTArchive ar(static_cast<std::ostream&>(bytes));
    net->Serialize(ar);
    // The archive object is still alive when the bytes are taken, so it is closed first to make
    // sure that the text is complete.
    ar.Close();
    return bytes.str();
  };
  for (auto method : {TrainerSettings::Method::Lbfgs, TrainerSettings::Method::Rprop}) {
    const std::string first = archive(5, method);
    EXPECT_EQ(first, archive(5, method));
    EXPECT_NE(first, archive(6, method));
  }
}

TEST(Trainer, LeavesNotConnectedWeightsAlone) {
  const Samples s = Grid(40, Smooth);
  FeedForwardShape shape;
  shape.inputs = 2;
  shape.hidden = {3};
  std::unique_ptr<CQeNN> net = Prepared(shape, s, 1);
  CQeConnection* c = net->GetConnection(2, 0);
  // The value comes first, then row, column and depth. Only the weight at row 1, column 0 is
  // disconnected.
  c->SetWeight(0.25, 1, 0, 0);
  c->SetConnectionFlag(1, 0, CQeConnection::NotConnected);
  const double before = c->GetWeight(0, 0, 0);
  TrainerSettings settings;
  settings.maxEpochs = 20;
  Train(*net, s, Samples(), settings);
  EXPECT_EQ(c->GetWeight(1, 0, 0), 0.25);
  // The neighbouring weight is the control: a Train that changed nothing at all would pass the
  // check above but not this one.
  EXPECT_NE(c->GetWeight(0, 0, 0), before);
}

TEST(Trainer, RefusesWhatItCannotTrain) {
  const Samples s = Grid(10, Smooth);
  FeedForwardShape shape;
  shape.inputs = 2;
  shape.hidden = {3};
  std::unique_ptr<CQeNN> dynamic = Prepared(shape, s, 1);
  // A connection from layer 2 to itself makes the network recurrent, which the feed-forward
  // trainer must refuse rather than train as if the loop were not there.
  dynamic->CreateConnection(2, 2, kTrainingDepth, CQeConnection::FullConnection);
  EXPECT_THROW(Train(*dynamic, s, Samples(), TrainerSettings()), std::invalid_argument);

  std::unique_ptr<CQeNN> net = Prepared(shape, s, 1);
  EXPECT_THROW(Train(*net, Samples(), Samples(), TrainerSettings()), std::invalid_argument);
  std::unique_ptr<CQeNN> shallow = Prepared(shape, s, 1);
  // The connection is created with a weight depth of 3 in place of the kTrainingDepth that
  // BuildFeedForward gives.
  shallow->CreateConnection(3, 2, 3, CQeConnection::FullConnection);
  EXPECT_THROW(Train(*shallow, s, Samples(), TrainerSettings()), std::invalid_argument);

  Samples wide = s;
  wide.inputs = 1;  // same numbers read as one input
  EXPECT_THROW(Train(*net, wide, Samples(), TrainerSettings()), std::invalid_argument);
}

// The reporter's lines, through a temporary file; a clock that moves a
// second an epoch.
std::string Report(bool terminal, int epochs, int every, int columns = 200,
                   TrainingResult result = {}) {
  std::FILE* f = std::tmpfile();
  {
    // The reporter reads the clock through a reference to now, so the loop sets the time: epoch e
    // is reported at e seconds. The block ends the reporter before the file is read back.
    double now = 0.0;
    ProgressReporter reporter(f, terminal, epochs, every, columns, [&] { return now; });
    for (int e = 1; e <= epochs; ++e) {
      now += 1.0;
      EpochReport r;
      r.epoch = e;
      r.maxEpochs = epochs;
      r.trainingError = 1.0 / e;
      r.validationError = 2.0 / e;
      r.hasValidation = true;
      reporter.Epoch(r);
    }
    // A result with zero epochs stands for "not given" and is filled in as a run to the last epoch
    // whose best was the one before. A test that passes its own result keeps it unchanged.
    if (result.epochs == 0) {
      result.epochs = epochs;
      result.bestEpoch = epochs - 1;
    }
    reporter.Finish(result);
  }
  // A stream opened for update must be repositioned between writing and reading. The file vanishes
  // when it is closed, so nothing has to be cleaned up.
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(f);
  return text;
}

TEST(Progress, PlainLinesEveryFewEpochsOrABarRedrawnInPlace) {
  // With every = 4, the first epoch and each multiple of 4 get a line. Epoch 10 is neither and
  // appears only in the closing line. The errors are 1/e and 2/e, so epoch 4 shows 0.25 and 0.5.
  const std::string plain = Report(false, 10, 4);
  EXPECT_EQ(plain,
            "epoch 1/10: training error 1, validation error 2\n"
            "epoch 4/10: training error 0.25, validation error 0.5\n"
            "epoch 8/10: training error 0.125, validation error 0.25\n"
            "stopped at epoch 10, the last one allowed; keeping the weights of epoch 9\n");

  const std::string bar = Report(true, 200, 0);
  // One redraw a percent from 0 to 100, each starting over the line; then
  // one line end.
  std::size_t redraws = 0;
  // The bar is redrawn when the whole percent changes, not at each epoch: epoch 1 of 200 is 0%,
  // epochs 2 and 3 are 1%, and so on to 100%, which makes 101 carriage returns.
  for (char c : bar) redraws += c == '\r';
  EXPECT_EQ(redraws, 101u);
  EXPECT_NE(bar.find("[########################] 100% epoch 200/200"), std::string::npos);
  EXPECT_EQ(tooltest::Lines(bar).size(), 2u);
}

TEST(Progress, TheStatusLineShowsTheTimesAndFitsTheTerminal) {
  // Half way, 100 s spent: 100 s left.
  const std::string wide = Report(true, 200, 0, 200);
  EXPECT_NE(wide.find("[############............]  50% epoch 100/200: training error 0.01, "
                      "validation error 0.02, 1:40 spent, 1:40 left\033[K"),
            std::string::npos)
      << wide;
  for (int columns : {80, 60, 40, 20}) {
    SCOPED_TRACE(columns);
    const std::string text = Report(true, 200, 0, columns);
    std::size_t start = 0;
    while ((start = text.find('\r', start)) != std::string::npos) {
      const std::size_t end = text.find("\033[K", start);
      ASSERT_NE(end, std::string::npos);
      // The length between the carriage return and the erase sequence leaves out both, as neither
      // takes up a column. It must stay below the width, at most 79 characters on 80 columns, so
      // that the line never wraps and the next redraw starts over the same line.
      EXPECT_LT(end - start - 1, static_cast<std::size_t>(columns));
      start = end;
    }
  }
  // On 80 columns the errors still show, without the bar.
  EXPECT_NE(Report(true, 200, 0, 80)
                .find("\r 50% epoch 100/200: training 0.01, validation 0.02, 1:40 spent, 1:40 "
                      "left\033[K"),
            std::string::npos);
}

TEST(Progress, TheLastLineSaysWhyTrainingStopped) {
  struct StopCase {
    const char* name;
    TrainingResult result;
    std::string line;
  };
  TrainingResult converged;
  converged.epochs = 89;
  converged.bestEpoch = 89;
  converged.converged = true;
  // The 100 epochs in the expected line are not stored anywhere in the result; they follow from
  // 150 - 50.
  TrainingResult patience;
  patience.epochs = 150;
  patience.bestEpoch = 50;
  patience.stoppedEarly = true;
  TrainingResult interrupted;
  interrupted.epochs = 7;
  interrupted.bestEpoch = 6;
  interrupted.interrupted = true;
  const StopCase cases[] = {
      {"converged", converged,
       "converged at epoch 89: no step lowers the training error; keeping the weights of epoch 89"},
      {"patience", patience,
       "stopped at epoch 150: no better validation error in the last 100 epochs; keeping the "
       "weights of epoch 50"},
      {"interrupted", interrupted, "interrupted at epoch 7; keeping the weights of epoch 6"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Report plays 10 epochs whatever the result says, so the last line can show epoch 89 or 150
    // only if it is taken from the result passed to Finish.
    const std::vector<std::string> lines = tooltest::Lines(Report(false, 10, 100, 80, c.result));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
  }
  // 3723.4 s is one hour, 2 minutes and 3 seconds. Rounding comes before the split into minutes
  // and seconds: 59.6 s becomes 60 and so 1:00, never 0:60.
  EXPECT_EQ(ProgressReporter::Duration(3723.4), "1:02:03");
  EXPECT_EQ(ProgressReporter::Duration(59.6), "1:00");
}

TEST(Trainer, StopsWhenAStopIsRequestedAndKeepsTheBestWeights) {
  FeedForwardShape shape;
  shape.inputs = 2;
  shape.hidden = {3};
  const Samples s = Grid(40, Smooth);
  std::unique_ptr<CQeNN> net = Prepared(shape, s, 1);
  TrainerSettings settings;
  settings.maxEpochs = 100;
  int epochs = 0;
  // The request depends on the epoch last reported, so it turns true once epoch 5 has been passed
  // to the callback. A result of exactly 5 epochs shows that no sixth is run after that.
  settings.stopRequested = [&] { return epochs == 5; };
  const TrainingResult r =
      Train(*net, s, Samples(), settings, [&](const EpochReport& e) { epochs = e.epoch; });
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.epochs, 5);
  EXPECT_LE(r.bestEpoch, 5);
  // Measuring the network again shows that it holds the weights whose error the result reports,
  // also when training ends from outside.
  EXPECT_DOUBLE_EQ(ScaledRmsError(*net, s), r.trainingError);
}

}  // namespace
