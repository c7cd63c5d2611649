/*
 * Writes one error entry with a single string to the Windows event log, opening the source before
 * and closing it after.
 */
#include "os/event_log.h"

#include "os/errors.h"
#include "os/windows/win32.h"

namespace brindlex::os {

Result<> ReportErrorEvent(const std::string& source, uint32_t event_id, const std::string& text) {
  HANDLE log = RegisterEventSourceW(nullptr, Wide(source).c_str());
  if (!log) return LastError().Wrap("register the event source " + source);
  const std::wstring wide = Wide(text);
  const wchar_t* strings[] = {wide.c_str()};
  const BOOL reported =
      ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, event_id, nullptr, 1, 0, strings, nullptr);
  // Read before the source is closed, since that call may change the thread's last error.
  const Error failure = reported ? Error("") : LastError();
  DeregisterEventSource(log);
  if (!reported) return failure.Wrap("report an event");
  return {};
}

}  // namespace brindlex::os
