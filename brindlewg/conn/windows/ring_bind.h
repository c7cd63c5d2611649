#pragma once

#include <memory>

#include "brindlewg/conn/bind.h"
#include "brindlewg/conn/windows/winrio.h"

namespace brindlex::conn {

// A closed bind over Registered I/O: each socket has a ring of registered packet slots for each
// direction, so that a datagram costs one submission and one completion. `rio` must outlive it.
std::unique_ptr<Bind> NewWinRingBind(const winrio::Functions& rio);

}  // namespace brindlex::conn
