// The plug-in step against a runtime library with no plug-in beside it: each
// suite runs with LD_LIBRARY_PATH naming the isolated runtime copy and at most
// one stand-in plug-in folder (see CMakeLists.txt), every case in a fresh
// process.
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/factory/CQeNNLayerFactory.h>
#include <qennrt/factory/CQePluginLoader.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeRTArchive.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/shared_ptr.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>

namespace {

const wchar_t* const kPolyIds[] = {
    L"CQePoly1Layer", L"CQePoly2Layer", L"CQePoly3Layer", L"CQePoly4Layer", L"CQePoly5Layer",
    L"CQePoly6Layer", L"CQePoly7Layer", L"CQePoly8Layer", L"CQePoly9Layer",
};

// The PE count of a new layer of that type, or 0 when the type is unknown.
int PEsOf(const wchar_t* id) {
  std::unique_ptr<CQeBaseLayer> layer(theLayerFactory.CreateNewLayer(id));
  if (!layer) return 0;
  auto* plain = dynamic_cast<CQeLayer*>(layer.get());
  return plain ? plain->GetNumPEs() : -1;
}

// Degrees 1 to 9 whose types are registered, e.g. "25".
std::string RegisteredDegrees() {
  std::string degrees;
  for (int k = 0; k < 9; ++k) {
    if (PEsOf(kPolyIds[k]) != 0) degrees += static_cast<char>('1' + k);
  }
  return degrees;
}

std::string StoreNetwork(CQeNN& nn) {
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    nn.Serialize(ar, 1);
  }
  return out.str();
}

std::string StoreEmptyNetwork() {
  CQeNN nn;
  return StoreNetwork(nn);
}

// A load that fails at its first read: still a network serialization.
void LoadFromNothing() {
  std::istringstream in(std::string{});
  QeRTArchive ar(in);
  CQeNN nn;
  EXPECT_THROW(nn.Serialize(ar, 1), int);
}

bool RealPluginIsLoaded() {
  void* handle = dlopen(QENN_REAL_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

}  // namespace

TEST(PluginAbsent, StepRunsAtTheFirstStoreAndFindsNothing) {
  EXPECT_TRUE(CQePluginLoader::IsPending());
  EXPECT_EQ(RegisteredDegrees(), "");
  StoreEmptyNetwork();
  EXPECT_FALSE(CQePluginLoader::IsPending());
  EXPECT_EQ(RegisteredDegrees(), "");
  EXPECT_EQ(PEsOf(L"CQeLayer"), 1);
  EXPECT_EQ(PEsOf(L"CQeRybLayer"), 1);
}

TEST(PluginAbsent, NetworksOfBuiltInLayersStoreAndLoadAsUsual) {
  CQeNN nn;
  boost::shared_ptr<CQeBaseLayer> in(new CQeLayer(2));
  boost::shared_ptr<CQeBaseLayer> out(new CQeTanhLayer(1));
  nn.AppendLayer(in);
  nn.AppendLayer(out);
  nn.CreateConnection(1, 0, 4, CQeConnection::FullConnection);
  nn.GetConnectionMatrix(1, 0, 0)(0, 0) = 0.5;
  nn.GetConnectionMatrix(1, 0, 0)(0, 1) = -0.25;
  const std::string bytes = StoreNetwork(nn);

  for (int round = 0; round < 2; ++round) {
    std::istringstream is(bytes);
    QeRTArchive ar(is);
    CQeNN loaded;
    ASSERT_NO_THROW(loaded.Serialize(ar, 1));
    ASSERT_EQ(loaded.GetNumLayers(), 2);
    EXPECT_STREQ(loaded.GetLayer(1)->GetId(), "CQeTanhLayer");
    EXPECT_EQ(loaded.GetConnectionMatrix(1, 0, 0)(0, 1), -0.25);
  }
  EXPECT_FALSE(CQePluginLoader::IsPending());
}

// Stores as a CQeLayer under a polynomial type's id.
class PolyStandIn : public CQeLayer {
 public:
  const char* GetId() const override { return "CQePoly3Layer"; }
};

TEST(PluginAbsent, APolynomialNetworkFailsNamingTheMissingPlugIn) {
  CQeNN nn;
  boost::shared_ptr<CQeBaseLayer> in(new CQeLayer(1));
  boost::shared_ptr<CQeBaseLayer> poly(new PolyStandIn());
  nn.AppendLayer(in);
  nn.AppendLayer(poly);
  std::istringstream is(StoreNetwork(nn));
  QeRTArchive ar(is);
  CQeNN loaded;
  EXPECT_THROW(loaded.Serialize(ar, 1), int);
  EXPECT_EQ(ar.GetFailReason(), QeArchiveError::UnknownLayerType);
  EXPECT_EQ(ar.GetFailMessage(),
            "unknown layer type CQePoly3Layer (is libqemo_polnet.so installed?)");
  EXPECT_EQ(loaded.GetNumLayers(), 1);  // the layer before it was appended
}

// The search is read when the step runs, and only then: a plug-in that a
// later LD_LIBRARY_PATH names is not looked for again.
TEST(PluginAbsent, StepIsNotRepeatedWhenThePlugInAppearsLater) {
  LoadFromNothing();
  EXPECT_FALSE(CQePluginLoader::IsPending());
  ASSERT_EQ(setenv("LD_LIBRARY_PATH", QENN_REAL_PLUGIN_DIR, 1), 0);
  StoreEmptyNetwork();
  LoadFromNothing();
  CQePluginLoader::LoadPendingPlugins();
  EXPECT_EQ(RegisteredDegrees(), "");
  EXPECT_FALSE(RealPluginIsLoaded());
}

// The control for the case above: named in time, the plug-in is found.
TEST(PluginAbsent, PlugInNamedByLibraryPathAtTheFirstStepIsFound) {
  ASSERT_EQ(setenv("LD_LIBRARY_PATH", QENN_REAL_PLUGIN_DIR, 1), 0);
  StoreEmptyNetwork();
  EXPECT_EQ(RegisteredDegrees(), "123456789");
}

TEST(PluginAbsent, PlugInInTheCurrentDirectoryIsNotLoaded) {
  ASSERT_EQ(chdir(QENN_REAL_PLUGIN_DIR), 0);
  ASSERT_EQ(access("libqemo_polnet.so", F_OK), 0);
  StoreEmptyNetwork();
  EXPECT_FALSE(CQePluginLoader::IsPending());
  EXPECT_FALSE(RealPluginIsLoaded());
  EXPECT_EQ(RegisteredDegrees(), "");
}

TEST(PluginPartial, ExactlyTheExportedCreatorsAreRegistered) {
  EXPECT_EQ(RegisteredDegrees(), "");
  StoreEmptyNetwork();
  EXPECT_EQ(RegisteredDegrees(), "25");
  EXPECT_EQ(PEsOf(L"CQePoly2Layer"), 2);
  EXPECT_EQ(PEsOf(L"CQePoly5Layer"), 5);
}

TEST(PluginPartial, AFailingFirstLoadAlsoRunsTheStep) {
  LoadFromNothing();
  EXPECT_FALSE(CQePluginLoader::IsPending());
  EXPECT_EQ(RegisteredDegrees(), "25");
}

TEST(PluginPartial, CallingTheHookAgainAddsNothingNew) {
  CQePluginLoader::LoadPendingPlugins();
  EXPECT_EQ(RegisteredDegrees(), "25");
  // A type unregistered after the step stays unregistered.
  std::unique_ptr<CQeBaseLayer> two(theLayerFactory.CreateNewLayer(L"CQePoly2Layer"));
  ASSERT_NE(two, nullptr);
  void* handle = dlopen("libqemo_polnet.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto creator = reinterpret_cast<LayerCreator>(dlsym(handle, "PolyType2Creator"));
  ASSERT_NE(creator, nullptr);
  theLayerFactory.UnregisterLayerType(creator);
  StoreEmptyNetwork();
  EXPECT_EQ(RegisteredDegrees(), "5");
}

TEST(PluginDuplicateId, IdsAlreadyRegisteredKeepTheirFirstCreator) {
  StoreEmptyNetwork();
  std::unique_ptr<CQeBaseLayer> plain(theLayerFactory.CreateNewLayer(L"CQeLayer"));
  std::unique_ptr<CQeBaseLayer> tanh(theLayerFactory.CreateNewLayer(L"CQeTanhLayer"));
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(tanh, nullptr);
  const CQeBaseLayer& plainLayer = *plain;  // typeid of a plain reference: no call inside
  const CQeBaseLayer& tanhLayer = *tanh;
  EXPECT_EQ(typeid(plainLayer), typeid(CQeLayer));
  EXPECT_EQ(typeid(tanhLayer), typeid(CQeTanhLayer));
  EXPECT_EQ(PEsOf(L"CQeLayer"), 1);
  // PolyType4Creator comes before PolyType6Creator, both report the same id.
  EXPECT_EQ(PEsOf(L"CQePoly4Layer"), 4);
  EXPECT_EQ(RegisteredDegrees(), "4");
}

TEST(PluginFailingCreators, CreatorsGivingNoLayerOrThrowingAreSkipped) {
  EXPECT_NO_THROW(StoreEmptyNetwork());
  EXPECT_EQ(RegisteredDegrees(), "79");
  EXPECT_EQ(PEsOf(L"CQePoly7Layer"), 7);
  EXPECT_EQ(PEsOf(L"CQePoly9Layer"), 9);
}
