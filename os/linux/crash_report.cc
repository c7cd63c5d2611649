/*
 * Reports a fatal signal, with its number, name and backtrace, to a file and to standard error.
 * The handlers find the file through one global descriptor, which is set while a LinuxCrashReport
 * lives. An uncaught exception goes through OnTerminate, which writes its text and aborts; the
 * SIGABRT then brings the backtrace from the signal handler. The destructor puts the previous
 * handlers back before the file closes.
 */
#include "os/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "os/errors.h"
#include "os/linux/descriptor.h"
#include "os/uncaught_exception.h"

namespace brindlex::os {
namespace {

constexpr std::array kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Is -1 while no report is open; the signal handler then writes to standard error alone.
std::atomic<int> report_fd{-1};

void WriteAll(int fd, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, text, size);
    // Gives up on an error, as a dying process has nowhere to report it.
    if (written <= 0) return;
    text += written;
    size -= static_cast<size_t>(written);
  }
}

// Only what is safe in a signal handler: no allocation, no lock.
void WriteReport(int fd, int signal) {
  static constexpr std::string_view kHead = "\nbrindlex: fatal signal ";
  WriteAll(fd, kHead.data(), kHead.size());
  std::array<char, 12> digits{};
  size_t at = digits.size();
  // Fills the digits from the right: 11 puts '1' in the last place and '1' before it. The test on
  // `at` lets a 0 still print one digit.
  for (int rest = signal; at > 0 && (rest > 0 || at == digits.size()); rest /= 10) {
    digits[--at] = static_cast<char>('0' + rest % 10);
  }
  WriteAll(fd, digits.data() + at, digits.size() - at);
  // Gives "SEGV" for SIGSEGV, hence the "SIG" written before it, and null for a number it does not
  // know.
  const char* name = sigabbrev_np(signal);
  if (name) {
    WriteAll(fd, " (SIG", 5);
    WriteAll(fd, name, strlen(name));
    WriteAll(fd, ")", 1);
  }
  WriteAll(fd, "\n", 1);

  std::array<void*, 64> frames{};
  const int count = backtrace(frames.data(), frames.size());
  backtrace_symbols_fd(frames.data(), count, fd);
}

// A panic's message, or an uncaught exception's, before the abort that follows it is reported.
void EchoToFile(std::string_view text) {
  const int fd = report_fd.load();
  if (fd >= 0) WriteAll(fd, text.data(), text.size());
}

void OnTerminate() {
  const std::string text = "\nbrindlex: " + UncaughtException() + "\n";
  EchoToFile(text);
  WriteAll(STDERR_FILENO, text.data(), text.size());
  std::abort();
}

void OnFatalSignal(int signal) {
  const int fd = report_fd.load();
  if (fd >= 0) WriteReport(fd, signal);
  WriteReport(STDERR_FILENO, signal);
  // The handler was reset on entry, so this ends the process as the signal would have.
  raise(signal);
}

class LinuxCrashReport final : public CrashReport {
 public:
  explicit LinuxCrashReport(Descriptor fd) : fd_(std::move(fd)) {
    // The first backtrace loads what it needs, which a signal handler must not do.
    std::array<void*, 1> frame{};
    backtrace(frame.data(), frame.size());

    // Set before the handlers are installed, so that the first signal already finds the file.
    report_fd = fd_.get();
    SetPanicEcho(EchoToFile);
    previous_terminate_ = std::set_terminate(OnTerminate);
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    // SA_RESETHAND restores the default action on entry, and SA_NODEFER leaves the signal
    // unblocked, so the raise in the handler takes effect at once.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kFatalSignals.size(); ++i) {
      sigaction(kFatalSignals[i], &action, &previous_[i]);
    }
  }

  ~LinuxCrashReport() override {
    for (size_t i = 0; i < kFatalSignals.size(); ++i) {
      sigaction(kFatalSignals[i], &previous_[i], nullptr);
    }
    std::set_terminate(previous_terminate_);
    SetPanicEcho(nullptr);
    report_fd = -1;
  }

 private:
  Descriptor fd_;
  std::terminate_handler previous_terminate_ = nullptr;
  std::array<struct sigaction, kFatalSignals.size()> previous_{};
};

}  // namespace

Result<std::unique_ptr<CrashReport>> CrashReport::Open(const std::string& path, bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  Descriptor fd(open(path.c_str(), flags, 0600));
  if (!fd) return PathError("open", path, LastError());
  return std::make_unique<LinuxCrashReport>(std::move(fd));
}

}  // namespace brindlex::os
