#include "app/src/window.h"

#include <algorithm>

#include "base/http/url.h"

namespace brindlex::app {

double WindowHeight(const std::optional<Monitor>& monitor) {
  if (!monitor || monitor->scale <= 0) return 700;
  return std::max(std::min(monitor->height / monitor->scale - 110, 700.0), kWindowMinHeight);
}

uint32_t CaptionColor(bool dark) { return dark ? 0x00291110 : 0x00FDF6F7; }

bool AllowNavigation(std::string_view address, std::string_view scheme, std::string_view host) {
  const Result<http::Url> url = http::ParseUrl(address);
  return url && url->scheme == scheme && url->host == host;
}

}  // namespace brindlex::app
