#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex::host {

// Where the main window was, kept between runs in this file of the program's roaming folder: its
// size and position, in the system's units, and whether it was maximised; nothing else.
inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowState {
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::optional<int32_t> x;
  std::optional<int32_t> y;
  bool maximized = false;

  bool operator==(const WindowState&) const = default;
};

// The state that the file in `folder`, a UTF-8 path, holds. A member that the file lacks, or
// holds as anything but a 32-bit integer, is none; a missing or unreadable file gives none at all.
WindowState ReadWindowState(const std::string& folder);

// Replaces the file, making `folder` when it is missing. A failure is dropped: the next window then
// opens where a new one would.
void WriteWindowState(const std::string& folder, const WindowState& state);

}  // namespace brindlex::host
