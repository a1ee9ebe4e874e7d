// Where the plug-in step looks for libqemo_polnet.so. The runtime library
// under test is the isolated copy (no plug-in beside it, see CMakeLists.txt);
// each case runs in its own process, some with an LD_LIBRARY_PATH that the
// dynamic loader would read as naming the current directory. Every case plants
// its plug-ins in a temporary folder of its own and removes it afterwards.
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/factory/CQeNNLayerFactory.h>
#include <qennrt/factory/CQePluginLoader.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/platform/QePlatform.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The PE count of a new layer of that type (which fixture made it), or 0 when
// the type is not registered.
int PEsOf(const wchar_t* id) {
  std::unique_ptr<CQeBaseLayer> layer(theLayerFactory.CreateNewLayer(id));
  auto* plain = dynamic_cast<CQeLayer*>(layer.get());
  return plain ? plain->GetNumPEs() : 0;
}

void StoreEmptyNetwork() {
  std::ostringstream out;
  QeRTArchive ar(out);
  CQeNN nn;
  nn.Serialize(ar, 1);
}

// A fresh folder under the system's temporary folder, the current directory
// while it lives; removed with everything in it at the end.
class PlantFolder {
 public:
  PlantFolder() {
    std::string pattern = (fs::temp_directory_path() / "qenn-plant-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    m_previous = fs::current_path();
    fs::current_path(m_root);
  }
  ~PlantFolder() {
    std::error_code ignored;
    fs::current_path(m_previous, ignored);
    fs::remove_all(m_root, ignored);
  }
  PlantFolder(const PlantFolder&) = delete;
  PlantFolder& operator=(const PlantFolder&) = delete;

  // Copies the plug-in file into root/sub as libqemo_polnet.so; the folder's
  // absolute path.
  fs::path Plant(const char* plugin, const std::string& sub = "") const {
    const fs::path folder = sub.empty() ? m_root : m_root / sub;
    fs::create_directories(folder);
    fs::copy_file(plugin, folder / "libqemo_polnet.so", fs::copy_options::overwrite_existing);
    return folder;
  }
  const fs::path& Root() const { return m_root; }

 private:
  fs::path m_root;
  fs::path m_previous;
};

bool PlantedCodeRan() {
  return std::getenv("QENN_PLANTED_PLUGIN_RAN") != nullptr;
}

}  // namespace

// Run once for each of ":", "/x:" and "/a::/b" (CMakeLists.txt): an empty
// entry is the current directory to the dynamic loader, never to the step.
TEST(PluginSearchEmptyEntry, PlugInInTheCurrentDirectoryIsNeverLoaded) {
  ASSERT_NE(std::getenv("LD_LIBRARY_PATH"), nullptr);
  const PlantFolder plant;
  plant.Plant(QENN_PLANTED_PLUGIN);
  ASSERT_TRUE(fs::exists("libqemo_polnet.so"));
  StoreEmptyNetwork();
  EXPECT_FALSE(CQePluginLoader::IsPending());
  EXPECT_FALSE(PlantedCodeRan());
  EXPECT_EQ(PEsOf(L"CQePoly3Layer"), 0);
  const fs::path planted = plant.Root() / "libqemo_polnet.so";
  EXPECT_EQ(dlopen(planted.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// The entries are read when the step runs: relative and empty ones are
// skipped, the absolute ones are tried in order and the first folder holding
// a plug-in wins.
TEST(PluginSearchPath, FirstAbsoluteEntryWithAPlugInWins) {
  const PlantFolder plant;
  plant.Plant(QENN_PLANTED_PLUGIN, "relative");
  plant.Plant(QENN_PLANTED_PLUGIN);
  const fs::path partial = plant.Plant(QENN_PARTIAL_PLUGIN, "partial");
  const fs::path duplicate = plant.Plant(QENN_DUPLICATE_ID_PLUGIN, "duplicate");
  const std::string path = "relative::" + (plant.Root() / "empty").string() + ":" +
                           partial.string() + ";" + duplicate.string();
  ASSERT_EQ(setenv("LD_LIBRARY_PATH", path.c_str(), 1), 0);
  StoreEmptyNetwork();
  EXPECT_FALSE(PlantedCodeRan());
  EXPECT_EQ(PEsOf(L"CQePoly2Layer"), 2);
  EXPECT_EQ(PEsOf(L"CQePoly5Layer"), 5);
  EXPECT_EQ(PEsOf(L"CQePoly4Layer"), 0);  // the later folder's plug-in
}

// The candidate folders themselves, for each form of LD_LIBRARY_PATH: always
// absolute, the runtime library's folder first, the system's folders last.
TEST(PluginSearchFolders, OnlyAbsoluteFoldersInOrder) {
  const std::vector<std::string> system = QePlatform::LibraryFolders(nullptr);
  ASSERT_GE(system.size(), 2u);
  EXPECT_EQ(system.front(), QENN_ISOLATED_RUNTIME_DIR);
  EXPECT_EQ(system.back(), "/usr/lib");
  const std::vector<std::string> tail(system.begin() + 1, system.end());

  struct Case {
    const char* path;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"", {}},
      {":", {}},
      {"/x:", {"/x"}},
      {"/a::/b", {"/a", "/b"}},
      {"/a;/b", {"/a", "/b"}},
      {"lib:./lib:../lib:$ORIGIN/lib:~/lib", {}},
      {"/a/:rel:/b/c", {"/a/", "/b/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> expected{system.front()};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    const std::vector<std::string> folders = QePlatform::LibraryFolders(c.path);
    EXPECT_EQ(folders, expected);
    for (const std::string& f : folders) EXPECT_EQ(f.front(), '/') << f;
  }
}

// However many threads arrive at the first serialization, the step runs once:
// the plug-in's creator is called once, for its registration, and every
// thread returns with the type registered. Also run under the thread
// sanitizer (the tsan preset).
TEST(PluginStepOnce, SimultaneousFirstCallsRunTheStepOnce) {
  const PlantFolder plant;
  const fs::path counting = plant.Plant(QENN_COUNTING_PLUGIN, "counting");
  ASSERT_EQ(setenv("LD_LIBRARY_PATH", counting.c_str(), 1), 0);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> sawType{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      StoreEmptyNetwork();
      if (!CQePluginLoader::IsPending()) ++sawType;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(sawType.load(), kThreads);
  void* handle = dlopen((counting / "libqemo_polnet.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto calls = reinterpret_cast<int (*)()>(dlsym(handle, "QennFixtureCreatorCalls"));
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(PEsOf(L"CQePoly1Layer"), 1);
}
