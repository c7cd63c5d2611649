#pragma once

#include <fmt/core.h>

#include <functional>
#include <string_view>
#include <utility>

namespace brindlex::device {

// Where a device's messages go. The callbacks are called from many threads at once and must not
// call the device. One that is left empty discards its messages without formatting them.
struct Logger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;

  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> format, Args&&... args) const {
    if (verbose) verbose(fmt::format(format, std::forward<Args>(args)...));
  }

  template <typename... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    if (error) error(fmt::format(format, std::forward<Args>(args)...));
  }
};

}  // namespace brindlex::device
