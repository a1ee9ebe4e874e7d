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
//
// An interrupt (SIGINT, Ctrl-C) while training runs ends training after the
// epoch at hand: the best weights so far are stored as on any other stop,
// and the closing progress line says that training was interrupted. A
// second interrupt ends the command at once, and nothing is written.
//
// With --lags the network is a dynamic NARX model instead, identified by
// the identification library (ident/CQeNarxIdentification.h) from the rows
// as a time series: --period is its sample period, --run names the column
// that tells experiments apart, and --validation holds out the tail of the
// data. Progress and summary are reported as for a feed-forward network,
// stage by stage.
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
  std::string epochs = "1000";
  std::string patience = "100";
  std::string validation = "0.2";
  std::string seed = "1";
  std::string out;  // the archive
  // A NARX model: "NY,NU"; empty for a feed-forward network.
  std::string lags;
  std::string period;  // whole seconds; empty: the network's default
  std::string run;     // column of run ids; empty: one run
};

void RunTrain(const TrainOptions& options, std::FILE* progress);

}  // namespace qenn_tool
