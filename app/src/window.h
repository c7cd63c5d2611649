#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/host/host.h"
#include "app/src/shell.h"
#include "base/thread.h"

namespace brindlex::app {

// The main window's fixed looks, in logical pixels.
inline constexpr double kWindowWidth = 400;
inline constexpr double kWindowMinWidth = 360;
inline constexpr double kWindowMinHeight = 520;
inline constexpr uint32_t kWindowBackground = 0x101129FF;  // RGBA

// The window's height: the monitor's logical height less 110, kept between 520 and 700; 700
// without a monitor.
double WindowHeight(const std::optional<host::Monitor>& monitor);

// The title bar's colour for the system, as 0x00BBGGRR, and that of the title on it: the other
// theme's, so that the title stays readable.
uint32_t CaptionColor(bool dark);
uint32_t CaptionTextColor(bool dark);

// Whether the web view may load `address`: only the pages' own origin, compared exactly, so with no
// user name, password or port of its own.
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

// What happens to the window, as the host reports it.
enum class WindowEvent { kResized, kCloseRequested, kDestroyed, kThemeDark, kThemeLight };

// Makes, shows and hides the main window labelled "main". Closing hides it; a hidden window is
// torn down five minutes later unless it came back meanwhile. Show, Focus and OnEvent run on the
// UI thread; the delayed tasks on threads of their own, which post back to it.
class MainWindow {
 public:
  static constexpr std::string_view kLabel = "main";

  // All must outlive this.
  MainWindow(Clock& clock, host::Desktop& desktop, Shell& shell, bridge::LogSink log)
      : clock_(clock), desktop_(desktop), shell_(shell), log_(std::move(log)) {}
  ~MainWindow();

  // Focuses the window, or makes it.
  void Show();
  // Shows, unminimises and focuses it, and tells the page it can be seen.
  void Focus(host::Window& window);
  // Returns whether the close may go ahead: never, the window hides instead.
  bool OnEvent(host::Window& window, WindowEvent event);

 private:
  void SetCaptionColors(host::Window& window, bool dark);
  // After `delay`, runs `task` on the UI thread if the generation is still `generation`.
  void Later(Duration delay, uint32_t generation, std::function<void()> task);

  Clock& clock_;
  host::Desktop& desktop_;
  Shell& shell_;
  const bridge::LogSink log_;
  WindowGeneration generation_;
  CancelContext alive_;
  TaskGroup later_;
};

}  // namespace brindlex::app
