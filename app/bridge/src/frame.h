#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "os/pipe.h"

namespace brindlex::bridge {

// The longest line either side accepts, its line feed included.
inline constexpr size_t kMaxLine = 1 << 20;

inline const Error kErrLineTooLong{"line is longer than 1 MB"};
inline const Error kErrRequestTooLong{"request is too long"};

// Bytes that may hold a password: overwritten with zeros, spare capacity included, whenever they
// are released or replaced.
class WipedLine {
 public:
  WipedLine() = default;
  explicit WipedLine(std::string bytes) : bytes_(std::move(bytes)) {}
  WipedLine(WipedLine&& other) noexcept : bytes_(std::move(other.bytes_)) { other.Wipe(); }
  WipedLine& operator=(WipedLine&& other) noexcept;
  WipedLine(const WipedLine&) = delete;
  WipedLine& operator=(const WipedLine&) = delete;
  ~WipedLine() { Wipe(); }

  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

  // Zeros every byte the buffer owns and leaves it empty.
  void Wipe();

 private:
  std::string bytes_;
};

// The reading side of the pipe: what has been read and not yet handed out as a line.
struct FrameReader {
  std::string buffer;
  size_t searched = 0;  // bytes of `buffer` known to hold no line feed

  explicit FrameReader(size_t capacity = 8192) { buffer.reserve(capacity); }
};

// The next line, without its line feed and one carriage return before it; none at the end of the
// stream, where a partial line is abandoned. Fails with the connection's error or kErrLineTooLong.
// Bytes after the line stay in `reader` for the next call.
Result<std::optional<std::string>> ReadFrameLine(os::Connection& connection, FrameReader& reader,
                                                 const Context& ctx);

// Cuts the next whole line out of what `reader` already holds, without reading; none if there is
// no line feed yet. The part of ReadFrameLine that does no I/O.
Result<std::optional<std::string>> TakeFrameLine(FrameReader& reader);

// {"id":7,"method":"state.get","params":{}} and a line feed, with params' members in name order.
// Fails with kErrRequestTooLong when the line would exceed kMaxLine.
Result<WipedLine> WriteRequestLine(uint64_t id, std::string_view method, const json::Value& params);

}  // namespace brindlex::bridge
