#include "os/processes.h"

#include <malloc.h>

#include "os/errors.h"
#include "os/windows/win32.h"

// Need windows.h before them.
#include <shellapi.h>
#include <tlhelp32.h>

namespace brindlex::os {
namespace {

class WindowsProcess final : public Process {
 public:
  explicit WindowsProcess(Handle process) : process_(std::move(process)) {}

  bool Gone(Duration timeout) override {
    const int64_t millis = std::clamp<int64_t>(Millis(timeout), 0, INFINITE - 1);
    return WaitForSingleObject(process_.get(), static_cast<DWORD>(millis)) == WAIT_OBJECT_0;
  }

  Result<> Terminate() override {
    if (!TerminateProcess(process_.get(), 1)) return LastError();
    return {};
  }

 private:
  Handle process_;
};

}  // namespace

Result<std::unique_ptr<Process>> OpenProcess(uint32_t id) {
  Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id));
  if (!process) return LastError().Wrap(fmt::format("open process {}", id));
  return std::make_unique<WindowsProcess>(std::move(process));
}

Result<std::vector<ProcessEntry>> ListProcesses() {
  const Handle snapshot = AdoptHandle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return LastError().Wrap("list the processes");
  std::vector<ProcessEntry> processes;
  PROCESSENTRY32W entry{.dwSize = sizeof entry};
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    processes.push_back({.id = entry.th32ProcessID, .image = Narrow(entry.szExeFile)});
  }
  if (GetLastError() != ERROR_NO_MORE_FILES) return LastError().Wrap("list the processes");
  return processes;
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return LastError().Wrap("find the program's path");
    if (size < path.size()) {
      path.resize(size);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

// The narrow words that the run time made are in the system's code page, so they are read again.
std::vector<std::string> Arguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  const LocalMemory words(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> arguments;
  const auto* list = static_cast<wchar_t**>(words.get());
  for (int i = 1; list && i < count; ++i) arguments.push_back(Narrow(list[i]));
  return arguments;
}

bool SameImage(std::string_view a, std::string_view b) {
  const std::wstring wide_a = Wide(a);
  const std::wstring wide_b = Wide(b);
  return CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                              static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

void ReturnFreeMemory() { _heapmin(); }

// One heap serves every thread, and it decommits large free blocks by itself.
void KeepHeapsSmall() {}

}  // namespace brindlex::os
