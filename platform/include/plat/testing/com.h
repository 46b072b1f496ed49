// Test hooks of the COM stand-in (tests only).
#pragma once
#include <plat/com.h>

#include <cstddef>
#include <cstdint>

namespace plat::testing {

// Registers a class for the lifetime of the scope; the previous registration (if any)
// is restored at the end.
class ScopedClassRegistration {
 public:
  ScopedClassRegistration(REFCLSID clsid, const char* name, plat::com::ClassFactoryFn factory,
                          plat::com::Threading threading = plat::com::Threading::Both, bool allowOuter = false);
  ~ScopedClassRegistration();
  ScopedClassRegistration(const ScopedClassRegistration&) = delete;
  ScopedClassRegistration& operator=(const ScopedClassRegistration&) = delete;

 private:
  CLSID clsid_;
  bool hadPrevious_;
  plat::com::ClassFactoryFn prevFactory_;
  plat::com::Threading prevThreading_;
  bool prevOuter_;
};

// Live entries of the global interface table (leaked cookies show here).
std::size_t GitEntryCount();

// While alive, CoCreateGuid/UuidCreate give a reproducible version-4 sequence from the seed.
class DeterministicGuids {
 public:
  explicit DeterministicGuids(uint64_t seed);
  ~DeterministicGuids();
  DeterministicGuids(const DeterministicGuids&) = delete;
  DeterministicGuids& operator=(const DeterministicGuids&) = delete;
};

// Installs an apartment transport for the scope and restores the previous one.
class ScopedApartmentTransport {
 public:
  explicit ScopedApartmentTransport(const plat::apartment::Transport& t) : prev_(plat::apartment::SetTransport(t)) {}
  ~ScopedApartmentTransport() { plat::apartment::SetTransport(prev_); }
  ScopedApartmentTransport(const ScopedApartmentTransport&) = delete;
  ScopedApartmentTransport& operator=(const ScopedApartmentTransport&) = delete;

 private:
  plat::apartment::Transport prev_;
};

// Apartment proxy managers alive in the process (one per object and using thread).
std::size_t LiveProxyCount();

}  // namespace plat::testing
