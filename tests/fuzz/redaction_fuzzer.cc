// Nothing that surrounds a credential or an address in a log keeps it from being redacted.

#include "base/bytes.h"
#include "base/error.h"
#include "base/text.h"
#include "desktop/service/internal/diagnostics/redact.h"

namespace brindlex::diagnostics {
namespace {

void Fuzz(Bytes input) {
  const std::string_view noise = AsText(input);
  const std::string_view before = noise.substr(0, noise.size() / 2);
  const std::string_view after = noise.substr(before.size());

  // The full stop is there to be taken for the value of a key that ends the noise.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"password=!hunter!", "!hunter!"},      {"Authorization: Bearer !hunter!", "!hunter!"},
      {"ann@example.com", "ann@example.com"}, {"192.0.2.1", "192.0.2.1"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& [planted, sensitive] : cases) {
    if (Contains(noise, sensitive)) continue;
    CHECK(!Contains(Redact(fmt::format("{} . {} {}", before, planted, after)), sensitive));
  }
}

}  // namespace
}  // namespace brindlex::diagnostics

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brindlex::diagnostics::Fuzz({data, size});
  return 0;
}
