#include "os/crash_report.h"

#include <csignal>
#include <cstdio>

#include "os/errors.h"
#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

HANDLE report_file = nullptr;

void WriteAll(HANDLE file, std::string_view text) {
  DWORD written = 0;
  if (file) WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void WriteBoth(std::string_view text) {
  WriteAll(report_file, text);
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), text);
}

// Runs on the faulting thread, whose heap may be broken: the text is made on the stack.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
  std::array<char, 160> text{};
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  const int size = std::snprintf(
      text.data(), text.size(), "\nbrindlex: fatal exception 0x%08lx at %p, thread %lu\n",
      record.ExceptionCode, record.ExceptionAddress, GetCurrentThreadId());
  if (size > 0) WriteBoth({text.data(), std::min<size_t>(size, text.size() - 1)});
  return EXCEPTION_CONTINUE_SEARCH;
}

// An abort is no exception on this run time, so it is heard as a signal.
void OnAbort(int /*signal*/) {
  WriteBoth("\nbrindlex: fatal signal 22 (SIGABRT)\n");
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

class WindowsCrashReport final : public CrashReport {
 public:
  explicit WindowsCrashReport(Handle file) : file_(std::move(file)) {
    report_file = file_.get();
    previous_filter_ = SetUnhandledExceptionFilter(OnUnhandledException);
    previous_abort_ = std::signal(SIGABRT, OnAbort);
  }

  ~WindowsCrashReport() override {
    SetUnhandledExceptionFilter(previous_filter_);
    std::signal(SIGABRT, previous_abort_);
    report_file = nullptr;
  }

 private:
  Handle file_;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter_ = nullptr;
  void (*previous_abort_)(int) = nullptr;
};

}  // namespace

Result<std::unique_ptr<CrashReport>> CrashReport::Open(const std::string& path, bool truncate) {
  // The folder admits only the system and administrators, which the file inherits.
  Handle file = AdoptHandle(CreateFileW(
      Wide(path).c_str(), FILE_APPEND_DATA | (truncate ? GENERIC_WRITE : 0), FILE_SHARE_READ,
      nullptr, truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return PathError("open", path, LastError());
  return std::make_unique<WindowsCrashReport>(std::move(file));
}

}  // namespace brindlex::os
