/*
 * Gives tests in-memory versions of the host's page channel, window, desktop and tray, which note
 * what they are told to do and touch no screen. The window and the tray write their operations as
 * lines of text in `calls`, so one comparison of vectors checks both what was done and in what
 * order. The desktop queues posted tasks until the test calls RunPosted, which makes the test's
 * own thread the UI thread. Public Result members let a test choose, before the call, what some
 * methods return.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/host/host.h"
#include "base/channel.h"

namespace brindlex::app {

// Keeps every message it is given. Safe on any thread.
class RecordingChannel final : public host::PageChannel {
 public:
  void Send(std::string message) override {
    const std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  // The messages so far, which are then forgotten.
  std::vector<std::string> Take() {
    const std::lock_guard lock(mutex_);
    // The swap happens under the lock, so a message sent meanwhile lands either in this batch or
    // in the next, never in both.
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Records what is done to it, one line each. UI thread only.
class FakeWindow final : public host::Window {
 public:
  Result<> Show() override { return Note("show"); }
  Result<> Unminimize() override { return Note("unminimize"); }
  Result<> Focus() override { return Note("focus"); }
  Result<> Hide() override { return Note("hide"); }
  Result<> Destroy() override {
    // FakeDesktop::FindWindow reads this flag and stops returning the window, while the object and
    // its `calls` stay readable for whoever still holds it.
    destroyed = true;
    return Note("destroy");
  }
  Result<bool> IsVisible() override { return visible; }
  Result<bool> IsMinimized() override { return minimized; }
  Result<host::Theme> GetTheme() override { return theme; }
  Result<> SetCaptionColor(uint32_t color) override {
    // The color is written in decimal: 0xFF gives "caption 255".
    return Note("caption " + std::to_string(color));
  }
  Result<> SetCaptionTextColor(uint32_t color) override {
    return Note("title " + std::to_string(color));
  }

  std::vector<std::string> calls;
  // Show and Hide leave this as it is, so a test that needs a hidden window sets it itself. An
  // error can be assigned as well as a value.
  Result<bool> visible = true;
  Result<bool> minimized = false;
  Result<host::Theme> theme = host::Theme::kDark;
  bool destroyed = false;

 private:
  Result<> Note(std::string call) {
    calls.push_back(std::move(call));
    return {};
  }
};

// A desktop whose UI thread is the test: posted tasks wait until RunPosted. Safe on any thread.
class FakeDesktop final : public host::Desktop {
 public:
  void Post(std::function<void()> task) override { posted_.TrySend(std::move(task)); }
  void Exit(int code) override { exit_code = code; }
  Result<> OpenUrl(const std::string& url) override {
    const std::lock_guard lock(mutex_);
    // The attempt is recorded even when `open_result` is an error.
    opened.push_back(url);
    return open_result;
  }
  Result<> RevealFile(const std::string& path) override {
    const std::lock_guard lock(mutex_);
    revealed.push_back(path);
    return {};
  }

  Result<> StartProgram(const std::string& path,
                        const std::vector<std::string>& arguments) override {
    const std::lock_guard lock(mutex_);
    std::string line = path;
    // Arguments are joined without quotes: path "a" with {"-x", "b c"} gives "a -x b c", the same
    // line as three separate arguments would.
    for (const std::string& argument : arguments) line += " " + argument;
    started.push_back(line);
    return start_result;
  }

  Result<std::optional<host::Monitor>> PrimaryMonitor() override { return monitor; }
  std::shared_ptr<host::Window> FindWindow(const std::string& label) override {
    // Null before the first CreateWindow, after Destroy, and for a label other than "main".
    return window && !window->destroyed && label == "main" ? window : nullptr;
  }
  Result<std::shared_ptr<host::Window>> CreateWindow(const host::WindowOptions& options) override {
    created.push_back(options);
    // A second call replaces the window that FindWindow returns. The caller shares ownership with
    // `window`, through which the test reads the calls.
    window = std::make_shared<FakeWindow>();
    return std::shared_ptr<host::Window>(window);
  }

  // Runs what was posted so far, and what that posts in turn.
  void RunPosted() {
    while (std::optional<std::function<void()>> task = posted_.TryReceive()) (*task)();
  }

  std::mutex mutex_;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
  std::vector<std::string> started;
  Result<> start_result;
  Result<> open_result;
  // Empty until Exit is called, so exit code 0 can be told from no exit.
  std::optional<int> exit_code;
  // By default the query succeeds and finds no monitor, which is not the same as an error.
  Result<std::optional<host::Monitor>> monitor = std::optional<host::Monitor>();
  std::vector<host::WindowOptions> created;
  std::shared_ptr<FakeWindow> window;

 private:
  // RunPosted drains this until nothing is left, so a task that keeps posting itself would never
  // let it return.
  Channel<std::function<void()>> posted_{10000};
};

// Records the tray's operations, one line each. UI thread only.
class FakeTray final : public host::Tray {
 public:
  Result<> SetStatusText(const std::string& text) override { return Note("status " + text); }
  Result<> RemoveItem(const std::string& id) override { return Note("remove " + id); }
  Result<> InsertItem(size_t position, const std::string& id, bool enabled) override {
    // Only a disabled item gets a suffix: "insert 1 connect disabled" against "insert 1 connect".
    return Note("insert " + std::to_string(position) + " " + id + (enabled ? "" : " disabled"));
  }
  Result<> SetQuitText(const std::string& text) override { return Note("quit " + text); }
  Result<> SetImage(host::TrayImage image) override {
    // The number is the enumerator's value, so reordering TrayImage changes the lines that tests
    // expect.
    return Note("image " + std::to_string(static_cast<int>(image)));
  }
  Result<> SetTooltip(const std::string& text) override { return Note("tooltip " + text); }
  Result<> SetVisible(bool visible) override { return Note(visible ? "visible" : "hidden"); }

  std::vector<std::string> calls;

 private:
  Result<> Note(std::string call) {
    calls.push_back(std::move(call));
    return {};
  }
};

}  // namespace brindlex::app
