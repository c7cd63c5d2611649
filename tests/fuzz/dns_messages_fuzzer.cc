// DNS messages from applications and resolvers: whatever reads as a query is answered, and the
// answer reads back as made.

#include "base/ip.h"
#include "proxy/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindlex;
  using namespace brindlex::dns;

  const Bytes input(bytes, size);
  (void)ParseAnswer(input, kTypeA);
  (void)ParseAnswer(input, kTypeAAAA);
  const auto query = ParseQuery(input);
  if (!query) return 0;
  CHECK(ParseAnswer(ErrorAnswer(*query, kRefused), query->type).has_value());
  const IpAddr addresses[] = {IpAddr::MustParse("192.0.2.1"), IpAddr::MustParse("2001:db8::1")};
  const auto answer = ParseAnswer(AddressAnswer(*query, addresses, 60), query->type);
  CHECK(answer.has_value() && answer->id == query->id);
  return 0;
}
