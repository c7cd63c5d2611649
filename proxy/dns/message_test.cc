// The DNS outbound's messages: queries read, answers made and resolvers' answers read back.

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/testing/results.h"
#include "proxy/dns/message.h"
#include "proxy/dns/outbound.h"

namespace brindlex::dns {
namespace {

ByteVector Hex(std::string_view text) { return Must(HexDecode(text)); }

// A query of "Example.COM" for type A, with recursion desired.
const ByteVector kQuery =
    Hex("abcd01000001000000000000"
        "074578616d706c6503434f4d00"
        "00010001");

TEST(QueryTest, ReadsOneQuestionAndAnswersIt) {
  const Query query = Must(ParseQuery(kQuery));
  EXPECT_EQ(query.id, 0xabcd);
  EXPECT_EQ(query.name, "example.com");
  EXPECT_EQ(query.type, kTypeA);
  EXPECT_EQ(HexEncode(ErrorAnswer(query, kRefused)),
            "abcd81850001000000000000"
            "076578616d706c6503636f6d00"
            "00010001");

  const IpAddr addresses[] = {IpAddr::MustParse("192.0.2.1"), IpAddr::MustParse("2001:db8::1"),
                              IpAddr::MustParse("::ffff:192.0.2.2")};
  const ByteVector answer = AddressAnswer(query, addresses, 300);
  const Answer read = Must(ParseAnswer(answer, kTypeA));
  EXPECT_EQ(read.id, 0xabcd);
  EXPECT_EQ(read.code, 0);
  EXPECT_EQ(read.addresses,
            (std::vector<IpAddr>{IpAddr::MustParse("192.0.2.1"), IpAddr::MustParse("192.0.2.2")}));
  EXPECT_EQ(read.ttl, 300u);
  // An IPv6 question gets the IPv6 address only; none at all is an empty answer.
  Query six = query;
  six.question[six.question.size() - 3] = kTypeAAAA;
  six.type = kTypeAAAA;
  EXPECT_EQ(Must(ParseAnswer(AddressAnswer(six, addresses, 60), kTypeAAAA)).addresses,
            std::vector<IpAddr>{IpAddr::MustParse("2001:db8::1")});
  EXPECT_TRUE(Must(ParseAnswer(AddressAnswer(query, {}, 60), kTypeA)).addresses.empty());
}

TEST(QueryTest, RefusesWhatIsNoQueryOfOneQuestion) {
  const struct {
    std::string hex, error;
  } cases[] = {
      {"abcd0100000100000000", "dns: a malformed message"},
      {"abcd81000001000000000000"
       "0100"
       "00010001",
       "dns: not a query of one question"},
      {"abcd01000002000000000000"
       "0100"
       "00010001",
       "dns: not a query of one question"},
      {"abcd01000001000000000000"
       "05616263"
       "00010001",
       "dns: a malformed message"},
      {"abcd01000001000000000000"
       "c00c"
       "00010001",
       "dns: a malformed message"},
      {"abcd01000001000000000000"
       "0161"
       "00"
       "0001",
       "dns: a malformed message"},
      {"abcd01000001000000000000"
       "4161"
       "00"
       "00010001",
       "dns: a malformed message"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(ParseQuery(Hex(c.hex))), c.error) << c.hex;
}

TEST(AnswerTest, ReadsAResolversAnswerWithCompressedNames) {
  ByteVector answer = MakeQuery(7, "example.com", kTypeA);
  answer[2] = 0x81;
  answer[3] = 0x80;
  answer[7] = 3;
  // A name of its own pointing into the question, a record of another type, then the question's
  // name by pointer.
  Append(answer, Hex("03777777c00c"
                     "0005"
                     "0001"
                     "00000064"
                     "0002"
                     "c00c"));
  Append(answer, Hex("c00c"
                     "0001"
                     "0001"
                     "00000e10"
                     "0004"
                     "c0000205"));
  Append(answer, Hex("c00c"
                     "0001"
                     "0001"
                     "0000003c"
                     "0004"
                     "c0000206"));
  for (size_t cut = 0; cut < answer.size(); ++cut) {
    EXPECT_FALSE(ParseAnswer(Bytes(answer).first(cut), kTypeA)) << cut;
  }
  const Answer read = Must(ParseAnswer(answer, kTypeA));
  EXPECT_EQ(read.id, 7);
  EXPECT_EQ(read.addresses,
            (std::vector<IpAddr>{IpAddr::MustParse("192.0.2.5"), IpAddr::MustParse("192.0.2.6")}));
  EXPECT_EQ(read.ttl, 60u);
}

TEST(AnswerTest, RefusesPointersThatLoopOrPointAhead) {
  for (std::string_view tail : {"c00c", "c00e", "c010"}) {
    ByteVector answer = Hex("000781800000000100000000");
    Append(answer, Hex(tail));
    Append(answer, Hex("0001000100000e100004c0000205"));
    EXPECT_EQ(ErrorText(ParseAnswer(answer, kTypeA)), "dns: a malformed message") << tail;
  }
}

TEST(OutboundTest, ResolvesAddressQueriesAndRefusesTheRest) {
  const proxy::DNSOutbound outbound{.tag = "dns-out", .hijacked_types = {1, 28}, .refuse_code = 5};
  const struct {
    uint16_t type;
    bool ipv4_only;
    std::string_view want;  // "resolve", or the answer's flags and answer count
  } cases[] = {
      {kTypeA, true, "resolve"}, {kTypeAAAA, false, "resolve"}, {kTypeAAAA, true, "8180 0000"},
      {16, true, "8185 0000"},   {65, false, "8185 0000"},
  };
  for (const auto& c : cases) {
    const auto decision = Must(Decide(outbound, c.ipv4_only, MakeQuery(9, "example.com", c.type)));
    if (const auto* resolve = std::get_if<Resolve>(&decision)) {
      EXPECT_EQ(c.want, "resolve") << c.type;
      EXPECT_EQ(resolve->query.name, "example.com");
      continue;
    }
    const ByteVector& answer = std::get<Reply>(decision).answer;
    EXPECT_EQ(HexEncode(Bytes(answer).subspan(2, 2)) + " " + HexEncode(Bytes(answer).subspan(6, 2)),
              c.want)
        << c.type;
  }
  EXPECT_FALSE(Decide(outbound, true, Hex("0102")));
}

}  // namespace
}  // namespace brindlex::dns
