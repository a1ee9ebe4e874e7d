// The tool's pieces on their own: number reading and writing, the CSV reader,
// the reader of line blocks and the SVG plot.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <ToolError.h>
#include <io/CsvFormat.h>
#include <io/CsvReader.h>
#include <io/LineBlockReader.h>
#include <io/Numbers.h>
#include <io/SvgPlot.h>

#include "ToolTestSupport.h"

namespace {

using namespace qenn_tool;

// Each value goes through AppendNumber and back through ParseNumber, and the two are compared bit
// by bit because == would take -0.0 for 0.0. The list covers the edges of the format: the smallest
// subnormal, the smallest normal number, the largest finite one, the neighbour of 1.0 and both
// infinities.
TEST(QennNumbers, PrintedFormReadsBackToTheSameDouble) {
  const double values[] = {0.1,
                           -0.0,
                           1.0 / 3.0,
                           5e-324,
                           2.2250738585072014e-308,
                           1.7976931348623157e308,
                           -123456789.125,
                           std::nextafter(1.0, 2.0),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double x : values) {
    std::string s;
    AppendNumber(s, x);
    // Starts at a value that is not in the list, so a parse that reports Ok without storing
    // anything fails the comparison.
    double back = 1.0;
    ASSERT_EQ(ParseNumber(s, back), ParseResult::Ok) << s;
    EXPECT_TRUE(tooltest::SameBits(back, x)) << s;
  }
  std::string nan;
  // NaN stands apart from the loop because it may come back with other bits; all that is asked is
  // that it is still a NaN.
  AppendNumber(nan, std::numeric_limits<double>::quiet_NaN());
  double back = 0.0;
  ASSERT_EQ(ParseNumber(nan, back), ParseResult::Ok) << nan;
  EXPECT_TRUE(std::isnan(back));
}

TEST(QennNumbers, PrintsTheShortestForm) {
  const struct {
    double x;
    const char* text;
  } cases[] = {{0.1, "0.1"},
               {-0.0, "-0"},
               {1e300, "1e+300"},
               {100.0, "100"},
               {0.5, "0.5"},
               {-std::numeric_limits<double>::infinity(), "-inf"},
               {std::numeric_limits<double>::quiet_NaN(), "nan"},
               {-std::numeric_limits<double>::quiet_NaN(), "nan"}};  // never "-nan"
  for (const auto& c : cases) {
    std::string s;
    AppendNumber(s, c.x);
    EXPECT_EQ(s, c.text);
  }
}

// Every text is parsed with the range 0 to 10. A row with a message must throw exactly that text
// as a usage error, and a row without one must return its value.
TEST(QennNumbers, OptionValuesNameTheOptionAndTheRange) {
  struct OptionCase {
    const char* text;
    const char* message;  // empty: accepted
    long long value;
  };
  const OptionCase cases[] = {
      {"7", "", 7},
      {" +7 ", "", 7},
      {"-1", "--seed: -1 is out of range (0 to 10)", 0},
      {"11", "--seed: 11 is out of range (0 to 10)", 0},
      {"99999999999999999999", "--seed: 99999999999999999999 is out of range (0 to 10)", 0},
      {"1.5", "--seed: \"1.5\" is not a whole number", 0},
      {"", "--seed: \"\" is not a whole number", 0},
      {"0x3", "--seed: \"0x3\" is not a whole number", 0},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      EXPECT_EQ(ParseWholeOption(c.text, "--seed", 0, 10), c.value);
      // Reached only when nothing was thrown, so a row that expects a message fails here even if
      // the returned value happens to match.
      EXPECT_STREQ(c.message, "");
    } catch (const ToolError& e) {
      EXPECT_EQ(e.what(), std::string(c.message));
      EXPECT_EQ(e.GetCode(), ToolError::Usage);
    }
  }
  EXPECT_EQ(ParseRealOption("-2.5", "--from"), -2.5);
  // ParseNumber reads "nan" as Ok, so the refusal has to come from ParseRealOption itself.
  EXPECT_THROW(ParseRealOption("nan", "--from"), ToolError);
  EXPECT_THROW(ParseRealOption("1e999", "--from"), ToolError);
}

// ParseNumber takes the whole text or nothing. It allows one leading plus sign but trims no
// blanks, so " 1" fails here, while the option and list parsers accept blanks around a number.
TEST(QennNumbers, ReadsOnlyWholeNumbers) {
  const struct {
    const char* text;
    ParseResult result;
  } cases[] = {{"+1.5", ParseResult::Ok},          {"-2e-3", ParseResult::Ok},
               {"1e999", ParseResult::OutOfRange}, {"", ParseResult::NotANumber},
               {"+", ParseResult::NotANumber},     {"+-1", ParseResult::NotANumber},
               {"1.2.3", ParseResult::NotANumber}, {"1,5", ParseResult::NotANumber},
               {" 1", ParseResult::NotANumber},    {"0x10", ParseResult::NotANumber},
               {"abc", ParseResult::NotANumber}};
  for (const auto& c : cases) {
    // No row stands for 7, so finding 7.0 afterwards shows that a failed parse leaves the caller's
    // variable untouched.
    double x = 7.0;
    EXPECT_EQ(ParseNumber(c.text, x), c.result) << c.text;
    if (c.result != ParseResult::Ok) {
      EXPECT_EQ(x, 7.0) << c.text;
    }
  }
}

// Items are trimmed and counted from 1. In "1,,3" the empty text between the commas is item 2, and
// it is an error rather than being skipped.
TEST(QennNumbers, ListsNameTheItemThatIsNotANumber) {
  EXPECT_EQ(ParseNumberList(" 1, -2.5 ,3", "--at"), (std::vector<double>{1.0, -2.5, 3.0}));
  try {
    ParseNumberList("1,,3", "--at");
    FAIL() << "no error";
  } catch (const ToolError& e) {
    EXPECT_STREQ(e.what(), "--at: item 2 \"\" is not a number");
    EXPECT_EQ(e.GetCode(), ToolError::Usage);
  }
}

// Every row of text, as the reader hands them out, with their line numbers.
struct ReadRows {
  std::vector<std::vector<std::string>> rows;
  // Runs parallel to rows: lines[k] is the line on which rows[k] stood.
  std::vector<long> lines;
};

// Appends to out without clearing it, so several readers can fill one ReadRows in turn. The fields
// are views, so they are copied into strings that outlive the reader, and Line() is asked right
// after Next() so that it belongs to that row.
void ReadInto(CsvReader& reader, ReadRows& out) {
  std::vector<std::string_view> fields;
  while (reader.Next(fields)) {
    out.rows.emplace_back(fields.begin(), fields.end());
    out.lines.push_back(reader.Line());
  }
}

// Reads text through a FILE*, the counterpart of ReadInMemory. The stream is closed here on both
// ways out, since the tests of malformed input leave by exception.
ReadRows ReadAll(const std::string& text) {
  std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
  if (text.empty()) f = std::fopen("/dev/null", "rb");
  CsvReader reader(f, "t.csv");
  ReadRows out;
  try {
    ReadInto(reader, out);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
  return out;
}

// The same text in memory, its lines numbered from linesBefore + 1.
ReadRows ReadInMemory(const std::string& text, long linesBefore) {
  CsvReader reader(std::string_view(text), "t.csv", linesBefore);
  ReadRows out;
  ReadInto(reader, out);
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(QennCsvReader, SplitsTrimsUnquotesAndSkipsBlankLines) {
  const struct {
    const char* name;
    std::string text;
    Rows rows;
    std::vector<long> lines;
  } cases[] = {
      {"plain", "1,2\n3,4\n", {{"1", "2"}, {"3", "4"}}, {1, 2}},
      {"no final newline", "1,2\n3,4", {{"1", "2"}, {"3", "4"}}, {1, 2}},
      {"crlf and blanks", " 1 ,\t2\r\n\r\n  \n3,4\r\n", {{"1", "2"}, {"3", "4"}}, {1, 4}},
      {"empty fields", ",\n", {{"", ""}}, {1}},
      {"quotes", "\"a,b\", \"say \"\"hi\"\"\" ,c\n", {{"a,b", "say \"hi\"", "c"}}, {1}},
      {"empty quoted field last", "x,\"\"\n", {{"x", ""}}, {1}},
      {"nothing", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadRows got = ReadAll(c.text);
    EXPECT_EQ(got.rows, c.rows);
    EXPECT_EQ(got.lines, c.lines);
    // In memory, numbered on from earlier lines.
    const ReadRows held = ReadInMemory(c.text, 40);
    EXPECT_EQ(held.rows, c.rows);
    // With 40 lines before the text, expected lines {1, 4} become {41, 44}.
    std::vector<long> lines = c.lines;
    for (long& line : lines) line += 40;
    EXPECT_EQ(held.lines, lines);
  }
}

TEST(QennCsvReader, RowsLongerThanItsBufferComeWhole) {
  // Rows of about 200 kB straddle the reader's 64 kB blocks.
  std::string text;
  std::vector<std::string> row;
  // The products run from 0 to 158372081, so fields are 1 to 9 digits wide and bytes lost or
  // repeated where two blocks meet would change the row.
  for (int k = 0; k < 20000; ++k) row.push_back(std::to_string(k * 7919));
  for (int r = 0; r < 3; ++r) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k > 0) text += ',';
      text += row[k];
    }
    text += "\n";
  }
  const ReadRows got = ReadAll(text);
  ASSERT_EQ(got.rows.size(), 3u);
  for (const auto& r : got.rows) EXPECT_EQ(r, row);
}

TEST(QennCsvReader, NamesLineAndColumnOfAMalformedField) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"1,2\n3,\"4\n", "t.csv:2:2: quote not closed on this line"},
      {"1,\"2\" 3\n", "t.csv:1:2: text after the closing quote"},
      {"1,2\"3\n", "t.csv:1:2: quote inside an unquoted field"},
  };
  for (const auto& c : cases) {
    for (bool inMemory : {false, true}) {
      try {
        inMemory ? ReadInMemory(c.text, 0) : ReadAll(c.text);
        // Unlike FAIL(), this does not leave the test, so the remaining texts and the other way of
        // reading are still tried.
        ADD_FAILURE() << "no error for " << c.text;
      } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), c.message) << (inMemory ? "in memory" : "from a stream");
      }
    }
  }
}

// Every block a LineBlockReader gives of unread + text, with the lines
// before each.
struct Blocks {
  std::vector<std::string> text;
  std::vector<long> linesBefore;
};

// The reader is given unread first and then the stream, as if they were one text, with linesBefore
// lines already counted ahead of it.
Blocks ReadBlocks(const std::string& unread, const std::string& text, long linesBefore,
                  std::size_t blockBytes) {
  // An empty text is read from /dev/null because fmemopen may refuse a buffer of size 0. The cast
  // is harmless as the stream is opened for reading only.
  std::FILE* f = text.empty() ? std::fopen("/dev/null", "rb")
                              : fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
  LineBlockReader reader(f, "t.csv", unread, linesBefore, false, blockBytes);
  Blocks out;
  std::vector<char> block;
  long before = 0;
  while (reader.Next(block, before)) {
    out.text.emplace_back(block.begin(), block.end());
    out.linesBefore.push_back(before);
  }
  // The Next() that returns false must also clear the block, so a caller cannot take the previous
  // one for new data.
  EXPECT_TRUE(block.empty());
  std::fclose(f);
  return out;
}

TEST(QennLineBlockReader, BlocksHoldWholeLinesAndNumberThemOn) {
  // Every seventh entry is two blank lines, one of them ended by \r\n. The others look like 5,
  // "q,""5" and so put a comma and a doubled quote inside quotes, where a cut in the wrong place
  // would show.
  std::string many;
  for (int r = 0; r < 200; ++r)
    many +=
        r % 7 == 3 ? "\r\n  \n" : std::to_string(r) + ", \"q,\"\"" + std::to_string(r) + "\"\r\n";
  const struct {
    const char* name;
    // unread may end in the middle of a line: with "3,4\n5," unread and "6\n" next in the stream,
    // the second line has to come out as "5,6".
    std::string unread, text;
    long linesBefore;
    std::size_t blockBytes;
  } cases[] = {
      {"many short lines, blank ones and quotes", "", many, 0, 64},
      {"lines longer than a block", "", std::string(50, '1') + "\n2\n" + std::string(30, '3'), 0,
       8},
      {"no final newline", "", "1,2\n3,4", 0, 3},
      {"unread bytes first", "3,4\n5,", "6\n7,8\n", 2, 4},
      {"unread bytes only", "9,9\n", "", 5, 1024},
      {"nothing", "", "", 0, 16},
      {"one block", "", many, 0, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Blocks got = ReadBlocks(c.unread, c.text, c.linesBefore, c.blockBytes);
    std::string whole;
    long lines = c.linesBefore;
    for (std::size_t k = 0; k < got.text.size(); ++k) {
      const std::string& b = got.text[k];
      SCOPED_TRACE(k);
      EXPECT_FALSE(b.empty());
      // Every line that fits is in the block before it.
      if (k > 0 && got.text[k - 1].size() <= c.blockBytes) {
        EXPECT_GT(got.text[k - 1].size() + b.find('\n') + 1, c.blockBytes);
      }
      if (k + 1 < got.text.size()) {
        EXPECT_EQ(b.back(), '\n');
        // A block before the last may exceed blockBytes only if its first line alone does. With 50
        // ones and a limit of 8, the newline is at index 50, which is allowed.
        EXPECT_TRUE(b.size() <= c.blockBytes || b.find('\n') >= c.blockBytes) << b.size();
      }
      EXPECT_EQ(got.linesBefore[k], lines);
      // Newlines counted so far give the number of lines before the next block, which the check
      // above compares on the next pass.
      lines += std::count(b.begin(), b.end(), '\n');
      whole += b;
    }
    EXPECT_EQ(whole, c.unread + c.text);
    // Read block by block, the rows and their line numbers are those of the
    // whole text read at once.
    ReadRows blockwise;
    for (std::size_t k = 0; k < got.text.size(); ++k) {
      // A new reader for each block is enough because a quoted field must close on its own line,
      // so no state has to carry over from one block to the next.
      CsvReader reader(std::string_view(got.text[k]), "t.csv", got.linesBefore[k]);
      ReadInto(reader, blockwise);
    }
    ReadRows atOnce = ReadInMemory(whole, c.linesBefore);
    EXPECT_EQ(blockwise.rows, atOnce.rows);
    EXPECT_EQ(blockwise.lines, atOnce.lines);
  }
}

// A line of kMaxLine bytes, not counting its newline, is already too long. LineBlockReader does
// not throw: it gives the first kMaxLine bytes as a last block and drops the rest, "3,4" included.
// The CsvReader that then reads this block raises the error, with the same text and line number as
// when reading the whole stream.
TEST(QennLineBlockReader, ALineTooLongEndsTheBlocksAndItsReaderSaysSo) {
  const std::string text = "1,2\n" + std::string(CsvReader::kMaxLine, '7') + "\n3,4\n";
  const Blocks got = ReadBlocks("", text, 0, LineBlockReader::kBlockBytes);
  ASSERT_EQ(got.text.size(), 2u);
  EXPECT_EQ(got.text[0], "1,2\n");
  EXPECT_EQ(got.text[1].size(), CsvReader::kMaxLine);
  EXPECT_EQ(got.linesBefore[1], 1);
  const std::string message =
      "t.csv:2: line longer than " + std::to_string(CsvReader::kMaxLine) + " bytes";
  for (bool whole : {false, true}) {
    try {
      whole ? ReadAll(text) : ReadInMemory(got.text[1], got.linesBefore[1]);
      ADD_FAILURE() << "no error";
    } catch (const ToolError& e) {
      EXPECT_EQ(e.what(), message) << (whole ? "the stream" : "the block");
    }
  }
  // A line one byte shorter passes.
  const std::string fits = "1,2\n" + std::string(CsvReader::kMaxLine - 1, '7') + "\n3,4\n";
  const Blocks ok = ReadBlocks("", fits, 0, LineBlockReader::kBlockBytes);
  std::string joined;
  for (const std::string& b : ok.text) joined += b;
  EXPECT_EQ(joined, fits);
}

// On a pipe kept open, a block goes out as soon as it holds whole lines,
// and Stop() from another thread ends a Next() that waits for more.
TEST(QennLineBlockReader, APipeKeptOpenGivesItsLinesAndStopEndsTheWait) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* f = fdopen(fds[0], "rb");
  ASSERT_NE(f, nullptr);
  // One whole line and the start of a second, with the write end left open so that the reader sees
  // no end of input.
  ASSERT_EQ(write(fds[1], "1,2\n3,", 6), 6);
  LineBlockReader reader(f, "t.csv", "", 0, false);
  std::vector<char> block;
  long before = -1;
  // Next() runs on its own thread so that the test can limit the wait. It writes to block and
  // before by reference, so the test may look at them only once the future is ready.
  const auto next = [&] {
    return std::async(std::launch::async, [&] { return reader.Next(block, before); });
  };
  // Closing the pipe ends a wait that nothing else ends.
  const auto ready = [&](std::future<bool>& got) {
    if (got.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
    // Without this a failure would hang the test, since the destructor of a future from std::async
    // waits for its thread.
    close(fds[1]);
    fds[1] = -1;
    got.wait();
    return false;
  };
  std::future<bool> first = next();
  ASSERT_TRUE(ready(first)) << "the block waited for more input";
  EXPECT_TRUE(first.get());
  EXPECT_EQ(std::string(block.begin(), block.end()), "1,2\n");
  EXPECT_EQ(before, 0);
  std::future<bool> second = next();  // "3," is no whole line: it waits
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The write end is still open, so no end of input can be what wakes the reader. The pending "3,"
  // is then dropped, not handed out as a last block.
  reader.Stop();
  ASSERT_TRUE(ready(second)) << "Stop() did not end the wait";
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(block.empty());
  EXPECT_FALSE(reader.Next(block, before)) << "a stopped reader reads on";
  if (fds[1] >= 0) close(fds[1]);
  std::fclose(f);
}

TEST(QennLineBlockReader, AFailedReadNamesTheSource) {
  const tooltest::TempDir dir;
  // Opening a folder for reading succeeds on Linux and only the read fails, which gets past fopen
  // to the reader's own error path. The message must use the name passed to the reader, not the
  // path.
  std::FILE* f = std::fopen(dir.Path().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  LineBlockReader reader(f, "folder", "", 0, false);
  std::vector<char> block;
  long before = 0;
  try {
    reader.Next(block, before);
    ADD_FAILURE() << "no error";
  } catch (const ToolError& e) {
    EXPECT_STREQ(e.what(), "folder: cannot read: Is a directory");
  }
  std::fclose(f);
}

// A comma, a quote or a blank at the edge calls for quotes; the blank inside "TI 202" does not. "
// pad" needs them because the CSV reader trims unquoted fields and would lose the blank.
TEST(QennCsvFormat, QuotesOnlyNamesThatNeedIt) {
  std::string s;
  AppendHeader(s, {"FIC101", "TI 202", "a,b", "say \"x\"", " pad"});
  EXPECT_EQ(s, "FIC101,TI 202,\"a,b\",\"say \"\"x\"\"\",\" pad\"\n");
}

TEST(QennSvgPlot, TicksAreRoundAndCoverTheRange) {
  const struct {
    double lo, hi;
    std::vector<double> ticks;
  } cases[] = {
      {0.0, 1.0, {0.0, 0.2, 0.4, 0.6000000000000001, 0.8, 1.0}},
      {-3.0, 7.0, {-4.0, -2.0, 0.0, 2.0, 4.0, 6.0, 8.0}},
      {1.5, 1.5, {0.5, 2.5}},  // a single value: its neighbourhood
  };
  for (const auto& c : cases) {
    const std::vector<double> t = NiceTicks(c.lo, c.hi, 5);
    EXPECT_EQ(t, c.ticks) << c.lo << " " << c.hi;
  }
  // Spans that are not representable must still give two ends, not a hang.
  EXPECT_EQ(NiceTicks(-1.7e308, 1.7e308, 5).size(), 2u);
  // Doubles near 1e17 are 16 apart, so a step of about 32 / 5 added to a tick would round back to
  // the same tick and never reach the end.
  EXPECT_EQ(NiceTicks(1e17, 1e17 + 32.0, 5).size() >= 2u, true);
}

bool XmllintAccepts(const std::string& svg) {
  tooltest::TempDir dir;
  tooltest::WriteFile(dir / "p.svg", svg);
  return std::system(("xmllint --noout " + tooltest::ShellQuoted(dir / "p.svg")).c_str()) == 0;
}

TEST(QennSvgPlot, DocumentsAreWellFormedForAnyCurve) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::vector<double> x, y;
    // Finite points in a row form one polyline and a point without neighbours becomes a dot. In
    // "gap" the NaN splits five points into two runs of two, hence two polylines and no dot.
    int polylines, dots;
  } cases[] = {
      {"curve", {0, 1, 2, 3}, {1, 4, 9, 16}, 1, 0},
      {"gap", {0, 1, 2, 3, 4}, {1, 2, nan, 4, 5}, 2, 0},
      {"one point", {2}, {5}, 0, 1},
      {"flat", {0, 1, 2}, {3, 3, 3}, 1, 0},
      {"nothing finite", {0, 1}, {inf, nan}, 0, 0},
      {"empty", {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The labels hold the characters that XML reserves, so one left unescaped where it matters
    // makes xmllint reject the document.
    Plot plot{"<title> & \"more\"", "x < 1", "y's > 2", c.x, c.y};
    const std::string svg = RenderSvg(plot);
    EXPECT_TRUE(XmllintAccepts(svg)) << svg;
    auto count = [&](const std::string& what) {
      int n = 0;
      for (std::size_t at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(count("<polyline"), c.polylines);
    EXPECT_EQ(count("<circle"), c.dots);
    // A coordinate that is not finite would be printed as "nan" or "inf". The search covers the
    // whole document, so the labels above must not contain these letters either.
    EXPECT_EQ(svg.find("nan"), std::string::npos);
    EXPECT_EQ(svg.find("inf"), std::string::npos);
  }
}

}  // namespace
