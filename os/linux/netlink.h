#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>

#include "base/error.h"

namespace brindlex::os {

// Fails unless this network namespace is one of the lab's: the Linux layer changes no other.
Result<> CheckLabNetwork();

// One request and its answers over a fresh route socket. `build` fills the message after its
// header; `each` sees every answer of a dump. Fails with the kernel's errno.
Result<> NetlinkRequest(uint16_t type, uint16_t flags, const std::function<void(nlmsghdr*)>& build,
                        const std::function<void(const nlmsghdr*)>& each = nullptr);

}  // namespace brindlex::os
