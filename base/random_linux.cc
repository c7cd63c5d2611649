/*
 * Fills the buffer through getrandom, going round again after a short count or an interrupting
 * signal until nothing is left.
 */
#include <sys/random.h>

#include <cerrno>

#include "base/random.h"

namespace brindlex {

void RandomBytes(MutableBytes out) {
  while (!out.empty()) {
    const ssize_t count = getrandom(out.data(), out.size(), 0);
    if (count < 0 && errno == EINTR) continue;
    CHECK(count > 0);
    out = out.subspan(static_cast<size_t>(count));
  }
}

}  // namespace brindlex
