#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/factory/CQeNNLayerFactory.h>
#include <qennrt/network/CQeNN.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

// A plain CQeLayer that reports whatever id it is instantiated with, and
// counts its live objects so tests see that prototypes are deleted.
template <const char* Id>
class NamedLayer : public CQeLayer {
 public:
  NamedLayer() : CQeLayer(1) { ++live; }
  NamedLayer(const NamedLayer& other) : CQeLayer(other) { ++live; }
  ~NamedLayer() override { --live; }
  CQeBaseLayer* Clone(bool, bool) const override { return new NamedLayer(*this); }
  const char* GetId() const override { return Id; }
  static inline int live = 0;
};

constexpr char kLayerId[] = "CQeLayer";
constexpr char kTanhId[] = "CQeTanhLayer";
constexpr char kCustomId[] = "CustomLayer";
constexpr char kEmptyId[] = "";
constexpr char kShortId[] = "CQ";
// U+00E9 followed by 'A', in UTF-8.
constexpr char kAccentedId[] =
    "\xC3\xA9"
    "A";

template <const char* Id>
int calls = 0;

template <const char* Id>
CQeBaseLayer* CreateNamed() {
  ++calls<Id>;
  return new NamedLayer<Id>();
}

CQeBaseLayer* CreateNothing() {
  return nullptr;
}
CQeBaseLayer* CreateThrowing() {
  throw std::runtime_error("creator failed");
}
CQeBaseLayer* CreateBadAlloc() {
  throw std::bad_alloc();
}
CQeBaseLayer* CreateIntThrow() {
  throw 7;
}

// Gives a prototype the first time, then fails: it registers, but every
// CreateNewLayer through it must come back null without an exception.
int failLaterCalls = 0;
CQeBaseLayer* CreateFailingLater() {
  if (failLaterCalls++ == 0) return new NamedLayer<kCustomId>();
  throw std::runtime_error("creator failed");
}

class ThrowingIdLayer : public CQeLayer {
 public:
  CQeBaseLayer* Clone(bool, bool) const override { return new ThrowingIdLayer(*this); }
  const char* GetId() const override { throw std::logic_error("no id"); }
};
CQeBaseLayer* CreateThrowingId() {
  return new ThrowingIdLayer();
}

// When a prototype is deleted, notes whether its id was registered in
// witnessFactory at that moment (the probe's own object notes nothing).
CQeNNLayerFactory* witnessFactory = nullptr;
std::string witnessSeen;
bool witnessProbing = false;
class WitnessLayer : public CQeLayer {
 public:
  ~WitnessLayer() override {
    if (witnessProbing) return;
    witnessProbing = true;
    std::unique_ptr<CQeBaseLayer> probe(witnessFactory->CreateNewLayer(L"WitnessLayer"));
    witnessSeen += probe ? 'R' : '-';
    probe.reset();
    witnessProbing = false;
  }
  CQeBaseLayer* Clone(bool, bool) const override { return new WitnessLayer(*this); }
  const char* GetId() const override { return "WitnessLayer"; }
};
CQeBaseLayer* CreateWitness() {
  return new WitnessLayer();
}

CQeBaseLayer* CreateTanh() {
  return new CQeTanhLayer(1);
}

std::unique_ptr<CQeBaseLayer> Make(CQeNNLayerFactory& f, const wchar_t* id) {
  return std::unique_ptr<CQeBaseLayer>(f.CreateNewLayer(id));
}

// The dynamic type of a created layer; a named reference keeps the operand of
// typeid free of calls.
const std::type_info& TypeOf(const CQeBaseLayer& layer) {
  return typeid(layer);
}

std::string IdOf(CQeNNLayerFactory& f, const wchar_t* id) {
  auto layer = Make(f, id);
  return layer ? layer->GetId() : "<null>";
}

}  // namespace

struct BuiltInCase {
  const wchar_t* id;
  const char* expected;
  const std::type_info& type;
};

TEST(LayerFactoryBuiltIns, EachIdCreatesItsClassWithOnePE) {
  const BuiltInCase cases[] = {
      {L"CQeLayer", "CQeLayer", typeid(CQeLayer)},
      {L"CQeTanhLayer", "CQeTanhLayer", typeid(CQeTanhLayer)},
      {L"CQeSigmoidLayer", "CQeSigmoidLayer", typeid(CQeSigmoidLayer)},
      {L"CQeRybLayer", "CQeRybLayer", typeid(CQeRybLayer)},
  };
  for (const auto& c : cases) {
    auto layer = Make(theLayerFactory, c.id);
    ASSERT_NE(layer, nullptr) << c.expected;
    EXPECT_STREQ(layer->GetId(), c.expected);
    EXPECT_EQ(TypeOf(*layer), c.type) << c.expected;
    EXPECT_EQ(static_cast<CQeLayer&>(*layer).GetNumPEs(), 1) << c.expected;
    EXPECT_FALSE(layer->IsConstant());
  }
}

TEST(LayerFactoryBuiltIns, RybLayerHasDefaultCoefficients) {
  auto layer = Make(theLayerFactory, L"CQeRybLayer");
  auto* ryb = dynamic_cast<CQeRybLayer*>(layer.get());
  ASSERT_NE(ryb, nullptr);
  EXPECT_EQ(ryb->GetLinearCoeff(), 1.1);
  EXPECT_EQ(ryb->GetNonLinCoeff(), -1.0);
}

TEST(LayerFactoryBuiltIns, NetworkIdCreatesAnEmptyNetwork) {
  auto layer = Make(theLayerFactory, L"CQeNN");
  auto* nn = dynamic_cast<CQeNN*>(layer.get());
  ASSERT_NE(nn, nullptr);
  EXPECT_EQ(nn->GetNumLayers(), 0);
  EXPECT_EQ(nn->GetPeriod(), 60);
}

TEST(LayerFactoryBuiltIns, EveryNewFactoryHasTheSameFive) {
  CQeNNLayerFactory f;
  for (const wchar_t* id :
       {L"CQeLayer", L"CQeTanhLayer", L"CQeSigmoidLayer", L"CQeRybLayer", L"CQeNN"}) {
    EXPECT_NE(Make(f, id), nullptr);
  }
}

// Runs while the test program itself is initialised, after the runtime
// library was loaded: the global factory must already be complete.
namespace {
const bool globalFactoryReadyBeforeMain = [] {
  std::unique_ptr<CQeBaseLayer> layer(theLayerFactory.CreateNewLayer(L"CQeNN"));
  return layer != nullptr;
}();
}  // namespace

TEST(LayerFactoryGlobal, IsCompleteBeforeHostInitialisersRun) {
  EXPECT_TRUE(globalFactoryReadyBeforeMain);
}

TEST(LayerFactoryLookup, UnknownEmptyNullAndCaseVariantsGiveNull) {
  CQeNNLayerFactory f;
  for (const wchar_t* id : {L"", L"Unknown", L"cqelayer", L"CQELAYER", L"CQeLayer ", L" CQeLayer",
                            L"CQeLaye", L"CQeNNX"}) {
    EXPECT_EQ(Make(f, id), nullptr) << "id of " << std::wcslen(id) << " characters";
  }
  EXPECT_EQ(f.CreateNewLayer(nullptr), nullptr);
  // Nothing was added or removed by the failed lookups.
  EXPECT_EQ(IdOf(f, L"CQeLayer"), "CQeLayer");
  EXPECT_EQ(Make(f, L"Unknown"), nullptr);
}

TEST(LayerFactoryRegister, AddsANewTypeAndDeletesThePrototype) {
  CQeNNLayerFactory f;
  calls<kCustomId> = 0;
  f.RegisterLayerType(&CreateNamed<kCustomId>);
  EXPECT_EQ(calls<kCustomId>, 1);
  EXPECT_EQ(NamedLayer<kCustomId>::live, 0);
  auto layer = Make(f, L"CustomLayer");
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(TypeOf(*layer), typeid(NamedLayer<kCustomId>));
  EXPECT_EQ(calls<kCustomId>, 2);
  // Registered in this factory only.
  EXPECT_EQ(Make(theLayerFactory, L"CustomLayer"), nullptr);
}

TEST(LayerFactoryRegister, FirstRegistrationOfAnIdWins) {
  CQeNNLayerFactory f;
  f.RegisterLayerType(&CreateNamed<kLayerId>);
  auto layer = Make(f, L"CQeLayer");
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(TypeOf(*layer), typeid(CQeLayer));
  EXPECT_EQ(NamedLayer<kLayerId>::live, 0);

  f.RegisterLayerType(&CreateNamed<kCustomId>);
  f.RegisterLayerType(&CreateFailingLater);  // also reports "CustomLayer"
  failLaterCalls = 0;
  auto custom = Make(f, L"CustomLayer");
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(failLaterCalls, 0);
}

TEST(LayerFactoryRegister, CreatorsGivingNoObjectOrThrowingAreIgnored) {
  CQeNNLayerFactory f;
  f.RegisterLayerType(nullptr);
  f.RegisterLayerType(&CreateNothing);
  f.RegisterLayerType(&CreateThrowing);
  f.RegisterLayerType(&CreateBadAlloc);
  f.RegisterLayerType(&CreateIntThrow);
  f.RegisterLayerType(&CreateThrowingId);
  f.UnregisterLayerType(nullptr);
  f.UnregisterLayerType(&CreateNothing);
  f.UnregisterLayerType(&CreateThrowing);
  f.UnregisterLayerType(&CreateIntThrow);
  f.UnregisterLayerType(&CreateThrowingId);
  for (const wchar_t* id :
       {L"CQeLayer", L"CQeTanhLayer", L"CQeSigmoidLayer", L"CQeRybLayer", L"CQeNN"}) {
    EXPECT_NE(Make(f, id), nullptr);
  }
  EXPECT_EQ(Make(f, L""), nullptr);
}

// The prototype outlives the registry step: it is deleted after its id was
// added, and after its id was removed.
TEST(LayerFactoryRegister, PrototypeIsDeletedAfterTheRegistryStep) {
  CQeNNLayerFactory f;
  witnessFactory = &f;
  witnessSeen.clear();
  f.RegisterLayerType(&CreateWitness);
  f.UnregisterLayerType(&CreateWitness);
  EXPECT_EQ(witnessSeen, "R-");
}

TEST(LayerFactoryCreate, FailingCreatorGivesNullWithoutException) {
  CQeNNLayerFactory f;
  failLaterCalls = 0;
  f.RegisterLayerType(&CreateFailingLater);
  EXPECT_EQ(failLaterCalls, 1);
  CQeBaseLayer* layer = nullptr;
  EXPECT_NO_THROW(layer = f.CreateNewLayer(L"CustomLayer"));
  EXPECT_EQ(layer, nullptr);
  EXPECT_EQ(failLaterCalls, 2);
}

TEST(LayerFactoryUnregister, RemovesByIdWhicheverCreatorHoldsIt) {
  CQeNNLayerFactory f;
  f.UnregisterLayerType(&CreateNamed<kTanhId>);
  EXPECT_EQ(NamedLayer<kTanhId>::live, 0);
  EXPECT_EQ(Make(f, L"CQeTanhLayer"), nullptr);
  EXPECT_EQ(IdOf(f, L"CQeSigmoidLayer"), "CQeSigmoidLayer");

  f.UnregisterLayerType(&CreateNamed<kTanhId>);  // nothing left to remove
  f.RegisterLayerType(&CreateTanh);
  auto tanh = Make(f, L"CQeTanhLayer");
  ASSERT_NE(tanh, nullptr);
  EXPECT_EQ(TypeOf(*tanh), typeid(CQeTanhLayer));
}

TEST(LayerFactoryUnregister, AnUnregisteredIdCanBeTakenByAnotherCreator) {
  CQeNNLayerFactory f;
  f.UnregisterLayerType(&CreateTanh);
  f.RegisterLayerType(&CreateNamed<kTanhId>);
  auto layer = Make(f, L"CQeTanhLayer");
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(TypeOf(*layer), typeid(NamedLayer<kTanhId>));
}

TEST(LayerFactoryCopy, CopyKeepsItsEntriesWhenTheOriginalChangesOrDies) {
  auto original = std::make_unique<CQeNNLayerFactory>();
  original->RegisterLayerType(&CreateNamed<kCustomId>);
  CQeNNLayerFactory copy(*original);
  original->UnregisterLayerType(&CreateTanh);
  original->UnregisterLayerType(&CreateNamed<kCustomId>);
  EXPECT_EQ(IdOf(copy, L"CQeTanhLayer"), "CQeTanhLayer");
  EXPECT_EQ(IdOf(copy, L"CustomLayer"), "CustomLayer");
  original.reset();
  EXPECT_EQ(IdOf(copy, L"CustomLayer"), "CustomLayer");
  EXPECT_EQ(IdOf(copy, L"CQeNN"), "CQeNN");
}

TEST(LayerFactoryCopy, ChangingTheCopyLeavesTheOriginal) {
  CQeNNLayerFactory original;
  CQeNNLayerFactory copy(original);
  copy.RegisterLayerType(&CreateNamed<kCustomId>);
  copy.UnregisterLayerType(&CreateTanh);
  EXPECT_EQ(Make(original, L"CustomLayer"), nullptr);
  EXPECT_EQ(IdOf(original, L"CQeTanhLayer"), "CQeTanhLayer");
}

TEST(LayerFactoryCopy, AssignmentReplacesEveryEntry) {
  CQeNNLayerFactory source;
  source.UnregisterLayerType(&CreateTanh);
  source.RegisterLayerType(&CreateNamed<kCustomId>);
  CQeNNLayerFactory target;
  target.RegisterLayerType(&CreateNamed<kShortId>);
  target = source;
  EXPECT_EQ(Make(target, L"CQ"), nullptr);  // the target's own entry was dropped
  EXPECT_EQ(Make(target, L"CQeTanhLayer"), nullptr);
  EXPECT_EQ(IdOf(target, L"CustomLayer"), "CustomLayer");
  EXPECT_EQ(IdOf(target, L"CQeLayer"), "CQeLayer");
  source.RegisterLayerType(&CreateTanh);
  EXPECT_EQ(Make(target, L"CQeTanhLayer"), nullptr);
}

TEST(LayerFactoryCopy, SelfAssignmentKeepsEveryEntry) {
  CQeNNLayerFactory f;
  f.RegisterLayerType(&CreateNamed<kCustomId>);
  CQeNNLayerFactory& same = f;
  f = same;
  EXPECT_EQ(IdOf(f, L"CustomLayer"), "CustomLayer");
  EXPECT_EQ(IdOf(f, L"CQeRybLayer"), "CQeRybLayer");
}

// Ids are converted in the current locale into one byte per wide character.
class LayerFactoryWideId : public ::testing::Test {
 protected:
  void SetUp() override {
    f.RegisterLayerType(&CreateNamed<kShortId>);
    f.RegisterLayerType(&CreateNamed<kEmptyId>);
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
  CQeNNLayerFactory f;
};

TEST_F(LayerFactoryWideId, CharacterNeedingMoreBytesThanItsRoomIsCutOff) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  // "CQ\u00e9" has room for 3 bytes; the last character needs 2 after "CQ".
  EXPECT_EQ(IdOf(f, L"CQ\u00e9"), "CQ");
  // Room for 4 bytes: "CQ\u00e9" fits exactly, and no such type exists.
  EXPECT_EQ(Make(f, L"CQ\u00e9x"), nullptr);
}

TEST_F(LayerFactoryWideId, UnconvertibleIdIsLookedUpAsEmpty) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  EXPECT_EQ(IdOf(f, L"CQ\u00e9"), "");
  EXPECT_EQ(IdOf(f, L"\u00e9CQeLayer"), "");
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  EXPECT_EQ(IdOf(f, L"CQ\xD800"), "");  // a lone surrogate has no UTF-8 form
}

// Once the room is full the rest of the id is cut off unexamined, so a
// character there that the locale cannot encode does not empty the id.
TEST_F(LayerFactoryWideId, CharactersBeyondAFullRoomAreNeverConverted) {
  f.RegisterLayerType(&CreateNamed<kAccentedId>);
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  // Room for 3 bytes, filled by U+00E9 and 'A'; the lone surrogate is cut off.
  EXPECT_EQ(IdOf(f, L"\u00e9A\xD800"), kAccentedId);
  // Within the room the same surrogate makes the id unconvertible.
  EXPECT_EQ(IdOf(f, L"A\xD800\u00e9"), "");
}

TEST_F(LayerFactoryWideId, PlainIdsConvertInEveryLocale) {
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
    EXPECT_EQ(IdOf(f, L"CQ"), "CQ") << locale;
    EXPECT_EQ(IdOf(f, L"CQeSigmoidLayer"), "CQeSigmoidLayer") << locale;
  }
}
