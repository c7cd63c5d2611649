#include "os/processes.h"

#include <dirent.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/text.h"
#include "os/errors.h"
#include "os/files.h"
#include "os/linux/descriptor.h"

namespace brindlex::os {
namespace {

// Held through a descriptor of its own, so that the id cannot pass to another process meanwhile.
class LinuxProcess final : public Process {
 public:
  explicit LinuxProcess(Descriptor fd) : fd_(std::move(fd)) {}

  bool Gone(Duration timeout) override {
    pollfd ready{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    const auto millis = static_cast<int>(std::min<int64_t>(Millis(timeout), INT32_MAX));
    int count = 0;
    do {
      count = poll(&ready, 1, millis);
    } while (count < 0 && errno == EINTR);
    return count == 1 && (ready.revents & POLLIN) != 0;
  }

  Result<> Terminate() override {
    if (syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) != 0) return LastError();
    return {};
  }

 private:
  Descriptor fd_;
};

// Readlink of a link whose target may be long.
Result<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t size = readlink(path.c_str(), target.data(), target.size());
    if (size < 0) return PathError("readlink", path, LastError());
    if (static_cast<size_t>(size) < target.size()) {
      target.resize(static_cast<size_t>(size));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

Result<std::unique_ptr<Process>> OpenProcess(uint32_t id) {
  Descriptor fd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0)));
  if (!fd) return LastError().Wrap(fmt::format("open process {}", id));
  return std::make_unique<LinuxProcess>(std::move(fd));
}

Result<std::vector<ProcessEntry>> ListProcesses() {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return PathError("open", "/proc", LastError());
  std::vector<ProcessEntry> processes;
  errno = 0;
  while (const dirent* entry = readdir(proc.get())) {
    const std::optional<uint32_t> id = ParseInt<uint32_t>(entry->d_name);
    if (!id) continue;
    // A program that was replaced while it runs is shown with this mark.
    const Result<std::string> program = ReadLink(fmt::format("/proc/{}/exe", *id));
    processes.push_back(
        {.id = *id, .image = program ? BaseName(TrimSuffix(*program, " (deleted)")) : ""});
    errno = 0;
  }
  if (errno != 0) return PathError("read", "/proc", LastError());
  return processes;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

Result<std::string> ExecutablePath() { return ReadLink("/proc/self/exe"); }

std::vector<std::string> Arguments(int argc, char** argv) {
  return {argv + std::min(argc, 1), argv + argc};
}

bool SameImage(std::string_view a, std::string_view b) { return a == b; }

void ReturnFreeMemory() { malloc_trim(0); }

void KeepHeapsSmall() {
  // Left to itself, glibc raises its threshold for mapping a block to the largest mapped block
  // freed so far, and its threshold for trimming a heap to twice that: after nftables' batches of
  // 2 MiB, each heap keeps up to 4 MiB of what it frees. And it makes up to eight heaps a
  // processor, one for each thread that finds the others busy, whose free top malloc_trim leaves
  // in place. Fixed thresholds and a few heaps keep what is freed small enough to give back.
  constexpr int kThreshold = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kThreshold);
  mallopt(M_TRIM_THRESHOLD, kThreshold);
  mallopt(M_ARENA_MAX, 4);
}

}  // namespace brindlex::os
