#include <gtest/gtest.h>

#include <sstream>

#include "brindlewg/device/testing/two_hosts.h"

namespace brindlex::device {
namespace {

using ConfigTest = TwoHosts;

const std::string kKey(64, '7');
const std::string kPeer = "public_key=" + kKey + "\n";
const std::string kFresh = "h1=1\nh2=2\nh3=3\nh4=4\nrandom_trailers=0\ndisable_cookies=0\n";

TEST_F(ConfigTest, DumpsEveryKeyAsItWasSet) {
  EXPECT_EQ(one_.device.IpcGet(), kFresh);

  const std::string before_counters = fmt::format(
      "private_key={0}\nlisten_port=5\nfwmark=6\njc=1\njmin=2\njmax=3\ns1=12\ns2=13\ns3=14\ns4=15\n"
      "h1=0-9\nh2=10\nh3=11-12\nh4=13-4294967295\ni2=a <b 0x01> = <r 2>\n"
      "header_protection_key={1}\ncontent_padding_addition=0-7\nrekey_after_time=1-2\n"
      "rekey_timeout=3\nreject_after_time=4\nkeepalive_timeout=5\nmax_handshake_attempts=6\n"
      "random_trailers=1\ndisable_cookies=1\n"
      "public_key={1}\npreshared_key={1}\nprotocol_version=1\nendpoint=[fe80::1%3]:7\n",
      std::string(64, '0').replace(62, 2, "40"), kKey);
  const std::string after_counters =
      "persistent_keepalive_interval=20-30\nallowed_ip=fd00::/8\nallowed_ip=10.0.0.0/8\n";

  ASSERT_OK(one_.device.IpcSet(before_counters + after_counters));
  EXPECT_EQ(one_.device.IpcGet(),
            before_counters +
                "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n" +
                after_counters);
}

TEST_F(ConfigTest, RefusesWhatIsMalformedOrCouldNotBeSent) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"foo", "-71: failed to parse line \"foo\""},
      {"i1=" + std::string(70'000, 'x'), "-5: failed to read input"},
      {"s5=1", "-22: invalid UAPI device key: s5"},
      {"jmin=50\njmax=40", "-22: failed to merge with device: jmax must not be below jmin"},
      {"jmin=2017", "-22: failed to parse jmin"},
      {"jmax=2018", "-22: failed to parse jmax"},
      {"jc=4294967295", "-22: failed to parse jc"},
      {"s1=1869", "-22: failed to parse s1"},
      {"s4=1985", "-22: failed to parse s4"},
      {"i1=<r 2000><rc 17>", "-22: failed to parse I1"},
      {"i5=<r 4000000000>", "-22: failed to parse I5"},
      {"h1=9-5", "-22: failed to parse H1: wrong range specified"},
      {"h2=1-2-3", "-22: failed to parse H2: wrong format"},
      {"h1=1-2", "-22: failed to merge with device: headers must not overlap"},
      {"s1=12\ns2=12\ns3=11\ns4=12\nheader_protection_key=" + kKey,
       "-22: failed to merge with device: S3 must be more then 12 to use headerProtection"},
      {"private_key=" + kKey + "77", "-22: failed to set private_key: hex string does not fit"},
      {"random_trailers=yes", "-22: failed to parse random trailers"},
      {kPeer + "update_only=true\nendpoint=localhost:1", "-22: failed to set endpoint localhost:1"},
      {kPeer + "remove=true\njc=1", "-22: invalid UAPI peer key: jc"},
  };
  for (const Case& row : cases) {
    const std::string error = ErrorText(one_.device.IpcSet(row.text));
    EXPECT_TRUE(error.starts_with("IPC error " + row.error)) << error;
    EXPECT_EQ(one_.device.IpcGet(), kFresh) << row.error;
  }
}

TEST_F(ConfigTest, TheLargestAcceptedValuesStillCarryTraffic) {
  Connect(
      "jmin=2016\njmax=2017\njc=1024\ns1=1868\ns2=1924\ns3=1952\ns4=1963\ni1=<r 2016>\n"
      "content_padding_addition=0-4294967295\nrandom_trailers=1\nrekey_after_time=4294967295\n"
      "rekey_timeout=4294967295\nreject_after_time=4294967295\nkeepalive_timeout=4294967295\n");
  ExpectCarried(one_, two_);
  ExpectCarried(two_, one_);
  for (const conn::Datagram& sent : TakeAll(sent_by_one_)) {
    ASSERT_EQ(sent.bytes.size(), conn::kMaxDatagramSize);
  }
}

TEST_F(ConfigTest, APeerWithTheDevicesNewKeyIsRemoved) {
  ASSERT_OK(one_.device.IpcSet(two_.AsPeer()));
  ASSERT_OK(one_.device.IpcSet("private_key=" + HexEncode(two_.key) + "\n" + two_.AsPeer()));
  EXPECT_FALSE(one_.device.LookupPeer(two_.public_key));
}

TEST_F(ConfigTest, TheStreamFormAnswersEachRequestUntilOneIsUnknown) {
  std::istringstream in("set=1\njc=x\njc=1\n\nget=1\n\nquit\nget=1\n\n");
  std::ostringstream out;
  one_.device.IpcHandle(in, out);
  EXPECT_EQ(out.str(), "errno=-22\n\n" + kFresh + "errno=0\n\n");
}

TEST_F(ConfigTest, TheStreamFormLogsEachFailedRequest) {
  std::istringstream in("set=1\njc=x\n\nget=1\n?\n");
  std::ostringstream out;
  one_.device.IpcHandle(in, out);
  EXPECT_EQ(out.str(), "errno=-22\n\nerrno=-22\n\n");
  // The set operation logs its own failure, and the stream form each request's.
  EXPECT_EQ(one_.Logged("IPC error -22: failed to parse jc"), 2u);
  EXPECT_EQ(one_.Logged("IPC error -22: trailing character in UAPI get: \"?\""), 1u);
}

TEST(IPCErrorTest, TheStreamFormAnswersAFailureWithoutACodeAsOther) {
  const struct {
    Error failure;
    int64_t code;
    std::string text;
  } kRows[] = {
      {Error("disk on fire"), IPCError::kOther, "IPC error -55: other UAPI error: disk on fire"},
      {IPCError::Make(IPCError::kInvalid, Error("failed to parse jc")), IPCError::kInvalid,
       "IPC error -22: failed to parse jc"},
  };
  for (const auto& row : kRows) {
    const Error answer = IPCError::ForStream(row.failure);
    ASSERT_TRUE(answer.As<IPCError>()) << row.text;
    EXPECT_EQ(answer.As<IPCError>()->code, row.code) << row.text;
    EXPECT_EQ(answer.text(), row.text);
  }
}

}  // namespace
}  // namespace brindlex::device
