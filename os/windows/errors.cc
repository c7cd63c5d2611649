/*
 * Turns a Windows error code into an Error that carries the system's own text and, for a few
 * codes, a portable kind such as kErrNotExist.
 */
#include "os/errors.h"

#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

const Error* KindOf(uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return &kErrNotExist;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return &kErrExist;
    case ERROR_ACCESS_DENIED:
      return &kErrPermission;
    case ERROR_PIPE_BUSY:
      return &kErrBusy;
    default:
      return nullptr;
  }
}

std::string Describe(uint32_t code) {
  std::array<wchar_t, 512> text{};
  // Some messages hold inserts such as %1, which must be left alone because no arguments are
  // given.
  const DWORD size = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, code, 0, text.data(), text.size(), nullptr);
  if (size == 0) return fmt::format("system error {}", code);
  // The system ends its messages with a line break, which is trimmed here.
  return std::string(TrimSpace(Narrow({text.data(), size})));
}

}  // namespace

Error SystemError(uint32_t code) {
  const Error error = Error::System(Describe(code), code);
  const Error* kind = KindOf(code);
  return kind ? error.Because(*kind).Reword(error.text()) : error;
}

Error LastError() { return SystemError(GetLastError()); }

}  // namespace brindlex::os
