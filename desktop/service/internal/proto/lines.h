#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json.h"
#include "desktop/service/internal/proto/proto.h"

// The framing of the pipe: one JSON object on each line.
namespace brindlex::proto {

// The longest line in either direction, its line end included.
inline constexpr size_t kMaxLine = 1024 * 1024;
inline const brindlex::Error kErrLineTooLong{"line longer than 1 MB"};

// A call from a client.
struct Request {
  json::Value id;
  std::string method;
  json::Value params;

  void Describe(json::Fields& field) {
    field("id", id);
    field("method", method);
    field("params", params, json::kOmitEmpty);
  }
};

// The answer to a request: written with its error if it has one, and with its result otherwise.
struct Response {
  json::Value id;
  json::Value result;
  std::optional<Error> error;

  friend json::Value ToJson(const Response& response);
};

// News that no client asked for.
struct Event {
  std::string event;
  json::Value data;

  void Describe(json::Fields& field) {
    field("event", event);
    field("data", data);
  }
};

// Nothing unless the line is a request with a method, and a string or number for an id.
std::optional<Request> ParseRequest(std::string_view line);

// The record as one line, with its line feed.
template <typename Record>
Result<std::string> Encode(const Record& record) {
  std::string line = json::Marshal(record) + '\n';
  if (line.size() > kMaxLine) return kErrLineTooLong;
  return line;
}

// Cuts a stream into lines. One thread at a time.
class LineReader {
 public:
  // Fills the front of its argument with at least one byte, or fails.
  using Source = std::function<Result<size_t>(MutableBytes)>;

  explicit LineReader(Source source) : source_(std::move(source)) {}

  // The next line that is not empty, without its line end, valid until the next call. A failure of
  // the source is passed on, and an unfinished line is lost with it.
  Result<std::string_view> ReadLine();

 private:
  static constexpr size_t kBufferSize = 64 * 1024;

  Result<> GatherLine();

  const Source source_;
  ByteVector buffer_ = ByteVector(kBufferSize);
  std::string_view unread_;  // within buffer_
  std::string line_;
};

}  // namespace brindlex::proto
