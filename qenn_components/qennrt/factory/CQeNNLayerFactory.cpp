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

}  // namespace

CQeNNLayerFactory::CQeNNLayerFactory() {
  RegisterLayerType(&CreateLayer);
  RegisterLayerType(&CreateTanhLayer);
  RegisterLayerType(&CreateSigmoidLayer);
  RegisterLayerType(&CreateRybLayer);
  RegisterLayerType(&CreateNetwork);
}

CQeNNLayerFactory::CQeNNLayerFactory(const CQeNNLayerFactory& other)
    : m_registry(other.m_registry) {}

CQeNNLayerFactory& CQeNNLayerFactory::operator=(const CQeNNLayerFactory& other) {
  if (this != &other) {
    m_registry.clear();
    m_registry = other.m_registry;
  }
  return *this;
}

CQeNNLayerFactory::~CQeNNLayerFactory() {
  m_registry.clear();
}

void CQeNNLayerFactory::RegisterLayerType(LayerCreator creator) noexcept {
  try {
    const std::unique_ptr<CQeBaseLayer> prototype = Prototype(creator);
    if (!prototype) return;
    const char* id = prototype->GetId();
    if (id != nullptr) m_registry.emplace(std::string(id), creator);
  } catch (...) {
  }
}

void CQeNNLayerFactory::UnregisterLayerType(LayerCreator creator) noexcept {
  try {
    const std::unique_ptr<CQeBaseLayer> prototype = Prototype(creator);
    if (!prototype) return;
    const char* id = prototype->GetId();
    if (id != nullptr) m_registry.erase(std::string(id));
  } catch (...) {
  }
}

CQeBaseLayer* CQeNNLayerFactory::CreateNewLayer(const wchar_t* id) noexcept {
  try {
    const auto entry = m_registry.find(NarrowId(id));
    if (entry == m_registry.end()) return nullptr;
    return entry->second();
  } catch (...) {
    return nullptr;
  }
}

QENN_API CQeNNLayerFactory theLayerFactory;
