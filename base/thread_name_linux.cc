#include <pthread.h>

#include <algorithm>
#include <array>

#include "base/thread_name.h"

namespace brindlex {

void NameThisThread(std::string_view name) {
  std::array<char, 16> text{};  // the kernel's limit, with the terminating zero
  std::copy_n(name.begin(), std::min(name.size(), text.size() - 1), text.begin());
  pthread_setname_np(pthread_self(), text.data());
}

}  // namespace brindlex
