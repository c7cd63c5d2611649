#include "desktop/service/internal/proto/lines.h"

#include "base/text.h"

namespace brindlex::proto {

json::Value ToJson(const Response& response) {
  if (response.error) {
    return json::Object{{"id", response.id}, {"error", json::Encode(*response.error)}};
  }
  return json::Object{{"id", response.id}, {"result", response.result}};
}

std::optional<Request> ParseRequest(std::string_view line) {
  Result<Request> request = json::Unmarshal<Request>(line);
  if (!request || request->method.empty()) return std::nullopt;
  if (!request->id.string() && !request->id.digits()) return std::nullopt;
  return *std::move(request);
}

Result<std::string_view> LineReader::ReadLine() {
  while (true) {
    RETURN_IF_ERROR(GatherLine());
    const std::string_view line = TrimSuffix(line_, "\r");
    if (!line.empty()) return line;
  }
}

Result<> LineReader::GatherLine() {
  line_.clear();
  while (true) {
    const size_t end = unread_.find('\n');
    const std::string_view piece = unread_.substr(0, end);
    if (line_.size() + piece.size() >= kMaxLine) return kErrLineTooLong;
    line_ += piece;
    if (end != std::string_view::npos) {
      unread_.remove_prefix(end + 1);
      return {};
    }

    unread_ = {};
    ASSIGN_OR_RETURN(const size_t size, source_(buffer_));
    unread_ = AsText(Bytes(buffer_).first(size));
  }
}

}  // namespace brindlex::proto
