/*
 * These tests compare the whole output of Redact: text that must be marked, lookalikes that must
 * come back unchanged, and megabyte lines that must be finished in time.
 */
#include "desktop/service/internal/diagnostics/redact.h"

#include <gtest/gtest.h>

namespace brindlex::diagnostics {
namespace {

TEST(RedactTest, HidesWhatIdentifiesOrAuthenticates) {
  // The first literal is split because "\xffb" would be read as one longer hex escape. Its 0xff
  // byte is not valid UTF-8 and must not end the match early, or the rest of the password would
  // remain.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"password=a\xff"
       "b next",
       "password=[redacted] next"},
      {R"(refresh_token: abc {"accessToken":"a b","n":1})",
       R"(refresh_token: [redacted] {"accessToken":[redacted],"n":1})"},
      {"Authorization: Bearer abc sent\n", "Authorization: [redacted] sent\n"},
      {"authorization='Basic dXNlcg=='", "authorization=[redacted]"},
      {"got blx_a-B_9, eyJhbGciOiJI.e30.c2ln and BEARER x", "got [token], [token] and [token]"},
      {"ann+vpn@mail.example.com", "[email]"},
      {"123E4567-e89b-12d3-a456-426614174000", "[id]"},
      {"fe80::1. [2001:db8::1]:443 ::ffff:192.0.2.1", "[ip]. [[ip]]:443 [ip]"},
      {"to 192.0.2.1:53", "to [ip]:53"},
      {"Example.COM node.fra.example", "[host] [host]"},
      {"0123456789abcdef0123456789abcdef", "[key]"},
      {"k yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", "k [key]"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(Redact(text), redacted);
}

TEST(RedactTest, KeepsWhatOnlyLooksLikeIt) {
  // Each item fails one check: 256 is out of range, "02" has a leading zero, and the last has 40
  // letters but no digit. curl.se has a host ending, so it is kept through kPublicHosts.
  for (const std::string_view text :
       {"time=2027-01-15T12:34:56.789Z", "192.0.2.256 192.0.02.1", "Node.fra.example a.unknown",
        "service.log state.last.json v0.1.8 curl.se", "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"}) {
    EXPECT_EQ(Redact(text), text);
  }
}

// Quadratic work on any of these would not finish within the test program's time limit.
TEST(RedactTest, GetsThroughAHostileLineOfOneMebibyte) {
  for (const std::string_view piece : {"a", ":", "a.", "1.", "a-", "token=\""}) {
    std::string line;
    while (line.size() < 1024 * 1024) line += piece;
    // The address at the far end shows that the passes got through the whole line, and did not
    // merely return early.
    EXPECT_TRUE(Redact(line + " . 192.0.2.1").ends_with(" [ip]")) << piece;
  }
}

}  // namespace
}  // namespace brindlex::diagnostics
