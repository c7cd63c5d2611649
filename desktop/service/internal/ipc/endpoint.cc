/*
 * Creates the pipe and rewords the errors that can mean its name is taken.
 */
#include "desktop/service/internal/ipc/endpoint.h"

namespace brindlex::ipc {

Result<std::unique_ptr<os::Listener>> Listen(const std::string& name, std::string_view security) {
  constexpr int32_t kBufferSize = 64 * 1024;
  auto listener = os::Listen(name, {std::string(security), kBufferSize, kBufferSize});

  // Any of the three can stand for a taken name; other failures go back as they are.
  if (listener.Is(os::kErrPermission) || listener.Is(os::kErrExist) || listener.Is(os::kErrBusy)) {
    return listener.error().Wrap(
        fmt::format("ipc: {} is taken by another process (or needs administrator rights)", name));
  }
  return listener;
}

}  // namespace brindlex::ipc
