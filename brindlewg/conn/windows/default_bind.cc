#include <cstdio>

#include "brindlewg/conn/bind.h"
#include "brindlewg/conn/windows/ring_bind.h"

namespace brindlex::conn {

std::unique_ptr<Bind> NewDefaultBind() {
  static const Result<winrio::Functions> kRio = [] {
    Result<winrio::Functions> rio = winrio::Probe(winrio::QueryFunctions);

    // Every supported Windows has it, so its absence is worth a line. A service may have no
    // standard error, which is no reason to fail.
    if (!rio) {
      std::fputs(fmt::format("Registered I/O is unavailable: {}\n", rio.error()).c_str(), stderr);
    }
    return rio;
  }();
  return kRio ? NewWinRingBind(*kRio) : NewStdNetBind();
}

}  // namespace brindlex::conn
