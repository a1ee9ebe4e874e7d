// The registry from layer type ids to the functions that create such layers.
//
// A type id is the narrow string a layer's GetId() returns; ids are compared
// byte by byte, so they are case-sensitive. Each id has at most one creator,
// and the first registration of an id wins: a later creator whose layers
// report the same id is dropped without notice, so nothing can replace a
// built-in type.
//
// theLayerFactory, the one instance the library itself uses, is constructed
// while the runtime library is loaded, so its five built-in types
// ("CQeLayer", "CQeTanhLayer", "CQeSigmoidLayer", "CQeRybLayer", "CQeNN") are
// registered before any host code can call into it. The polynomial plug-in
// types join it at the first network serialization (CQePluginLoader.h).
//
// Ownership: a creator returns a new heap object that its caller owns and
// deletes through the virtual destructor, or null. The factory keeps only
// function pointers; a creator that lives in a plug-in must stay loaded for
// as long as it is registered.
//
// Copies: a copy has its own registry (the same creators under the same ids);
// changing either factory afterwards does not change the other.
//
// Failures: RegisterLayerType, UnregisterLayerType and CreateNewLayer never
// let an exception out; whatever a creator, a layer's GetId() or the registry
// throws is caught.
//
// Threads: every operation may run on any thread at any time, also while
// another thread registers or unregisters types on the same factory: one
// process-wide reader-writer lock guards the registries (lookups share it).
// Creators and GetId() are called outside the lock. Destroying or assigning
// to a factory while another thread still uses it is the caller's error.
#pragma once

#include <qennrt/platform/QeExport.h>

#include <map>
#include <string>

class CQeBaseLayer;

// A function with no arguments that returns a new layer, owned by the caller,
// or null.
typedef CQeBaseLayer* (*LayerCreator)();

class QENN_API CQeNNLayerFactory {
 public:
  // An empty registry, then the five built-in types in the order listed above.
  CQeNNLayerFactory();
  CQeNNLayerFactory(const CQeNNLayerFactory& other);
  // Drops this factory's entries and copies the other's; assignment to itself
  // does nothing.
  CQeNNLayerFactory& operator=(const CQeNNLayerFactory& other);
  // Drops every entry; no creator is called.
  virtual ~CQeNNLayerFactory();

  // Calls the creator once to learn its type id, adds the creator under that
  // id unless the id is already registered, then deletes the object. A null
  // creator, or one that returns null or throws, is ignored.
  void RegisterLayerType(LayerCreator creator) noexcept;

  // Calls the creator once to learn its type id, removes whatever entry that
  // id has (removal goes by id, not by creator), then deletes the object.
  // A null creator, or one that returns null or throws, changes nothing.
  void UnregisterLayerType(LayerCreator creator) noexcept;

  // A new layer of the type registered under id, owned by the caller, or null
  // when no such type is registered or its creator fails. The wide id is
  // converted in the current locale into at most one byte per wide character;
  // what does not fit is cut off unexamined, and an id that cannot be
  // converted within that room (or a null id) is looked up as the empty
  // string.
  CQeBaseLayer* CreateNewLayer(const wchar_t* id) noexcept;

 private:
  std::map<std::string, LayerCreator> m_registry;
};

// The library's global factory, alive from library load to library unload.
extern QENN_API CQeNNLayerFactory theLayerFactory;
