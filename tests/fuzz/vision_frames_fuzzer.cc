// A Vision stream from the node: read whole and cut at the first byte's position, the two reads
// agree, and whatever a writer frames reads back as it was.

#include "proxy/vless/vision.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindlex;
  using namespace brindlex::vless;

  const Bytes input(bytes, size);
  const UserId id = {0x27, 0x84, 0x87, 0x39, 0x7e, 0x62, 0x41, 0x38,
                     0x9f, 0xd3, 0x09, 0x8a, 0x63, 0x96, 0x4b, 0x6b};
  // Streams that begin with the id reach the frames, not only the unpadded path.
  ByteVector stream(id.begin(), id.end());
  Append(stream, input);

  auto read = [&](std::initializer_list<Bytes> pieces, ByteVector& out) {
    InnerTls tls;
    VisionReader reader(id, tls);
    for (Bytes piece : pieces) {
      if (!reader.Feed(piece, out)) return false;
    }
    return reader.Finish(out).has_value();
  };
  ByteVector whole;
  ByteVector cut;
  const size_t at = size == 0 ? 0 : bytes[0] % (stream.size() + 1);
  const bool whole_ok = read({stream}, whole);
  const bool cut_ok = read({Bytes(stream).first(at), Bytes(stream).subspan(at)}, cut);
  CHECK(whole_ok == cut_ok);
  if (whole_ok) CHECK(whole == cut);

  InnerTls tls;
  VisionWriter writer(id, tls);
  const Bytes buffers[] = {input};
  const auto framed = writer.Write(buffers);
  ByteVector back;
  CHECK(read({framed.stream}, back));
  CHECK(back == ToVector(input));
  return 0;
}
