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

// Stops the process, with OpenSSL's reason, unless `succeeded`. For calls that no input can make
// fail: carrying on after one did would mean sending or trusting bytes that were never protected.
void Require(bool succeeded, std::source_location where = std::source_location::current());

}  // namespace brindlex::crypto
