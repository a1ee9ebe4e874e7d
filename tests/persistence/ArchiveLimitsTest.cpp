// The archive limits: what a store accepts loads, what it refuses it refuses
// before writing, with the loader's reason; raised limits serve both
// directions; a stream beyond the size limit is refused as it arrives.
#include <qennrt/qennrt.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveCorpus.h"
#include "ArchiveReseal.h"

namespace {

using qenn_test::AddLayer;
using qenn_test::kArchiveHeaderBytes;
using Reason = QeArchiveError::Reason;

// A network of `count` one-PE layers, each fed by the one before.
void Layers(CQeNN& net, int count) {
  for (int k = 0; k < count; ++k) {
    AddLayer(net, new CQeLayer(1));
    if (k > 0) net.CreateConnection(k, k - 1, 4, CQeConnection::FullConnection);
  }
}

// `levels` network records inside each other around one layer.
CQeNN* NestedChain(int levels) {
  CQeNN* net = new CQeNN();
  AddLayer(*net,
           levels == 1 ? static_cast<CQeBaseLayer*>(new CQeLayer(1)) : NestedChain(levels - 1));
  return net;
}

// A one-PE input feeding each of the given layers, every one of which feeds
// itself through a full connection of small weights.
void SelfFed(CQeNN& net, std::initializer_list<int> sizes) {
  AddLayer(net, new CQeLayer(1));
  int k = 0;
  for (int pes : sizes) {
    ++k;
    AddLayer(net, new CQeLayer(pes));
    net.CreateConnection(k, 0, 4, CQeConnection::FullConnection);
    net.CreateConnection(k, k, 4, CQeConnection::FullConnection);
    QeMathLA::matrix<double>& w = net.GetConnection(k, k)->GetWeightMatrix(0);
    for (int i = 0; i < pes; ++i)
      for (int j = 0; j < pes; ++j) w(i, j) = i == j ? 0.5 : 0.001 * ((i * 7 + j * 3) % 11);
  }
}

// A self-fed network of `pes` PEs inside `levels` network records: the
// static form of each level derives the gain again.
CQeNN* NestedSelfFed(int pes, int levels) {
  CQeNN* net = new CQeNN();
  if (levels == 1)
    SelfFed(*net, {pes});
  else
    AddLayer(*net, NestedSelfFed(pes, levels - 1));
  return net;
}

struct Stored {
  std::string bytes;
  int thrown = 0;  // the int a failed store threw
  bool failed = false;
  Reason reason = Reason::BadArgument;
  std::string message;
};

Stored Store(CQeNN& net, const QeArchiveLimits& limits = QeArchiveLimits()) {
  std::ostringstream out;
  Stored s;
  {
    QeRTArchive ar(out);
    ar.SetLimits(limits);
    try {
      net.Serialize(ar);
      ar.Close();
    } catch (int e) {
      s.thrown = e;
    }
    s.failed = ar.HasFailed();
    s.reason = ar.GetFailReason();
    s.message = ar.GetFailMessage();
  }
  s.bytes = out.str();
  return s;
}

Stored Load(CQeNN& net, const std::string& bytes, const QeArchiveLimits& limits = {}) {
  std::istringstream in(bytes);
  QeRTArchive ar(in);
  ar.SetLimits(limits);
  Stored s;
  try {
    net.Serialize(ar);
  } catch (int e) {
    s.thrown = e;
  }
  s.failed = ar.HasFailed();
  s.reason = ar.GetFailReason();
  s.message = ar.GetFailMessage();
  return s;
}

QeArchiveLimits Raised() {
  QeArchiveLimits limits;
  limits.maxLayers *= 2;
  limits.maxNesting *= 2;
  limits.maxPEs *= 2;
  limits.maxSelfFedPEs *= 2;
  return limits;
}

struct LimitCase {
  const char* name;
  std::function<CQeNN*()> within;  // at the limit, or as close as is cheap
  std::function<CQeNN*()> beyond;  // just beyond it
  const char* message;
  bool loadRaised;  // a raised-limit load of the beyond network is cheap enough here
};

const LimitCase kLimitCases[] = {
    {"layers",
     [] {
       auto* n = new CQeNN();
       Layers(*n, 256);
       return n;
     },
     [] {
       auto* n = new CQeNN();
       Layers(*n, 257);
       return n;
     },
     "layer count 257 above the limit of 256", true},
    {"nesting", [] { return NestedChain(16); }, [] { return NestedChain(17); },
     "networks nested more than 16 deep", true},
    {"PEs",
     [] {
       auto* n = new CQeNN();
       AddLayer(*n, new CQeLayer(1 << 20));
       return n;
     },
     [] {
       auto* n = new CQeNN();
       AddLayer(*n, new CQeLayer((1 << 20) + 1));
       return n;
     },
     "PE count 1048577 above the limit of 1048576", true},
    {"one self-fed layer",
     [] {
       auto* n = new CQeNN();
       SelfFed(*n, {24});
       return n;
     },
     [] {
       auto* n = new CQeNN();
       SelfFed(*n, {385});
       return n;
     },
     "self-fed full connections beyond the limit of 384 PEs whose steady-state gains a load "
     "computes",
     false},
    // 2 x 305^3 exceeds 384^3: the work adds up over a network.
    {"self-fed layers together",
     [] {
       auto* n = new CQeNN();
       SelfFed(*n, {24, 24});
       return n;
     },
     [] {
       auto* n = new CQeNN();
       SelfFed(*n, {305, 305});
       return n;
     },
     "self-fed full connections beyond the limit of 384 PEs whose steady-state gains a load "
     "computes",
     false},
    // Every enclosing dynamic network derives the nested gain again:
    // 8 x 200^3 exceeds 384^3, one level does not.
    {"a nested self-fed layer", [] { return NestedSelfFed(200, 1); },
     [] { return NestedSelfFed(200, 8); },
     "self-fed full connections beyond the limit of 384 PEs whose steady-state gains a load "
     "computes",
     false},
};

TEST(ArchiveLimits, WhatAStoreAcceptsLoads) {
  for (const LimitCase& c : kLimitCases) {
    std::unique_ptr<CQeNN> net(c.within());
    const Stored s = Store(*net);
    ASSERT_FALSE(s.failed) << c.name << ": " << s.message;
    CQeNN loaded;
    const Stored l = Load(loaded, s.bytes);
    EXPECT_FALSE(l.failed) << c.name << ": " << l.message;
    EXPECT_EQ(loaded.GetNumLayers(), net->GetNumLayers()) << c.name;
    std::string why;
    EXPECT_TRUE(QeArchiveLimits().Admits(*net, &why)) << c.name << ": " << why;
  }
}

TEST(ArchiveLimits, AStoreRefusesWhatALoadWouldRefuseBeforeWritingAnItem) {
  for (const LimitCase& c : kLimitCases) {
    std::unique_ptr<CQeNN> net(c.beyond());
    const Stored s = Store(*net);
    EXPECT_EQ(s.thrown, -1) << c.name;
    EXPECT_EQ(s.reason, Reason::LimitExceeded) << c.name;
    EXPECT_EQ(s.message, c.message) << c.name;
    // Only the header the constructor wrote; the archive was never sealed.
    EXPECT_EQ(s.bytes.size(), kArchiveHeaderBytes) << c.name;
    std::string why;
    EXPECT_FALSE(QeArchiveLimits().Admits(*net, &why)) << c.name;
    EXPECT_EQ(why, c.message) << c.name;
  }
}

TEST(ArchiveLimits, RaisedLimitsServeBothDirectionsAndTheDefaultsRefuseTheResult) {
  for (const LimitCase& c : kLimitCases) {
    std::unique_ptr<CQeNN> net(c.beyond());
    const Stored s = Store(*net, Raised());
    ASSERT_FALSE(s.failed) << c.name << ": " << s.message;
    CQeNN loaded;
    const Stored refused = Load(loaded, s.bytes);
    EXPECT_EQ(refused.thrown, -1) << c.name;
    EXPECT_EQ(refused.reason, Reason::LimitExceeded) << c.name;
    EXPECT_EQ(refused.message, c.message) << c.name;
    if (!c.loadRaised) continue;
    CQeNN trusted;
    const Stored l = Load(trusted, s.bytes, Raised());
    EXPECT_FALSE(l.failed) << c.name << ": " << l.message;
  }
}

// Not limits, but what a load refuses all the same: a store refuses it too.
TEST(ArchiveLimits, AStoreRefusesNetworksALoadWouldFindDamaged) {
  struct StructureCase {
    const char* name;
    std::function<void(CQeNN&)> build;
    const char* message;
  };
  const StructureCase kCases[] = {
      {"weights of another shape",
       [](CQeNN& net) {
         AddLayer(net, new CQeLayer(2));
         AddLayer(net, new CQeLayer(3));
         net.CreateConnection(1, 0, 4, CQeConnection::FullConnection);
         QeMathLA::matrix<double> square(2, 2);
         square.Fill(0.5);
         net.GetConnection(1, 0)->SetWeightMatrix(square, 0);
       },
       "connection (1, 0) has weights of 2 x 2 in slot 0 where its layers give 3 x 2"},
      {"a nested network without layers",
       [](CQeNN& net) {
         AddLayer(net, new CQeLayer(1));
         AddLayer(net, new CQeNN());
       },
       "layer 1 is a network without layers"},
  };
  for (const StructureCase& c : kCases) {
    CQeNN net;
    c.build(net);
    const Stored s = Store(net);
    EXPECT_EQ(s.thrown, -1) << c.name;
    EXPECT_EQ(s.reason, Reason::BadRecord) << c.name;
    EXPECT_EQ(s.message, c.message) << c.name;
    EXPECT_EQ(s.bytes.size(), kArchiveHeaderBytes) << c.name;
  }
}

TEST(ArchiveLimits, ASelfFedLayerAtALoweredLimitLoadsAndOneMorePEIsRefused) {
  QeArchiveLimits limits;
  limits.maxSelfFedPEs = 6;
  for (int pes : {6, 7}) {
    CQeNN net;
    SelfFed(net, {pes});
    const Stored trusted = Store(net, QeArchiveLimits());
    CQeNN loaded;
    const Stored l = Load(loaded, trusted.bytes, limits);
    const Stored s = Store(net, limits);
    EXPECT_EQ(l.failed, pes > 6) << pes;
    EXPECT_EQ(s.failed, pes > 6) << pes;
    if (pes > 6) {
      EXPECT_EQ(l.message,
                "self-fed full connections beyond the limit of 6 PEs whose steady-state gains a "
                "load computes");
    }
  }
}

TEST(ArchiveLimits, TheNestingLimitCannotBeRaisedPastTheCeiling) {
  QeArchiveLimits limits;
  limits.maxNesting = 1 << 30;
  EXPECT_EQ(limits.NestingBound(), QeArchiveLimits::kNestingCeiling);
  std::unique_ptr<CQeNN> net(NestedChain(QeArchiveLimits::kNestingCeiling + 1));
  const Stored s = Store(*net, limits);
  EXPECT_EQ(s.message, "networks nested more than 256 deep");
}

// Runs f on a thread with a stack of `bytes`.
void OnLargeStack(std::size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto call = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Storing a network nested 20,000 deep used to recurse once per level and
// overflow the stack; now it stops at the nesting limit. Building and
// dismantling the chain happen level by level (every level is held, and the
// outermost released first), so only the store is left to recurse.
TEST(ArchiveLimits, StoringAVeryDeeplyNestedNetworkIsRefusedWithoutDeepRecursion) {
  constexpr int kLevels = 20000;
  std::vector<boost::shared_ptr<CQeBaseLayer>> levels;
  levels.push_back(boost::shared_ptr<CQeBaseLayer>(new CQeLayer(1)));
  for (int k = 0; k < kLevels; ++k) {
    auto* net = new CQeNN();
    boost::shared_ptr<CQeBaseLayer> held(net);
    net->AppendLayer(levels.back());
    levels.push_back(held);
  }
  auto* outer = static_cast<CQeNN*>(levels.back().get());
  const Stored s = Store(*outer);
  EXPECT_EQ(s.thrown, -1);
  EXPECT_EQ(s.message, "networks nested more than 16 deep");
  EXPECT_EQ(s.bytes.size(), kArchiveHeaderBytes);
  // Each destructor releases one level; large stack for sanitizer frames.
  OnLargeStack(std::size_t{64} << 20, [&] {
    while (!levels.empty()) levels.pop_back();
  });
}

TEST(ArchiveLimits, AStoreBeyondTheSizeLimitIsRefusedBeforeItsFirstItem) {
  CQeNN net;
  Layers(net, 40);
  const Stored whole = Store(net);
  ASSERT_FALSE(whole.failed);
  for (std::int64_t limit : {static_cast<std::int64_t>(whole.bytes.size()),
                             static_cast<std::int64_t>(whole.bytes.size()) - 1}) {
    QeArchiveLimits limits;
    limits.maxArchiveBytes = limit;
    const Stored s = Store(net, limits);
    const bool fits = limit == static_cast<std::int64_t>(whole.bytes.size());
    EXPECT_EQ(s.failed, !fits) << limit;
    if (fits) {
      EXPECT_EQ(s.bytes, whole.bytes);
      CQeNN loaded;
      EXPECT_FALSE(Load(loaded, s.bytes, limits).failed);
      QeArchiveLimits smaller = limits;
      smaller.maxArchiveBytes -= 1;
      EXPECT_EQ(Load(loaded, s.bytes, smaller).reason, Reason::TooLarge);
    } else {
      EXPECT_EQ(s.reason, Reason::TooLarge);
      EXPECT_EQ(s.message,
                "larger than the archive size limit of " + std::to_string(limit) + " bytes");
      EXPECT_EQ(s.bytes.size(), kArchiveHeaderBytes);
    }
  }
}

// A temporary folder of the test's own.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qenn-limits-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A FIFO that sends a valid archive header, then bytes without end: the load
// must stop near the size limit instead of holding everything sent.
TEST(ArchiveLimits, AnEndlessStreamIsRefusedAtTheSizeLimit) {
  signal(SIGPIPE, SIG_IGN);
  ScratchFolder folder;
  const std::filesystem::path fifo = folder.path() / "endless";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  constexpr std::int64_t kLimit = std::int64_t{4} << 20;
  std::int64_t sent = 0;
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const char header[12] = {'Q', 'e', 'R', 'T', 'A', '\r', '\n', '\x1A', 1, 0, 0, 0};
    sent += write(fd, header, sizeof header);
    std::vector<char> chunk(1 << 16, '\x01');
    for (;;) {
      const ssize_t n = write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;  // the reader has gone
      sent += n;
    }
    close(fd);
  });
  QeArchiveLimits limits;
  limits.maxArchiveBytes = kLimit;
  Stored l;
  {
    std::ifstream in(fifo, std::ios::binary);
    QeRTArchive ar(in);
    ar.SetLimits(limits);
    CQeNN net;
    try {
      net.Serialize(ar);
    } catch (int) {
    }
    l.reason = ar.GetFailReason();
    l.message = ar.GetFailMessage();
    EXPECT_LE(ar.GetByteCount(), kLimit + (std::int64_t{1} << 16));
  }  // the reader closes here
  writer.join();
  EXPECT_EQ(l.reason, Reason::TooLarge);
  EXPECT_EQ(l.message, "larger than the archive size limit of 4194304 bytes");
  // What the writer got rid of: what the reader took, plus a pipe's buffer.
  EXPECT_LT(sent, kLimit + (std::int64_t{2} << 20));
}

TEST(ArchiveLimits, AStreamThatIsNoArchiveIsRefusedAfterItsSignature) {
  signal(SIGPIPE, SIG_IGN);
  ScratchFolder folder;
  const std::filesystem::path fifo = folder.path() / "zeros";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::int64_t sent = 0;
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    std::vector<char> zeros(1 << 16, '\0');
    for (ssize_t n; (n = write(fd, zeros.data(), zeros.size())) > 0;) sent += n;
    close(fd);
  });
  Stored l;
  {
    std::ifstream in(fifo, std::ios::binary);
    QeRTArchive ar(in);
    CQeNN net;
    try {
      net.Serialize(ar);
    } catch (int) {
    }
    l.message = ar.GetFailMessage();
    EXPECT_LE(ar.GetByteCount(), 8);
  }
  writer.join();
  EXPECT_EQ(l.message, "not a network archive");
  EXPECT_LT(sent, std::int64_t{4} << 20);
}

}  // namespace
