/*
 * Makes plain sockets the default, as Registered I/O belongs to Windows.
 */
#include "brindlewg/conn/bind.h"

namespace brindlex::conn {

std::unique_ptr<Bind> NewDefaultBind() { return NewStdNetBind(); }

}  // namespace brindlex::conn
