#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace brindlex::host {

// The channel a page subscribed: carries one JSON message at a time to it. Safe on any thread.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual void Send(std::string message) = 0;
};

// The tray icon's four looks.
enum class TrayImage { kIdle, kBusy, kConnected, kBlocked };

// The notification icon with its menu: a status line, the action items after it, then "open" and
// "quit". Every call is made on the UI thread; a failure leaves the icon as it was.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<> SetStatusText(const std::string& text) = 0;
  // Takes the action item out of the menu, if it is there.
  virtual Result<> RemoveItem(const std::string& id) = 0;
  // Puts the action item at `position`, counted from the status line's 0.
  virtual Result<> InsertItem(size_t position, const std::string& id, bool enabled) = 0;
  virtual Result<> SetQuitText(const std::string& text) = 0;
  virtual Result<> SetImage(TrayImage image) = 0;
  virtual Result<> SetTooltip(const std::string& text) = 0;
  virtual Result<> SetVisible(bool visible) = 0;
};

// What the program asks of the desktop. Safe on any thread unless said otherwise.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Runs `task` on the UI thread, later. Dropped when the loop has ended.
  virtual void Post(std::function<void()> task) = 0;
  // Ends the event loop, and then the process, with `code`.
  virtual void Exit(int code) = 0;
  // In the user's browser.
  virtual Result<> OpenUrl(const std::string& url) = 0;
  // Opens the file explorer with the file selected.
  virtual Result<> RevealFile(const std::string& path) = 0;
  // Starts a program as the user, without waiting for it.
  virtual Result<> StartProgram(const std::string& path,
                                const std::vector<std::string>& arguments) = 0;
};

}  // namespace brindlex::host
