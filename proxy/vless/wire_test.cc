// The VLESS headers, the Vision frames and the multiplexed UDP frames, each read under every split
// of its input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.h"
#include "base/testing/results.h"
#include "proxy/vless/header.h"
#include "proxy/vless/mux_udp.h"
#include "proxy/vless/vision.h"

namespace brindlex::vless {
namespace {

ByteVector Hex(std::string_view text) { return Must(HexDecode(text)); }

const UserId kId = Must(ParseUserId("27848739-7e62-4138-9fd3-098a63964b6b"));

// The ways to cut `input`: whole, in two at every point, and byte by byte.
std::vector<std::vector<Bytes>> Splits(Bytes input) {
  std::vector<std::vector<Bytes>> splits = {{input}};
  for (size_t cut = 1; cut < input.size(); ++cut) {
    splits.push_back({input.first(cut), input.subspan(cut)});
  }
  std::vector<Bytes> bytes;
  for (size_t i = 0; i < input.size(); ++i) bytes.push_back(input.subspan(i, 1));
  splits.push_back(bytes);
  return splits;
}

TEST(RequestHeaderTest, EncodesEachCommandAndAddressType) {
  const struct {
    std::string_view flow;
    Command command;
    Destination destination;
    std::string_view want;  // after version and id
  } cases[] = {
      {kVisionFlow,
       Command::kTcp,
       {IpAddr::MustParse("192.0.2.7"), "", 443},
       "120a1078746c732d727072782d766973696f6e"
       "01"
       "01bb"
       "01"
       "c0000207"},
      {"",
       Command::kTcp,
       {IpAddr::MustParse("::ffff:192.0.2.7"), "", 80},
       "00"
       "01"
       "0050"
       "01"
       "c0000207"},
      {"",
       Command::kUdp,
       {IpAddr::MustParse("2001:db8::1"), "", 53},
       "00"
       "02"
       "0035"
       "03"
       "20010db8000000000000000000000001"},
      {"",
       Command::kTcp,
       {{}, "example.com", 8080},
       "00"
       "01"
       "1f90"
       "02"
       "0b"
       "6578616d706c652e636f6d"},
      {kVisionFlow,
       Command::kMux,
       {},
       "120a1078746c732d727072782d766973696f6e"
       "03"},
  };
  for (const auto& c : cases) {
    ByteVector want = {0};
    Append(want, kId);
    Append(want, Hex(c.want));
    EXPECT_EQ(HexEncode(RequestHeader(kId, c.flow, c.command, c.destination)), HexEncode(want))
        << c.want;
  }
}

TEST(RequestHeaderTest, ChoosesTheCommandForEachFlow) {
  const struct {
    Network network;
    uint16_t port;
    std::string_view flow;
    std::optional<Command> want;
  } cases[] = {
      {Network::kTcp, 443, kVisionFlow, Command::kTcp},
      {Network::kUdp, 53, kVisionFlow, Command::kMux},
      {Network::kUdp, 443, kVisionFlow, std::nullopt},
      {Network::kUdp, 443, "", Command::kUdp},
  };
  for (const auto& c : cases) {
    const auto got = ChooseCommand(c.network, c.port, c.flow);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want) << c.port << c.flow;
  }
  EXPECT_EQ(ErrorText(ChooseCommand(Network::kUdp, 443, kVisionFlow)),
            "vless: xtls-rprx-vision does not carry UDP to port 443");
}

TEST(RequestHeaderTest, ReadsTheUserIdOnlyInItsOwnForm) {
  EXPECT_EQ(HexEncode(kId), "278487397e6241389fd3098a63964b6b");
  for (std::string_view bad :
       {"", "278487397e6241389fd3098a63964b6b", "27848739-7e62-4138-9fd3-098a63964b6",
        "27848739-7e62-4138-9fd3_098a63964b6b", "2784873x-7e62-4138-9fd3-098a63964b6b"}) {
    EXPECT_FALSE(ParseUserId(bad)) << bad;
  }
}

TEST(ResponseReaderTest, FindsThePayloadAfterTheHeaderUnderEverySplit) {
  const struct {
    std::string_view stream;
    size_t header;
  } cases[] = {
      {"0000", 2}, {"0000abcd", 2}, {"0003010203ff", 5}, {"000a0a08616263646566676869", 12}};
  for (const auto& c : cases) {
    const ByteVector stream = Hex(c.stream);
    for (const auto& split : Splits(stream)) {
      ResponseReader reader;
      size_t header = 0;
      for (Bytes piece : split) header += Must(reader.Feed(piece));
      EXPECT_TRUE(reader.Done()) << c.stream;
      EXPECT_EQ(header, c.header) << c.stream;
    }
  }
}

TEST(ResponseReaderTest, RefusesAnotherVersion) {
  ResponseReader reader;
  EXPECT_EQ(ErrorText(reader.Feed(Hex("0100"))),
            "unexpected response version. Expecting 0 but actually 1");
}

// Draws the largest value, so padding lengths are known.
uint64_t Top(uint64_t bound) { return bound - 1; }

ByteVector ReadAll(const std::vector<Bytes>& pieces, InnerTls& tls, bool* direct = nullptr) {
  VisionReader reader(kId, tls);
  ByteVector out;
  for (Bytes piece : pieces) EXPECT_OK(reader.Feed(piece, out));
  EXPECT_OK(reader.Finish(out));
  if (direct) *direct = reader.Direct();
  return out;
}

const ByteVector kClientHello = Hex("160301000a01000006030300000000");
const ByteVector kServerHello13 = Hex("160303003a020000360303" + std::string(64, '1') +
                                      "00"
                                      "1301"
                                      "00"
                                      "000e"
                                      "002b00020304"
                                      "0033000400000000");
const ByteVector kApplicationData = Hex("1703030003616263");

TEST(VisionTest, FramesAreReadBackUnderEverySplit) {
  const std::string long_text(9000, 'x');
  const std::vector<std::vector<ByteVector>> writes = {
      {Hex("68656c6c6f")},
      {ToVector(AsBytes(long_text))},
      {kClientHello, Hex("0102")},
  };
  for (const auto& write : writes) {
    InnerTls tls;
    VisionWriter writer(kId, tls, Top);
    std::vector<Bytes> buffers(write.begin(), write.end());
    ByteVector want;
    for (Bytes buffer : buffers) Append(want, buffer);
    const ByteVector stream = writer.Write(buffers).stream;
    EXPECT_EQ(HexEncode(Bytes(stream).first(16)), HexEncode(kId));
    const auto splits =
        want.size() > 100 ? std::vector<std::vector<Bytes>>{{stream}} : Splits(stream);
    for (const auto& split : splits) {
      InnerTls read_tls;
      EXPECT_EQ(ReadAll(split, read_tls), want);
    }
  }
}

TEST(VisionTest, PadsTlsLongAndOtherTrafficShort) {
  InnerTls tls;
  VisionWriter writer(kId, tls, Top);
  const std::vector<Bytes> hello = {kClientHello};
  const ByteVector framed = writer.Write(hello).stream;
  // Long padding brings short content up to at least 900 bytes.
  EXPECT_EQ(framed.size(), 16 + 5 + 499 + 900);
  EXPECT_EQ(LoadBig<uint16_t>(Bytes(framed).subspan(19)), 499 + 900 - kClientHello.size());

  InnerTls plain;
  VisionWriter short_writer(kId, plain, Top);
  const ByteVector text = Hex("0102030405");
  const std::vector<Bytes> buffers = {text};
  EXPECT_EQ(short_writer.Write(buffers).stream.size(), 16 + 5 + 5 + 255);
}

TEST(VisionTest, AWriteWithoutPayloadIsOnePaddingFrame) {
  InnerTls tls;
  VisionWriter writer(kId, tls, Top);
  const ByteVector frame = writer.PaddingOnly();
  EXPECT_EQ(HexEncode(Bytes(frame).subspan(16, 3)), "000000");
  EXPECT_EQ(frame.size(), 16 + 5 + 499 + 900);
  EXPECT_TRUE(ReadAll({frame}, tls).empty());
}

TEST(VisionTest, InnerTls13SwitchesToDirectAtTheFirstApplicationData) {
  const struct {
    std::string_view name;
    ByteVector server_hello;
    VisionCommand last;
  } cases[] = {
      {"TLS 1.3", kServerHello13, VisionCommand::kDirect},
      {"TLS 1.3 with CCM_8",
       [] {
         ByteVector hello = kServerHello13;
         hello[44 + 1] = 0x05;
         return hello;
       }(),
       VisionCommand::kEnd},
      {"TLS 1.2",
       Hex("160303002a02000026030300000000000000000000000000000000000000000000000000000000000000000"
           "00000c02f00"),
       VisionCommand::kEnd},
  };
  for (const auto& c : cases) {
    InnerTls tls;
    VisionWriter writer(kId, tls, Top);
    const std::vector<Bytes> hello = {kClientHello};
    const ByteVector first = writer.Write(hello).stream;
    tls.Inspect(c.server_hello);  // as the reader of the other direction does
    const std::vector<Bytes> data = {kApplicationData};
    const auto output = writer.Write(data);
    EXPECT_EQ(output.direct, c.last == VisionCommand::kDirect) << c.name;
    EXPECT_EQ(output.stream[0], static_cast<uint8_t>(c.last)) << c.name;
    EXPECT_FALSE(writer.Padding()) << c.name;
    // Later writes pass through unchanged.
    const ByteVector later = Hex("aabb");
    const std::vector<Bytes> after = {later};
    EXPECT_EQ(writer.Write(after).stream, later) << c.name;

    ByteVector stream = first;
    Append(stream, output.stream);
    ByteVector want = kClientHello;
    Append(want, kApplicationData);
    for (const auto& split : Splits(stream)) {
      InnerTls read_tls;
      bool direct = false;
      EXPECT_EQ(ReadAll(split, read_tls, &direct), want) << c.name;
      EXPECT_EQ(direct, c.last == VisionCommand::kDirect) << c.name;
    }
  }
}

TEST(VisionTest, BytesReadPastTheSwitchAreKept) {
  InnerTls tls;
  VisionWriter writer(kId, tls, Top);
  tls.Inspect(kClientHello);
  tls.Inspect(kServerHello13);
  const std::vector<Bytes> data = {kApplicationData};
  ByteVector stream = writer.Write(data).stream;
  const ByteVector raw = Hex("170303000178");
  Append(stream, raw);
  InnerTls read_tls;
  bool direct = false;
  ByteVector want = kApplicationData;
  Append(want, raw);
  EXPECT_EQ(ReadAll({stream}, read_tls, &direct), want);
  EXPECT_TRUE(direct);
}

TEST(VisionTest, OtherTrafficStopsPaddingAfterItsInspections) {
  InnerTls tls;
  VisionWriter writer(kId, tls, Top);
  const ByteVector text = Hex("0102");
  const std::vector<Bytes> one = {text};
  std::vector<ByteVector> streams;
  for (int i = 0; i < 8 && writer.Padding(); ++i) streams.push_back(writer.Write(one).stream);
  ASSERT_EQ(streams.size(), 7u);
  EXPECT_EQ(streams.back()[0], static_cast<uint8_t>(VisionCommand::kEnd));
  EXPECT_EQ(writer.Write(one).stream, text);
}

TEST(VisionTest, AStreamWithoutTheIdIsNotPadded) {
  const ByteVector plain = Hex("000102030405060708090a0b0c0d0e0f101112131415161718");
  for (const auto& split : Splits(plain)) {
    InnerTls tls;
    EXPECT_EQ(ReadAll(split, tls), plain);
  }
  // A stream too short to hold a first frame is payload too.
  InnerTls tls;
  EXPECT_EQ(ReadAll({Bytes(plain).first(5)}, tls), ToVector(Bytes(plain).first(5)));
}

TEST(VisionTest, ReportsBrokenFrames) {
  InnerTls tls;
  VisionReader reader(kId, tls);
  ByteVector out;
  ByteVector bad(kId.begin(), kId.end());
  Append(bad, Hex("0300000000"));
  EXPECT_EQ(ErrorText(reader.Feed(bad, out)), "vision: unknown frame command 3");

  VisionReader cut(kId, tls);
  ByteVector partial(kId.begin(), kId.end());
  Append(partial, Hex("000005000061"));
  EXPECT_OK(cut.Feed(partial, out));
  EXPECT_EQ(ErrorText(cut.Finish(out)), "vision: the stream ended inside a frame");
}

TEST(MuxUdpTest, WritesTheFirstAndLaterFrames) {
  const Destination dns{IpAddr::MustParse("192.0.2.53"), "", 53};
  const Destination other{IpAddr::MustParse("2001:db8::9"), "", 123};
  const ByteVector data = Hex("abcd");
  const struct {
    std::string_view name;
    GlobalId global;
    std::optional<Destination> to;
    std::string_view first, later;
  } cases[] = {
      {"flow",
       {},
       {},
       "000c"
       "0000"
       "01"
       "01"
       "02"
       "0035"
       "01"
       "c0000235"
       "0002abcd",
       "0004"
       "0000"
       "02"
       "01"
       "0002abcd"},
      {"own destination, not full cone",
       {},
       other,
       "0014"
       "0000"
       "01"
       "01"
       "02"
       "0035"
       "01"
       "c0000235"
       "0000000000000000"
       "0002abcd",
       "0018"
       "0000"
       "02"
       "01"
       "02"
       "007b"
       "03"
       "20010db8000000000000000000000009"
       "0002abcd"},
      {"own destination", GlobalId{1, 2, 3, 4, 5, 6, 7, 8}, other,
       "0014"
       "0000"
       "01"
       "01"
       "02"
       "0035"
       "01"
       "c0000235"
       "0102030405060708"
       "0002abcd",
       "0018"
       "0000"
       "02"
       "01"
       "02"
       "007b"
       "03"
       "20010db8000000000000000000000009"
       "0002abcd"},
  };
  for (const auto& c : cases) {
    MuxUdpWriter writer(dns, c.global);
    EXPECT_EQ(HexEncode(*writer.Frame(data, c.to)), c.first) << c.name;
    EXPECT_EQ(HexEncode(*writer.Frame(data, c.to)), c.later) << c.name;
  }
}

TEST(MuxUdpTest, DropsDatagramsTooLongForAFrame) {
  MuxUdpWriter writer({IpAddr::MustParse("192.0.2.53"), "", 53});
  EXPECT_FALSE(writer.Frame(ByteVector(8000)));
  EXPECT_TRUE(writer.Frame(ByteVector(kMuxDatagramLimit)));
}

TEST(MuxUdpTest, ReadsTheNodesFramesUnderEverySplit) {
  const ByteVector stream =
      Hex("0004"
          "0000"
          "02"
          "01"
          "0002"
          "abcd"  // data
          "0004"
          "0000"
          "04"
          "00"  // keepalive
          "000c"
          "0000"
          "02"
          "01"
          "02"
          "0035"
          "01"
          "c0000235"
          "0001"
          "ef"  // data with its sender
          "0004"
          "0000"
          "04"
          "01"
          "0001"
          "00");  // keepalive with data
  const std::vector<MuxDatagram> want = {
      {Hex("abcd"), std::nullopt},
      {Hex("ef"), Destination{IpAddr::MustParse("192.0.2.53"), "", 53}},
  };
  for (const auto& split : Splits(stream)) {
    MuxUdpReader reader;
    std::vector<MuxDatagram> got;
    for (Bytes piece : split) ASSERT_OK(reader.Feed(piece, got));
    EXPECT_EQ(got, want);
  }
}

TEST(MuxUdpTest, EndsTheStreamOnAnotherStatus) {
  const struct {
    std::string_view stream, error;
  } cases[] = {
      {"0004000003000000", "vless: the node ended the multiplexed stream with status 3"},
      {"0004000001010000", "vless: the node ended the multiplexed stream with status 1"},
      {"0002000002", "vless: a multiplexed frame with 2 bytes of metadata"},
      {"000800000201020035090000", "vless: unknown address type 9"},
  };
  for (const auto& c : cases) {
    MuxUdpReader reader;
    std::vector<MuxDatagram> got;
    EXPECT_EQ(ErrorText(reader.Feed(Hex(c.stream), got)), c.error) << c.stream;
  }
}

TEST(PlainUdpTest, ReadsDatagramsBackUnderEverySplit) {
  const std::vector<ByteVector> datagrams = {Hex("abcd"), {}, Hex("010203")};
  ByteVector stream;
  for (const ByteVector& datagram : datagrams) Append(stream, PlainUdpFrame(datagram));
  EXPECT_EQ(HexEncode(stream),
            "0002abcd"
            "0000"
            "0003010203");
  for (const auto& split : Splits(stream)) {
    PlainUdpReader reader;
    std::vector<ByteVector> got;
    for (Bytes piece : split) reader.Feed(piece, got);
    EXPECT_EQ(got, datagrams);
  }
}

}  // namespace
}  // namespace brindlex::vless
