/*
 * Counts this process's threads by walking a snapshot of threads.
 */
#include "os/testing/threads.h"
#include "os/windows/win32.h"

// Needs windows.h before it.
#include <tlhelp32.h>

namespace brindlex::os {

size_t ThreadCount() {
  const Handle snapshot = AdoptHandle(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  CHECK(snapshot);

  size_t count = 0;
  THREADENTRY32 thread{.dwSize = sizeof thread};
  for (BOOL found = Thread32First(snapshot.get(), &thread); found;
       found = Thread32Next(snapshot.get(), &thread)) {
    // The snapshot takes no notice of a process id for threads, so it holds those of every
    // process.
    if (thread.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  return count;
}

}  // namespace brindlex::os
