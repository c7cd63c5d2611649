#pragma once

#include <string_view>
#include <vector>

#include "base/crypto/x509.h"

namespace brindlex::session {

inline const Error kErrNotTrusted{"session: the node's certificate is not trusted"};

// The certificates that the account API delivered for one node, which need lead to no public root.
// Immutable.
class Trust {
 public:
  // Reads PEM text, the Base64 of PEM text, or the Base64 of one DER certificate. A blank text
  // pins nothing; any other must hold a certificate.
  static Result<Trust> Parse(std::string_view full_chain);

  // If not, the system's roots apply instead of Verify.
  bool Pinned() const { return !pinned_.empty(); }

  // Succeeds if the presented leaf is valid for `server_name` at `now`, and is either pinned or
  // issued under a pinned certificate. Otherwise fails with kErrNotTrusted.
  Result<> Verify(crypto::Chain presented, std::string_view server_name, WallTime now) const;

 private:
  explicit Trust(std::vector<crypto::Certificate> pinned) : pinned_(std::move(pinned)) {}

  std::vector<crypto::Certificate> pinned_;
};

}  // namespace brindlex::session
