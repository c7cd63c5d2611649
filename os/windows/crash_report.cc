#include "os/crash_report.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "os/errors.h"
#include "os/uncaught_exception.h"
#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

// Enough to see from where a fault came, short enough to walk on a broken stack.
constexpr int kMaxFrames = 32;

HANDLE report_file = nullptr;

void WriteAll(HANDLE file, std::string_view text) {
  DWORD written = 0;
  if (file) WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void WriteBoth(std::string_view text) {
  WriteAll(report_file, text);
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), text);
}

// Writes a line made on the stack, whose heap may be broken.
template <typename... Args>
void WriteLine(const char* format, Args... args) {
  std::array<char, MAX_PATH * 3 + 64> text{};
  const int size = std::snprintf(text.data(), text.size(), format, args...);
  if (size > 0) WriteBoth({text.data(), std::min<size_t>(size, text.size() - 1)});
}

// One line per code address: the file name of its module and the offset in it, which a map file
// or a debugger turns into a function, or the bare address outside every module.
void WriteFrame(DWORD64 address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module)) {
    return WriteLine("  at 0x%llx\n", static_cast<unsigned long long>(address));
  }
  std::array<wchar_t, MAX_PATH> path{};
  const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  const wchar_t* name = path.data();
  for (DWORD i = 0; i < length && i < path.size(); ++i) {
    if (path[i] == L'\\' || path[i] == L'/') name = &path[i + 1];
  }
  std::array<char, MAX_PATH * 3> narrow{};
  if (WideCharToMultiByte(CP_UTF8, 0, name, -1, narrow.data(), static_cast<int>(narrow.size()),
                          nullptr, nullptr) == 0) {
    narrow[0] = '?';
  }
  WriteLine("  at %s+0x%llx\n", narrow.data(),
            static_cast<unsigned long long>(address - reinterpret_cast<DWORD64>(module)));
}

// The frame of `context` and those of the return addresses above it, by the unwind tables that
// every x64 function but a leaf carries.
void WriteStack(CONTEXT context) {
  for (int frame = 0; frame < kMaxFrames && context.Rip != 0; ++frame) {
    WriteFrame(context.Rip);
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
    if (function == nullptr) {
      // A leaf, whose return address is the top of its stack.
      if (context.Rsp == 0) return;
      context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
      context.Rsp += sizeof(DWORD64);
      continue;
    }
    void* handler_data = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context, &handler_data,
                     &establisher, nullptr);
  }
}

// Runs on the faulting thread.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  WriteLine("\nbrindlex: fatal exception 0x%08lx at %p, thread %lu\n", record.ExceptionCode,
            record.ExceptionAddress, GetCurrentThreadId());
  WriteStack(*exception->ContextRecord);
  return EXCEPTION_CONTINUE_SEARCH;
}

// An abort is no exception on this run time, so it is heard as a signal.
void OnAbort(int /*signal*/) {
  WriteBoth("\nbrindlex: fatal signal 22 (SIGABRT)\n");
  CONTEXT context{};
  RtlCaptureContext(&context);
  WriteStack(context);
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

// A panic's message, or an uncaught exception's, before the abort that follows it is reported.
void EchoToFile(std::string_view text) { WriteAll(report_file, text); }

void OnTerminate() {
  WriteBoth("\nbrindlex: " + UncaughtException() + "\n");
  std::abort();
}

class WindowsCrashReport final : public CrashReport {
 public:
  explicit WindowsCrashReport(Handle file) : file_(std::move(file)) {
    report_file = file_.get();
    SetPanicEcho(EchoToFile);
    previous_terminate_ = std::set_terminate(OnTerminate);
    previous_filter_ = SetUnhandledExceptionFilter(OnUnhandledException);
    previous_abort_ = std::signal(SIGABRT, OnAbort);
  }

  ~WindowsCrashReport() override {
    SetUnhandledExceptionFilter(previous_filter_);
    std::signal(SIGABRT, previous_abort_);
    std::set_terminate(previous_terminate_);
    SetPanicEcho(nullptr);
    report_file = nullptr;
  }

 private:
  Handle file_;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter_ = nullptr;
  void (*previous_abort_)(int) = nullptr;
  std::terminate_handler previous_terminate_ = nullptr;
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
