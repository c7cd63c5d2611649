#include "desktop/service/internal/backend/path.h"

#include "base/codec.h"
#include "base/text.h"

namespace brindlex::backend {

Result<std::string> PathSegment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return Errorf("backend: {} is not a device id", Quote(id));
  }
  return PathEscape(id);
}

std::string LogPath(std::string_view path) {
  std::vector<std::string_view> segments = Split(path, "/");
  for (size_t i = 1; i < segments.size(); ++i) {
    if (segments[i - 1] == "users" || segments[i - 1] == "devices") segments[i] = "{id}";
  }
  return Join(segments, "/");
}

}  // namespace brindlex::backend
