#pragma once

#include <string_view>
#include <vector>

#include "base/ip.h"

namespace brindlex::http {

// The servers that the text of /etc/resolv.conf names, in the order to ask them: the servers that
// ordinary programs use, then those held back while a tunnel sets its own. With none, the local
// server, as the system's resolver assumes.
std::vector<AddrPort> ParseResolvConf(std::string_view text);

}  // namespace brindlex::http
