#include "os/console_signals.h"

#include <atomic>

#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

std::atomic<const CancelContext*> watched = nullptr;

// Runs on a thread that the system makes for it. When the console closes, or the user logs off
// or the machine shuts down, the system ends the process as soon as the handler returns; so the
// handler does not return, and the process has until the system's grace runs out to release
// what it holds (its firewall rules above all) and leave by itself.
BOOL WINAPI OnConsoleSignal(DWORD signal) {
  const CancelContext* ctx = watched.load();
  if (!ctx) return FALSE;
  ctx->Cancel();
  if (signal == CTRL_CLOSE_EVENT || signal == CTRL_LOGOFF_EVENT || signal == CTRL_SHUTDOWN_EVENT) {
    Sleep(INFINITE);
  }
  return TRUE;
}

class WindowsConsoleSignals final : public ConsoleSignals {
 public:
  explicit WindowsConsoleSignals(const CancelContext& ctx) {
    watched = &ctx;
    SetConsoleCtrlHandler(OnConsoleSignal, TRUE);
  }

  ~WindowsConsoleSignals() override {
    SetConsoleCtrlHandler(OnConsoleSignal, FALSE);
    watched = nullptr;
  }
};

}  // namespace

std::unique_ptr<ConsoleSignals> ConsoleSignals::Watch(const CancelContext& ctx) {
  return std::make_unique<WindowsConsoleSignals>(ctx);
}

}  // namespace brindlex::os
