#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"

struct x509_st;

// Certificates of TLS servers. Everything here is safe on any thread.
namespace brindlex::crypto {

// A parsed certificate, which says nothing about whether to trust it. Immutable.
class Certificate {
 public:
  // Nothing unless `der` is exactly one certificate.
  static std::optional<Certificate> FromDer(Bytes der);

  Bytes der() const { return der_; }

  // For OpenSSL's calls; lives as long as this certificate.
  x509_st* native() const { return parsed_.get(); }

  bool IsValidAt(WallTime time) const;

  // Whether an alternative name matches the host name or address. The common name never counts.
  bool IsValidFor(std::string_view server_name) const;

  friend bool operator==(const Certificate& a, const Certificate& b) { return a.der_ == b.der_; }

 private:
  Certificate() = default;

  ByteVector der_;
  std::shared_ptr<x509_st> parsed_;
};

// What a server presented: its own certificate first, then any intermediates.
using Chain = std::span<const Certificate>;

// Succeeds if `chain` authenticates the server `server_name` at `time` and leads to one of `roots`,
// which need not be self-signed.
Result<> VerifyChain(Chain chain, std::span<const Certificate> roots, std::string_view server_name,
                     WallTime time);

// The same by the operating system's roots and clock.
Result<> VerifyChainWithSystemRoots(Chain chain, std::string_view server_name);

}  // namespace brindlex::crypto
