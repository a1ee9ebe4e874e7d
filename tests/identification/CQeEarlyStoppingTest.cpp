// Early stopping as both trainers use it: which epoch counts as the best,
// the weights kept, and when patience or a stop request ends the run.
#include <ident/CQeEarlyStopping.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Verdict = CQeEarlyStopping::Verdict;

struct StoppingCase {
  const char* name;
  int patience;
  double minImprovement;
  std::vector<double> errors;  // monitored, one an epoch from 1
  int stopAt;                  // the epoch whose stop request says yes; 0 none
  std::string best;            // Record's answers, '1' a new best
  Verdict end;                 // the verdict after the last epoch run
  int bestEpoch;
};

const StoppingCase kCases[] = {
    {"OnlyAStrictlyLowerErrorIsABest",
     5,
     0.0,
     {1.0, 0.5, 0.5, 0.4},
     0,
     "1101",
     Verdict::Continue,
     4},
    {"AnImprovementWithinTheMarginIsNoBest",
     5,
     0.1,
     {1.0, 0.95, 0.89},
     0,
     "101",
     Verdict::Continue,
     3},
    {"PatienceCountsTheEpochsSinceTheBest",
     2,
     0.0,
     {1.0, 2.0, 0.9, 1.0, 1.0, 0.1},
     0,
     "10100",
     Verdict::PatienceOut,
     3},
    {"ANewBestNeverRunsOutOfPatience", 1, 0.0, {3.0, 2.0, 1.0}, 0, "111", Verdict::Continue, 3},
    {"AStopRequestWinsOverPatience", 1, 0.0, {1.0, 2.0, 0.5}, 2, "10", Verdict::Interrupted, 1},
    {"AStopRequestOnTheFirstEpochKeepsIt", 4, 0.0, {1.0, 0.5}, 1, "1", Verdict::Interrupted, 1},
};

void PrintTo(const StoppingCase& c, std::ostream* os) {
  *os << c.name;
}

class EarlyStopping : public ::testing::TestWithParam<StoppingCase> {};

TEST_P(EarlyStopping, KeepsTheBestEpochAndStopsWhenItShould) {
  const StoppingCase& c = GetParam();
  CQeEarlyStopping stopping({-1.0}, c.patience, c.minImprovement);
  int epoch = 0;
  const std::function<bool()> stopRequested = [&] { return epoch == c.stopAt; };
  std::string best;
  Verdict verdict = Verdict::Continue;
  for (epoch = 1; epoch <= static_cast<int>(c.errors.size()); ++epoch) {
    const std::vector<double> w = {static_cast<double>(epoch)};
    best += stopping.Record(epoch, c.errors[static_cast<std::size_t>(epoch - 1)], w) ? '1' : '0';
    verdict = stopping.Next(epoch, stopRequested);
    if (verdict != Verdict::Continue) break;
  }
  EXPECT_EQ(best, c.best);
  EXPECT_EQ(verdict, c.end);
  EXPECT_EQ(stopping.BestEpoch(), c.bestEpoch);
  EXPECT_EQ(stopping.BestWeights(), std::vector<double>{static_cast<double>(c.bestEpoch)});
}

INSTANTIATE_TEST_SUITE_P(Runs, EarlyStopping, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StoppingCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(EarlyStopping, TheStartWeightsStandUntilAnEpochIsRecorded) {
  CQeEarlyStopping stopping({0.25, -4.0}, 3, 0.0);
  EXPECT_EQ(stopping.BestEpoch(), 0);
  EXPECT_EQ(stopping.BestWeights(), (std::vector<double>{0.25, -4.0}));
  EXPECT_TRUE(stopping.Record(1, 2.0, {1.5, 0.0}));
  EXPECT_EQ(stopping.BestWeights(), (std::vector<double>{1.5, 0.0}));
  // An empty stop request is never called.
  EXPECT_EQ(stopping.Next(1, {}), Verdict::Continue);
}

}  // namespace
