#include "desktop/service/internal/session/trust.h"

#include <algorithm>

#include "base/codec.h"
#include "base/crypto/pem.h"
#include "base/text.h"

namespace brindlex::session {
namespace {

using crypto::Certificate;

std::vector<Certificate> ReadPem(std::string_view text) {
  std::vector<Certificate> certificates;
  for (const crypto::PemBlock& block : crypto::DecodePem(text)) {
    if (block.type != "CERTIFICATE") continue;
    if (const auto certificate = Certificate::FromDer(block.bytes)) {
      certificates.push_back(*certificate);
    }
  }
  return certificates;
}

std::vector<Certificate> ReadChain(std::string_view text) {
  // The marker's dashes are not Base64, so a text is one form or the other.
  const Result<ByteVector> decoded = Base64Decode(Join(Words(text), ""));
  if (!decoded) return ReadPem(text);
  if (Contains(AsText(*decoded), crypto::kPemBeginMarker)) return ReadPem(AsText(*decoded));
  if (const auto certificate = Certificate::FromDer(*decoded)) return {*certificate};
  return {};
}

}  // namespace

Result<Trust> Trust::Parse(std::string_view full_chain) {
  const std::string_view text = TrimSpace(full_chain);
  if (text.empty()) return Trust({});

  std::vector<Certificate> pinned = ReadChain(text);
  if (pinned.empty()) return Error("session: fullChain has no readable certificate");
  return Trust(std::move(pinned));
}

Result<> Trust::Verify(crypto::Chain presented, std::string_view server_name, WallTime now) const {
  if (presented.empty()) return kErrNotTrusted;
  if (crypto::VerifyChain(presented, pinned_, server_name, now)) return {};

  // A leaf that the API vouches for byte by byte needs no issuer and no stated purpose.
  const Certificate& leaf = presented.front();
  const bool is_pinned = std::ranges::find(pinned_, leaf) != pinned_.end();
  if (is_pinned && leaf.IsValidAt(now) && leaf.IsValidFor(server_name)) return {};
  return kErrNotTrusted;
}

}  // namespace brindlex::session
