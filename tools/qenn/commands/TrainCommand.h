// qenn train: fit a new feed-forward network to CSV data and store it.
//
// The network (FeedForward.h) takes its input and output scaling from the
// training rows, names its channels in the tag array (the inputs, then the
// outputs), starts from the weights srand(seed) and Randomize give, and is
// trained by the Trainer. The split into training and validation rows
// depends on the seed too, so the same data, options and seed give the
// same archive, byte for byte.
//
// Progress goes to the stream given (standard error in the tool), a short
// summary to standard output. Mistakes in the options throw ToolError
// (usage); mistakes in the data throw ToolError.
#pragma once

#include <cstdio>
#include <string>

namespace qenn_tool {

struct TrainOptions {
  std::string data;     // CSV file with a header row
  std::string inputs;   // column names, comma-separated
  std::string outputs;  // column names, comma-separated
  std::string hidden;   // PEs of each hidden layer, comma-separated
  std::string activation = "tanh";
  int epochs = 1000;
  int patience = 100;
  double validation = 0.2;
  unsigned seed = 1;
  std::string out;  // the archive
};

void RunTrain(const TrainOptions& options, std::FILE* progress);

}  // namespace qenn_tool
