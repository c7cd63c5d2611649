/*
 * Splits the bytes read from a connection into lines and builds outgoing request lines.
 * ReadFrameLine alternates between TakeFrameLine and a read that appends to the FrameReader, whose
 * buffer carries unfinished or surplus bytes from call to call. Requests are measured first, then
 * written into one allocation and handed over as a WipedLine.
 */
#include "app/bridge/src/frame.h"

#include <algorithm>

#include "app/bridge/src/value.h"
#include "base/crypto/secret.h"
#include "os/errors.h"

namespace brindlex::bridge {
namespace {

// Zeros the whole allocation of `bytes`, not only its current size.
void WipeString(std::string& bytes) {
  // Bytes beyond size() may not be written, so the size grows to the capacity first, which
  // allocates nothing.
  bytes.resize(bytes.capacity());
  crypto::Wipe({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
  bytes.clear();
}

}  // namespace

WipedLine& WipedLine::operator=(WipedLine&& other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
    // Moving a short string can leave its characters behind in the source.
    other.Wipe();
  }
  return *this;
}

void WipedLine::Wipe() { WipeString(bytes_); }

Result<std::optional<std::string>> TakeFrameLine(FrameReader& reader) {
  std::string& buffer = reader.buffer;
  const size_t feed = buffer.find('\n', reader.searched);
  if (feed == std::string::npos) {
    // The next search starts here, so a long line that comes in small pieces is not scanned again
    // from its start.
    reader.searched = buffer.size();
    if (buffer.size() >= kMaxLine) return kErrLineTooLong;
    return std::nullopt;
  }
  if (feed + 1 > kMaxLine) return kErrLineTooLong;
  // The rest moves out, so the old buffer becomes the line without a copy of it.
  std::string rest(buffer, feed + 1);
  rest.reserve(std::max<size_t>(rest.size(), 8192));
  // From "ab\r\ncd", `feed` is 3: "ab\r" loses its carriage return and "cd" is the rest.
  buffer.resize(feed);
  if (!buffer.empty() && buffer.back() == '\r') buffer.pop_back();
  std::string line = std::move(buffer);
  buffer = std::move(rest);
  reader.searched = 0;
  return line;
}

Result<std::optional<std::string>> ReadFrameLine(os::Connection& connection, FrameReader& reader,
                                                 const Context& ctx) {
  while (true) {
    ASSIGN_OR_RETURN(std::optional<std::string> line, TakeFrameLine(reader));
    if (line) return line;

    std::string& buffer = reader.buffer;
    const size_t held = buffer.size();
    if (buffer.capacity() - held < 64) buffer.reserve(held + std::max<size_t>(held, 64));
    // The spare capacity becomes writable; the resize after the read cuts it back to the bytes
    // held plus those received.
    buffer.resize(buffer.capacity());
    const Result<size_t> read = connection.Read(
        ctx, {reinterpret_cast<uint8_t*>(buffer.data()) + held, buffer.size() - held});
    buffer.resize(held + (read ? *read : 0));
    if (read.Is(os::kErrEndOfStream) || (read && *read == 0)) return std::nullopt;
    if (!read) return read.error();
  }
}

Result<WipedLine> WriteRequestLine(uint64_t id, std::string_view method,
                                   const json::Value& params) {
  const json::Value ordered = Ordered(params);
  const std::string number = std::to_string(id);
  // For id 7, "state.get" and {} this gives 27 + 1 + 11 + 2 + 1 = 42, the last 1 being the line
  // feed.
  const size_t size = std::string_view(R"({"id":,"method":,"params":})").size() + number.size() +
                      StringSize(method) + CompactSize(ordered) + 1;
  // Sized before the first byte is written, so that no copy of a password is left behind by a
  // growing buffer.
  std::string line;
  line.reserve(std::max<size_t>(size, 8192));
  if (size > kMaxLine) {
    WipeString(line);
    return kErrRequestTooLong;
  }
  line += R"({"id":)";
  line += number;
  line += R"(,"method":)";
  AppendString(line, method);
  line += R"(,"params":)";
  AppendCompact(line, ordered);
  line += "}\n";
  return WipedLine(std::move(line));
}

}  // namespace brindlex::bridge
