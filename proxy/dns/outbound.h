#pragma once

#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/error.h"
#include "proxy/dns/message.h"
#include "proxy/document/document.h"

namespace brindlex::dns {

// What the DNS outbound does with one query from the adapter.
struct Resolve {
  Query query;  // to be answered with AddressAnswer once the resolver has spoken
};
struct Reply {
  ByteVector answer;  // to send back at once
};
using Decision = std::variant<Resolve, Reply>;

// Queries of the hijacked types go to the engine's resolver, but for IPv6 addresses when the
// document asks for IPv4 only, which get an empty answer at once; every other query is answered
// with the document's response code. A message that is no query is an error, and gets no answer.
Result<Decision> Decide(const proxy::DNSOutbound& outbound, bool ipv4_only, Bytes message);

}  // namespace brindlex::dns
