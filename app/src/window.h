#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brindlex::app {

// The main window's fixed looks, in logical pixels.
inline constexpr double kWindowWidth = 400;
inline constexpr double kWindowMinWidth = 360;
inline constexpr double kWindowMinHeight = 520;
inline constexpr uint32_t kWindowBackground = 0x101129FF;  // RGBA

// The primary monitor: its whole height in physical pixels and its scale (DPI / 96).
struct Monitor {
  double height = 0;
  double scale = 1;
};

// The window's height: the monitor's logical height less 110, kept between 520 and 700; 700
// without a monitor.
double WindowHeight(const std::optional<Monitor>& monitor);

// The title bar's colour for the system, as 0x00BBGGRR.
uint32_t CaptionColor(bool dark);

// Whether the web view may load `address`: only the pages' own origin, compared exactly.
bool AllowNavigation(std::string_view address, std::string_view scheme, std::string_view host);

// Moves on with every focus and close, so that a delayed window task can tell whether anything
// happened to the window since it was scheduled. Safe on any thread.
class WindowGeneration {
 public:
  uint32_t Read() const { return value_.load(); }
  uint32_t Advance() { return value_.fetch_add(1) + 1; }

 private:
  std::atomic<uint32_t> value_ = 0;
};

}  // namespace brindlex::app
