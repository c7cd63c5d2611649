/*
 * Formats a filter key as a GUID, its last eight bytes split two and six around a hyphen.
 */
#include "os/filtering/engine.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brindlex::os {

std::string FilterKey::String() const {
  const Bytes tail(data4);
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}-{:02X}}}", data1, data2, data3,
                     fmt::join(tail.first(2), ""), fmt::join(tail.subspan(2), ""));
}

}  // namespace brindlex::os
