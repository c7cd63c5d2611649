// Multiplexed UDP frames from the node: read whole and cut in two, the reads agree.

#include "proxy/vless/mux_udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindlex;
  using namespace brindlex::vless;

  const Bytes input(bytes, size);
  std::vector<MuxDatagram> whole;
  std::vector<MuxDatagram> cut;
  MuxUdpReader one;
  const bool whole_ok = one.Feed(input, whole).has_value();
  MuxUdpReader two;
  const size_t at = size == 0 ? 0 : bytes[0] % (size + 1);
  bool cut_ok = two.Feed(input.first(at), cut).has_value();
  if (cut_ok) cut_ok = two.Feed(input.subspan(at), cut).has_value();
  CHECK(whole_ok == cut_ok);
  CHECK(whole == cut);
  return 0;
}
