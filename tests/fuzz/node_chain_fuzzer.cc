// The certificate chain text that the account API delivers for a node. Reading it never fails
// for any other reason than finding no certificate, and what it pins is judged without a crash.

#include "base/bytes.h"
#include "base/crypto/pem.h"
#include "desktop/service/internal/session/trust.h"

namespace brindlex::session {
namespace {

void Fuzz(Bytes input) {
  const Result<Trust> trust = Trust::Parse(AsText(input));
  if (!trust) {
    CHECK(trust.error().text() == "session: fullChain has no readable certificate");
    return;
  }
  if (!trust->Pinned()) return;

  // A node that presents what the text holds.
  std::vector<crypto::Certificate> presented;
  for (const crypto::PemBlock& block : crypto::DecodePem(AsText(input))) {
    if (auto certificate = crypto::Certificate::FromDer(block.bytes))
      presented.push_back(*certificate);
  }
  trust->Verify(presented, "node.example", FromUnixSeconds(1'800'000'000)).IgnoreError();
}

}  // namespace
}  // namespace brindlex::session

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brindlex::session::Fuzz({data, size});
  return 0;
}
