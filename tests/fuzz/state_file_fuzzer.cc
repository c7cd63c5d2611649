// A settings file that is accepted has valid settings, can be worked with, and is read back the
// same after it has been saved.

#include "base/bytes.h"
#include "desktop/service/internal/store/state.h"

namespace brindlex::store {
namespace {

void Fuzz(Bytes input) {
  std::optional<State> state = DecodeState(AsText(input));
  if (!state) return;
  CHECK(state->settings.kill_switch.Valid() && state->settings.protocol.Valid());

  const WallTime now = FromUnixSeconds(1'800'000'000);
  state->LastProtocol("network", now);
  state->RememberProtocol("network", proto::kProtocolVless, now);

  const std::string saved = EncodeState(*state);
  const std::optional<State> reloaded = DecodeState(saved);
  CHECK(reloaded && EncodeState(*reloaded) == saved);
}

}  // namespace
}  // namespace brindlex::store

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brindlex::store::Fuzz({data, size});
  return 0;
}
