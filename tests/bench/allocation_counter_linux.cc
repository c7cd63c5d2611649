// Preloaded into a program, counts its heap allocations, those of its libraries included, and
// answers each SIGUSR1 with a line "allocations N" on standard error.

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <string_view>
#include <tuple>

namespace {

std::atomic<size_t> allocations = 0;

void Report(int /*signal*/) {
  constexpr std::string_view kLabel = "allocations ";
  std::array<char, 64> line{};
  char* end = line.data() + kLabel.copy(line.data(), kLabel.size());
  end = std::to_chars(end, &line.back(), allocations.load()).ptr;
  *end++ = '\n';
  std::ignore = write(STDERR_FILENO, line.data(), static_cast<size_t>(end - line.data()));
}

[[gnu::constructor]] void Install() { std::signal(SIGUSR1, Report); }

}  // namespace

extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
  ++allocations;
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  ++allocations;
  return __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size) {
  ++allocations;
  return __libc_realloc(memory, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  ++allocations;
  return __libc_memalign(alignment, size);
}

}  // extern "C"
