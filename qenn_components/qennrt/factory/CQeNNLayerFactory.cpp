#include <qennrt/factory/CQeNNLayerFactory.h>

#include <qennrt/elements/CQeBaseLayer.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/network/CQeNN.h>

#include <climits>
#include <clocale>
#include <cwchar>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace {

CQeBaseLayer* CreateLayer() {
  return new CQeLayer(1);
}
CQeBaseLayer* CreateTanhLayer() {
  return new CQeTanhLayer(1);
}
CQeBaseLayer* CreateSigmoidLayer() {
  return new CQeSigmoidLayer(1);
}
CQeBaseLayer* CreateRybLayer() {
  return new CQeRybLayer(1, 1.1, -1.0);
}
CQeBaseLayer* CreateNetwork() {
  return new CQeNN();
}

// One object of the creator's class, or null when there is no creator or it
// gives no object. The caller keeps it until the registry step is done, so
// the object is deleted last, also when GetId() or the registry throws.
std::unique_ptr<CQeBaseLayer> Prototype(LayerCreator creator) {
  if (creator == nullptr) return nullptr;
  return std::unique_ptr<CQeBaseLayer>(creator());
}

// The wide id in the current locale's multibyte encoding, in room for one
// byte per wide character. Conversion stops once the room is full or at the
// first character whose bytes no longer fit; what follows is cut off without
// being looked at. A character the locale cannot encode before that point
// makes the whole id the empty string.
std::string NarrowId(const wchar_t* id) {
  std::string narrow;
  if (id == nullptr) return narrow;
  const std::size_t room = std::wcslen(id);
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (const wchar_t* p = id; *p != L'\0' && narrow.size() < room; ++p) {
    const std::size_t n = std::wcrtomb(bytes, *p, &state);
    if (n == static_cast<std::size_t>(-1)) return std::string();
    if (narrow.size() + n > room) break;
    narrow.append(bytes, n);
  }
  return narrow;
}

// Guards the registry of every factory. Lookups share it; registration,
// removal, copying into and destruction take it alone. Creators and GetId()
// always run outside it, so a creator may itself use a factory. Constructed
// on first use, during the construction of theLayerFactory at the latest, so
// it outlives every factory object of the library.
std::shared_mutex& RegistryLock() {
  static std::shared_mutex lock;
  return lock;
}

}  // namespace

CQeNNLayerFactory::CQeNNLayerFactory() {
  RegisterLayerType(&CreateLayer);
  RegisterLayerType(&CreateTanhLayer);
  RegisterLayerType(&CreateSigmoidLayer);
  RegisterLayerType(&CreateRybLayer);
  RegisterLayerType(&CreateNetwork);
}

CQeNNLayerFactory::CQeNNLayerFactory(const CQeNNLayerFactory& other) {
  const std::shared_lock<std::shared_mutex> lock(RegistryLock());
  m_registry = other.m_registry;
}

CQeNNLayerFactory& CQeNNLayerFactory::operator=(const CQeNNLayerFactory& other) {
  if (this != &other) {
    const std::unique_lock<std::shared_mutex> lock(RegistryLock());
    m_registry.clear();
    m_registry = other.m_registry;
  }
  return *this;
}

CQeNNLayerFactory::~CQeNNLayerFactory() {
  const std::unique_lock<std::shared_mutex> lock(RegistryLock());
  m_registry.clear();
}

void CQeNNLayerFactory::RegisterLayerType(LayerCreator creator) noexcept {
  try {
    const std::unique_ptr<CQeBaseLayer> prototype = Prototype(creator);
    if (!prototype) return;
    const char* id = prototype->GetId();
    if (id == nullptr) return;
    std::string key(id);
    const std::unique_lock<std::shared_mutex> lock(RegistryLock());
    m_registry.emplace(std::move(key), creator);
  } catch (...) {
  }
}

void CQeNNLayerFactory::UnregisterLayerType(LayerCreator creator) noexcept {
  try {
    const std::unique_ptr<CQeBaseLayer> prototype = Prototype(creator);
    if (!prototype) return;
    const char* id = prototype->GetId();
    if (id == nullptr) return;
    const std::string key(id);
    const std::unique_lock<std::shared_mutex> lock(RegistryLock());
    m_registry.erase(key);
  } catch (...) {
  }
}

CQeBaseLayer* CQeNNLayerFactory::CreateNewLayer(const wchar_t* id) noexcept {
  try {
    const std::string key = NarrowId(id);
    LayerCreator creator = nullptr;
    {
      const std::shared_lock<std::shared_mutex> lock(RegistryLock());
      const auto entry = m_registry.find(key);
      if (entry == m_registry.end()) return nullptr;
      creator = entry->second;
    }
    return creator();
  } catch (...) {
    return nullptr;
  }
}

QENN_API CQeNNLayerFactory theLayerFactory;
