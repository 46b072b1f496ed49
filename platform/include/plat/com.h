// COM stand-in services of our own: the in-process class registry and the
// apartment hooks through which a later message layer makes cross-thread
// calls run on the owner thread.
#pragma once
#include <plat/ole.h>

namespace plat::com {

enum class Threading { Apartment, Free, Both };

// Creates an instance of a registered class (the class's own aggregation rules apply).
using ClassFactoryFn = HRESULT (*)(IUnknown* outer, REFIID riid, void** out);

// Registers (or replaces) a class for CoCreateInstance and CoGetClassObject. allowOuter
// says whether the factory accepts an outer unknown.
void RegisterClass(REFCLSID clsid, const char* name, ClassFactoryFn factory, Threading threading,
                   bool allowOuter = false);
// Removes a registered class; false when it was not registered.
bool UnregisterClass(REFCLSID clsid);

// True when the calling thread has initialised COM (either model).
bool IsThreadInitialized();
// True when the calling thread's apartment is multi-threaded.
bool IsThreadMultithreaded();

}  // namespace plat::com

namespace plat::apartment {

// Hands an interface of an object that lives on owner's thread to the calling thread.
// The default pass the object through (queried for riid on the calling thread); the
// message layer installs one that returns the calling thread's proxy for the object.
using ProxyHook = HRESULT (*)(DWORD ownerThread, IUnknown* object, REFIID riid, void** out);
// Releases a reference on the owner's thread. The default releases at once on the
// calling thread; the message layer installs one that posts the release to the owner.
using ReleaseHook = void (*)(DWORD ownerThread, IUnknown* object);

struct Hooks {
  ProxyHook proxy = nullptr;
  ReleaseHook release = nullptr;
};
// Installs the hooks (a null member restores that default); returns the previous ones.
Hooks SetHooks(const Hooks& hooks);

// True when the object answers IID_IPlatAgile (never proxied).
bool IsAgile(IUnknown* object);

}  // namespace plat::apartment
