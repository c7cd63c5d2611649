/*
 * Counts the entries of /proc/self/task, where Linux keeps one per thread.
 */
#include <filesystem>
#include <iterator>

#include "os/testing/threads.h"

namespace brindlex::os {

size_t ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
}

}  // namespace brindlex::os
