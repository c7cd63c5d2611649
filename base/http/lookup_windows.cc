// SystemNameServers on Windows, where each adapter keeps its own servers and c-ares gathers them.

#include <ares.h>

#include "base/crypto/openssl.h"
#include "base/http/lookup.h"
#include "base/text.h"

namespace brindlex::http {

Result<std::vector<AddrPort>> SystemNameServers() {
  ares_channel_t* opened = nullptr;
  const int status = ares_init_options(&opened, nullptr, 0);
  if (status != ARES_SUCCESS) return Error(ares_strerror(status));
  const crypto::Owned<ares_channel_t, ares_destroy> channel(opened);

  const crypto::Owned<char, ares_free_string> list(ares_get_servers_csv(opened));
  std::vector<AddrPort> servers;
  for (const std::string_view entry : Split(list ? list.get() : "", ",")) {
    // A link-local server is written "[address]:port%interface".
    const auto [endpoint, zone] = Cut(entry, "%").value_or(std::pair(entry, std::string_view()));
    if (const Result<AddrPort> server = AddrPort::Parse(endpoint)) {
      servers.push_back({server->addr.WithZone(std::string(zone)), server->port});
    }
  }
  return servers;
}

}  // namespace brindlex::http
