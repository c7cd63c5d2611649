#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace brindlex::crypto {

inline constexpr std::string_view kPemBeginMarker = "-----BEGIN";

struct PemBlock {
  std::string type;  // such as "CERTIFICATE"
  ByteVector bytes;
};

// The well-formed blocks of `text` in order; everything else in it is skipped. Safe on any thread.
std::vector<PemBlock> DecodePem(std::string_view text);

}  // namespace brindlex::crypto
