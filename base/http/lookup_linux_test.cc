#include "base/http/lookup_linux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::http {
namespace {

std::vector<std::string> Servers(std::string_view text) {
  std::vector<std::string> servers;
  for (const AddrPort& server : ParseResolvConf(text)) servers.push_back(server.String());
  return servers;
}

TEST(ParseResolvConf, TheTunnelsServersComeFirstThenTheHeldBackOnes) {
  const struct {
    const char* text;
    std::vector<std::string> servers;
  } cases[] = {
      {"nameserver 10.0.0.53\nnameserver 10.0.0.54\n", {"10.0.0.53:53", "10.0.0.54:53"}},
      // As the platform layer writes it while a tunnel is up.
      {"nameserver 1.1.1.1 # brindlex 7\n"
       "nameserver 1.0.0.1 # brindlex 7\n"
       "search lab.example\n"
       "#brindlex-held nameserver 10.0.0.53\n"
       "#brindlex-held nameserver fd00::53\n",
       {"1.1.1.1:53", "1.0.0.1:53", "10.0.0.53:53", "[fd00::53]:53"}},
      // Wherever the held-back lines stand, they come after the servers in use.
      {"#brindlex-held nameserver 10.0.0.53\nnameserver 1.1.1.1 # brindlex 7\n",
       {"1.1.1.1:53", "10.0.0.53:53"}},
      // Comments, other keywords and lines that only look alike name no server.
      {"# nameserver 9.9.9.9\n"
       "; nameserver 9.9.9.8\n"
       " nameserver 9.9.9.7\n"
       "nameservers 9.9.9.6\n"
       "nameserver\n"
       "nameserver not-an-address\n"
       "nameserver fe80::1%\n"
       "#brindlex-held search lab.example\n"
       "options edns0\n"
       "nameserver\t10.0.0.53;comment\r\n",
       {"10.0.0.53:53"}},
      {"nameserver fe80::1%eth0\nnameserver [fd00::53]:5353\nnameserver 10.0.0.53:5354\n",
       {"[fe80::1%eth0]:53", "[fd00::53]:5353", "10.0.0.53:5354"}},
      // With no server at all the system's resolver asks the machine's own.
      {"", {"127.0.0.1:53"}},
      {"search lab.example\n", {"127.0.0.1:53"}},
  };
  for (const auto& [text, servers] : cases) {
    EXPECT_EQ(Servers(text), servers) << text;
  }
}

}  // namespace
}  // namespace brindlex::http
