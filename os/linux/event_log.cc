/*
 * Sends an error to syslog's daemon facility, with the process id and the event number.
 */
#include "os/event_log.h"

#include <syslog.h>

namespace brindlex::os {

Result<> ReportErrorEvent(const std::string& source, uint32_t event_id, const std::string& text) {
  openlog(source.c_str(), LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s (event %u)", text.c_str(), event_id);
  closelog();
  return {};
}

}  // namespace brindlex::os
