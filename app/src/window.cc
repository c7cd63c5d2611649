#include "app/src/window.h"

#include <algorithm>

#include "base/clock.h"
#include "base/http/url.h"

namespace brindlex::app {

double WindowHeight(const std::optional<host::Monitor>& monitor) {
  if (!monitor || monitor->scale <= 0) return 700;
  return std::max(std::min(monitor->height / monitor->scale - 110, 700.0), kWindowMinHeight);
}

uint32_t CaptionColor(bool dark) { return dark ? 0x00291110 : 0x00FDF6F7; }
uint32_t CaptionTextColor(bool dark) { return CaptionColor(!dark); }

bool AllowNavigation(std::string_view address, std::string_view scheme, std::string_view host) {
  const Result<http::Url> url = http::ParseUrl(address);
  return url && url->scheme == scheme && url->host == host && !url->has_credentials && !url->port;
}

MainWindow::~MainWindow() {
  alive_.Cancel();
  later_.Wait();
}

void MainWindow::Show() {
  if (const std::shared_ptr<host::Window> window = desktop_.FindWindow(std::string(kLabel))) {
    Focus(*window);
    return;
  }
  const auto failed = [this](const Error& error) {
    log_(Level::kError, "Brindlex::window", "the window could not be created: " + error.text());
  };
  const Result<std::optional<host::Monitor>> monitor = desktop_.PrimaryMonitor();
  if (!monitor) return failed(monitor.error());
  const Result<std::shared_ptr<host::Window>> made = desktop_.CreateWindow({
      .label = std::string(kLabel),
      .title = "Brindlex",
      .entry = "index.html",
      .width = kWindowWidth,
      .height = WindowHeight(*monitor),
      .min_width = kWindowMinWidth,
      .min_height = kWindowMinHeight,
      .background = kWindowBackground,
  });
  if (!made) return failed(made.error());
  const std::shared_ptr<host::Window> window = *made;
  const Result<host::Theme> theme = window->GetTheme();
  SetCaptionColors(*window, !theme || *theme == host::Theme::kDark);
  // A page that never says it is ready is shown anyway.
  Later(3s, generation_.Read(), [this, window] { Focus(*window); });
}

void MainWindow::Focus(host::Window& window) {
  generation_.Advance();
  window.Show().IgnoreError();
  window.Unminimize().IgnoreError();
  window.Focus().IgnoreError();
  shell_.SetWindowReady(true);
}

bool MainWindow::OnEvent(host::Window& window, WindowEvent event) {
  switch (event) {
    case WindowEvent::kResized: {
      const Result<bool> visible = window.IsVisible();
      if (visible && !*visible) {
        shell_.SetWindowReady(false);
      } else {
        const Result<bool> minimized = window.IsMinimized();
        shell_.SetWindowReady(!(minimized && *minimized));
      }
      return true;
    }
    case WindowEvent::kCloseRequested: {
      const uint32_t generation = generation_.Advance();
      window.Hide().IgnoreError();
      shell_.SetWindowReady(false);
      Later(300s, generation, [this] {
        if (const auto found = desktop_.FindWindow(std::string(kLabel))) {
          found->Destroy().IgnoreError();
        }
      });
      return false;
    }
    case WindowEvent::kDestroyed:
      shell_.SetWindowReady(false);
      shell_.DropChannel();
      return true;
    case WindowEvent::kThemeDark:
    case WindowEvent::kThemeLight:
      SetCaptionColors(window, event == WindowEvent::kThemeDark);
      return true;
  }
  return true;
}

void MainWindow::SetCaptionColors(host::Window& window, bool dark) {
  window.SetCaptionColor(CaptionColor(dark)).IgnoreError();
  window.SetCaptionTextColor(CaptionTextColor(dark)).IgnoreError();
}

void MainWindow::Later(Duration delay, uint32_t generation, std::function<void()> task) {
  later_.Go("app.later", [this, delay, generation, task = std::move(task)] {
    if (!clock_.Sleep(alive_, delay)) return;
    // Compared again on the UI thread, where the window's own events run.
    desktop_.Post([this, generation, task] {
      if (generation_.Read() == generation) task();
    });
  });
}

}  // namespace brindlex::app
