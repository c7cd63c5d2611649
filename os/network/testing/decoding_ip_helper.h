#pragma once

#include <memory>

#include "os/network/ip_helper.h"
#include "os/network/testing/fake_ip_helper.h"

namespace brindlex::os {

// Windows only: the real IP Helper binding over a procedure table whose every procedure decodes
// the rows it is handed into `model`, and encodes `model`'s answers as the system would. One at a
// time; `model` must outlive it.
std::unique_ptr<IpHelper> NewDecodingIpHelper(FakeIpHelper& model);

// Tables the procedures handed out that nobody has freed yet.
int UnfreedMibTables();

}  // namespace brindlex::os
