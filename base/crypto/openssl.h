#pragma once

#include <memory>
#include <source_location>

namespace brindlex::crypto {

template <auto Free>
struct FreeWith {
  void operator()(auto* object) const { Free(object); }
};

// Owns an OpenSSL object: `Owned<EVP_PKEY, EVP_PKEY_free>`.
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// Initialises OpenSSL, once. Until that is done its first allocation writes state that every
// other allocation reads, so two threads entering it together would race. Every entry into this
// library calls it first; loading a program that links the library calls it too, before `main`.
void Initialise();

// `make()` once OpenSSL is initialised, for a member initialiser.
template <typename T>
T* Initialised(T* (*make)()) {
  Initialise();
  return make();
}

// Stops the process, with OpenSSL's reason, unless `succeeded`. For calls that no input can make
// fail: carrying on after one did would mean sending or trusting bytes that were never protected.
void Require(bool succeeded, std::source_location where = std::source_location::current());

}  // namespace brindlex::crypto
