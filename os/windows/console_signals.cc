#include "os/console_signals.h"

#include <atomic>

#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

std::atomic<const CancelContext*> watched = nullptr;

// Runs on a thread that the system makes for it.
BOOL WINAPI OnConsoleSignal(DWORD /*signal*/) {
  const CancelContext* ctx = watched.load();
  if (!ctx) return FALSE;
  ctx->Cancel();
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
