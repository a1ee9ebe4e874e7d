// A refused `qenn train` through the built executable: the case of data and
// options, and the check that the command ends with its status, exactly one
// line on standard error and no archive.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ToolTestSupport.h"

namespace tooltest {

struct BadTrain {
  const char* name;
  std::string csv;  // the data file's content; empty: the caller's default
  std::vector<std::string> options;
  int status;
  std::string message;  // the line on standard error, "{csv}" for the data file
};

// Runs `qenn train --data <csv> <fixed> --out <dir>/bad.qenn <options>` for
// every case, the data file written from the case or from defaultCsv.
inline void ExpectRefusals(const TempDir& dir, const std::vector<BadTrain>& cases,
                           const std::vector<std::string>& fixed, const std::string& defaultCsv) {
  for (const BadTrain& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string csv = dir / "bad.csv";
    WriteFile(csv, c.csv.empty() ? defaultCsv : c.csv);
    std::vector<std::string> args = {"train", "--data", csv};
    args.insert(args.end(), fixed.begin(), fixed.end());
    args.insert(args.end(), {"--out", dir / "bad.qenn"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    std::string want = c.message;
    for (std::size_t at; (at = want.find("{csv}")) != std::string::npos;) want.replace(at, 5, csv);
    EXPECT_EQ(lines[0], want);
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.qenn"));
  }
}

}  // namespace tooltest
