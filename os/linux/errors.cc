/*
 * Turns errno values into errors that carry the system's message and code and, for the codes
 * listed here, a shared kind that callers can test for.
 */
#include "os/errors.h"

#include <cerrno>
#include <system_error>

namespace brindlex::os {
namespace {

const Error* KindOf(uint32_t code) {
  switch (code) {
    case ENOENT:
      return &kErrNotExist;
    case EEXIST:
    case EADDRINUSE:
      return &kErrExist;
    case EACCES:
    case EPERM:
      return &kErrPermission;
    case EBUSY:
    case EAGAIN:
      return &kErrBusy;
    default:
      return nullptr;
  }
}

}  // namespace

Error SystemError(uint32_t code) {
  const Error error = Error::System(std::generic_category().message(static_cast<int>(code)), code);
  const Error* kind = KindOf(code);
  // Reword keeps the text to the system's message, whatever adding the kind made of it.
  return kind ? error.Because(*kind).Reword(error.text()) : error;
}

Error LastError() { return SystemError(errno); }

}  // namespace brindlex::os
