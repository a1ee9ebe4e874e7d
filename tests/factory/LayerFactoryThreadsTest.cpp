// Lookups on a layer factory while other threads register and unregister
// types on it. Built and run under the thread sanitizer too (the tsan preset).
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/factory/CQeNNLayerFactory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

template <class T>
bool IsExactly(const CQeBaseLayer* layer) {
  return layer != nullptr && typeid(*layer) == typeid(T);
}

class OwnLayer : public CQeLayer {
 public:
  OwnLayer() : CQeLayer(3) {}
  const char* GetId() const override { return "OwnLayer"; }
  CQeBaseLayer* Clone(bool, bool) const override { return new OwnLayer(*this); }
};

CQeBaseLayer* CreateOwn() {
  return new OwnLayer();
}

}  // namespace

TEST(LayerFactoryThreads, LookupsStayCorrectWhileTypesComeAndGo) {
  CQeNNLayerFactory factory;
  constexpr int kReaders = 4;
  constexpr int kWriters = 2;
  constexpr int kRounds = 2000;
  std::latch start(kReaders + kWriters);
  std::atomic<int> wrongBuiltIns{0};
  std::atomic<int> wrongOwn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        std::unique_ptr<CQeBaseLayer> tanh(factory.CreateNewLayer(L"CQeTanhLayer"));
        if (!IsExactly<CQeTanhLayer>(tanh.get())) ++wrongBuiltIns;
        // Registered or not at this moment, but never anything else.
        std::unique_ptr<CQeBaseLayer> own(factory.CreateNewLayer(L"OwnLayer"));
        if (own && !IsExactly<OwnLayer>(own.get())) ++wrongOwn;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        factory.RegisterLayerType(&CreateOwn);
        factory.UnregisterLayerType(&CreateOwn);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrongBuiltIns.load(), 0);
  EXPECT_EQ(wrongOwn.load(), 0);
  factory.RegisterLayerType(&CreateOwn);
  std::unique_ptr<CQeBaseLayer> own(factory.CreateNewLayer(L"OwnLayer"));
  EXPECT_NE(own, nullptr);
}

// A copy taken while another thread registers has either state, never a torn
// one; the source keeps its own entries.
TEST(LayerFactoryThreads, CopiesTakenDuringRegistrationAreWhole) {
  CQeNNLayerFactory factory;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      factory.RegisterLayerType(&CreateOwn);
      factory.UnregisterLayerType(&CreateOwn);
    }
  });
  int torn = 0;
  for (int i = 0; i < 500; ++i) {
    CQeNNLayerFactory copy(factory);
    std::unique_ptr<CQeBaseLayer> plain(copy.CreateNewLayer(L"CQeLayer"));
    if (!plain) ++torn;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}
