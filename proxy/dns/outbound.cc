#include "proxy/dns/outbound.h"

#include <algorithm>

namespace brindlex::dns {

Result<Decision> Decide(const proxy::DNSOutbound& outbound, bool ipv4_only, Bytes message) {
  ASSIGN_OR_RETURN(Query query, ParseQuery(message));
  const bool hijacked =
      std::ranges::find(outbound.hijacked_types, query.type) != outbound.hijacked_types.end();
  if (!hijacked || (query.type != kTypeA && query.type != kTypeAAAA)) {
    return Reply{ErrorAnswer(query, static_cast<uint8_t>(outbound.refuse_code))};
  }
  if (query.type == kTypeAAAA && ipv4_only) return Reply{AddressAnswer(query, {}, 0)};
  return Resolve{std::move(query)};
}

}  // namespace brindlex::dns
