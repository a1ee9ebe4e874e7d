// What the tool says about archives it cannot load, and networks it would
// not be able to store: one line naming the file and the reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ToolTestSupport.h"

namespace {

using namespace tooltest;

std::string LE32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
  return s;
}

TEST(QennArchiveMessages, EachLoadFailureNamesTheFileAndTheReason) {
  TempDir dir;
  CQeNN net;
  BuildFeedForward(net);
  StoreNetwork(net, dir / "good.qenn");
  const std::string good = ReadFile(dir / "good.qenn");
  std::string changed = good;
  changed[13] ^= 0x01;  // the first item's payload
  struct MessageCase {
    const char* file;
    std::string bytes;
    const char* message;
  };
  const MessageCase kCases[] = {
      {"text.qenn", "in0,in1\n1,2\n", "not a network archive"},
      {"changed.qenn", changed, "damaged: checksum mismatch"},
      {"cut.qenn", good.substr(0, good.size() / 2), "cut short"},
      {"longer.qenn", good + "\n", "damaged: data after the end of the archive"},
      {"newer.qenn", good.substr(0, 8) + LE32(2) + good.substr(12),
       "unsupported archive version 2"},
  };
  for (const MessageCase& c : kCases) {
    const std::string path = dir / c.file;
    WriteFile(path, c.bytes);
    const RunResult r = RunTool({"info", path});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.err, "qenn: " + path + ": " + c.message + "\n") << c.file;
  }
}

// Writes into a FIFO until its reader has gone; returns the bytes written.
std::int64_t Feed(const std::string& fifo, const std::string& head, char fill) {
  const int fd = open(fifo.c_str(), O_WRONLY);
  if (fd < 0) return -1;
  std::int64_t sent = write(fd, head.data(), head.size());
  const std::vector<char> chunk(1 << 16, fill);
  for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;) sent += n;
  close(fd);
  return sent;
}

// A stream without end is refused at the signature, or at the size limit
// (256 MiB), never held whole.
TEST(QennArchiveMessages, AnEndlessInputIsRefusedWithoutHoldingIt) {
  signal(SIGPIPE, SIG_IGN);
  struct EndlessCase {
    const char* name;
    std::string head;
    char fill;
    const char* message;
    std::int64_t atMost;  // bytes the tool may take before it stops
  };
  const EndlessCase kCases[] = {
      {"zeros", "", '\0', "not a network archive", std::int64_t{1} << 20},
      {"a header, then more", std::string("QeRTA\r\n\x1A", 8) + LE32(1), '\x01',
       "larger than the archive size limit of 268435456 bytes",
       (std::int64_t{256} << 20) + (4 << 20)},
  };
  for (const EndlessCase& c : kCases) {
    TempDir dir;
    const std::string fifo = dir / "stream";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::int64_t sent = 0;
    std::thread writer([&] { sent = Feed(fifo, c.head, c.fill); });
    const RunResult r = RunTool({"info", fifo});
    writer.join();
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "qenn: " + fifo + ": " + c.message + "\n") << c.name;
    EXPECT_LT(sent, c.atMost) << c.name;
  }
}

TEST(QennArchiveMessages, TrainRefusesANetworkItCouldNotStoreBeforeTraining) {
  TempDir dir;
  std::string data = "a,b\n";
  for (int r = 0; r < 20; ++r) data += std::to_string(r) + "," + std::to_string(r % 3) + "\n";
  WriteFile(dir / "data.csv", data);
  WriteFile(dir / "net.qenn", "kept");
  std::string hidden = "1";  // 260 hidden layers; with input, bias and output 263
  for (int k = 1; k < 260; ++k) hidden += ",1";
  const RunResult r = RunTool({"train", "--data", dir / "data.csv", "--inputs", "a", "--outputs",
                               "b", "--hidden", hidden, "--out", dir / "net.qenn"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "qenn: --hidden: the network could not be stored: layer count 263 above the limit of "
            "256\n");
  EXPECT_EQ(ReadFile(dir / "net.qenn"), "kept");
}

}  // namespace
