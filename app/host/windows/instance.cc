#include "app/host/windows/win_app.h"

namespace brindlex::host {

// One instance for each user who is logged on: a named mutex claims the program, and a named event
// beside it is how a second start asks the first to come forward. The event is made before the
// mutex, so that whoever finds the mutex taken also finds the event.
Result<std::optional<InstanceClaim>> ClaimInstance(const std::string& identifier) {
  const std::wstring show_name = Wide("Local\\" + identifier + ".show");
  const std::wstring claim_name = Wide("Local\\" + identifier + ".instance");
  HANDLE show = CreateEventW(nullptr, FALSE, FALSE, show_name.c_str());
  if (!show) return LastError("the instance's event cannot be made");
  HANDLE mutex = CreateMutexW(nullptr, FALSE, claim_name.c_str());
  const DWORD made = GetLastError();
  if (!mutex) {
    CloseHandle(show);
    return ErrorOf("the instance's mutex cannot be made", made);
  }
  if (made != ERROR_ALREADY_EXISTS) return InstanceClaim{.mutex = mutex, .show = show};

  CloseHandle(mutex);
  // The running instance may bring its window to the front.
  AllowSetForegroundWindow(ASFW_ANY);
  const bool signalled = SetEvent(show);
  const Error failure = LastError("the running instance cannot be told");
  CloseHandle(show);
  if (!signalled) return failure;
  return std::optional<InstanceClaim>();
}

}  // namespace brindlex::host
