// A special-packet template, then after a zero byte some data: whatever is accepted fits a datagram
// and recognises its own output.

#include "base/text.h"
#include "brindlewg/conn/bind.h"
#include "brindlewg/device/obf_chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindlex;

  const std::string_view input = AsText({bytes, size});
  const auto [spec, data] = Cut(input, {"\0", 1}).value_or(std::pair(input, std::string_view()));
  const auto parsed = device::ObfChain::Parse(spec);
  if (!parsed || !*parsed) return 0;
  const device::ObfChain& chain = **parsed;

  const ByteVector special_packet = chain.Obfuscate({}, {});
  CHECK(special_packet.size() <= conn::kMaxDatagramSize);
  CHECK(chain.Deobfuscate(special_packet).has_value());

  chain.Deobfuscate(chain.Obfuscate(AsBytes(data), {}));
  chain.Deobfuscate(AsBytes(data));
  return 0;
}
