// The first loads of a process, made by several threads at once, with the
// real plug-in beside the runtime library. Every case runs in a fresh
// process; the archive is made by a child process, so the plug-in step is
// still pending when the threads start. Built and run under the thread
// sanitizer too (the tsan preset).
#include <qennrt/factory/CQeNNLayerFactory.h>
#include <qennrt/factory/CQePluginLoader.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeRTArchive.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A network of a plain input layer and a degree-3 polynomial layer, stored by
// a child process; empty when the child could not make it.
std::string PolynomialArchiveFromChild() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::ostringstream out;
    try {
      CQeNN nn;
      boost::shared_ptr<CQeBaseLayer> in(theLayerFactory.CreateNewLayer(L"CQeLayer"));
      nn.AppendLayer(in);
      CQePluginLoader::LoadPendingPlugins();
      boost::shared_ptr<CQeBaseLayer> poly(theLayerFactory.CreateNewLayer(L"CQePoly3Layer"));
      if (!poly) _exit(2);
      nn.AppendLayer(poly);
      nn.CreateConnection(1, 0, 4, CQeConnection::FullConnection);
      QeRTArchive ar(out);
      nn.Serialize(ar, 1);
    } catch (...) {
      _exit(3);
    }
    const std::string bytes = out.str();
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(4);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return bytes;
}

}  // namespace

TEST(FirstLoadThreads, SimultaneousFirstLoadsOfAPolynomialNetworkAllSucceed) {
  const std::string bytes = PolynomialArchiveFromChild();
  ASSERT_FALSE(bytes.empty());
  ASSERT_TRUE(CQePluginLoader::IsPending());

  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> loaded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      try {
        std::istringstream in(bytes);
        QeRTArchive ar(in);
        CQeNN nn;
        nn.Serialize(ar, 1);
        if (nn.GetNumLayers() == 2 && std::string(nn.GetLayer(1)->GetId()) == "CQePoly3Layer")
          ++loaded;
      } catch (...) {
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(loaded.load(), kThreads);
  EXPECT_FALSE(CQePluginLoader::IsPending());
}

// Threads that call the step directly all return with the types registered,
// whichever of them ran it.
TEST(FirstLoadThreads, EveryCallerReturnsAfterTheStepHasRun) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> sawTypes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      CQePluginLoader::LoadPendingPlugins();
      CQeBaseLayer* layer = theLayerFactory.CreateNewLayer(L"CQePoly9Layer");
      if (layer != nullptr && !CQePluginLoader::IsPending()) ++sawTypes;
      delete layer;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(sawTypes.load(), kThreads);
}
