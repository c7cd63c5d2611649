#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace brindlex {

// Lower case when written; either case when read.
std::string HexEncode(Bytes bytes);
Result<ByteVector> HexDecode(std::string_view text);

// The variants of RFC 4648. A padded one requires its padding, and a raw one refuses any.
enum class Base64 { kStandard, kRawStandard, kUrl, kRawUrl };

// Decoding skips line breaks. Its errors give a position and never the text, which may be a key.
std::string Base64Encode(Bytes bytes, Base64 variant = Base64::kStandard);
Result<ByteVector> Base64Decode(std::string_view text, Base64 variant = Base64::kStandard);

// Percent-encoding for one name or value of a query, where a space is "+", and for one segment of
// a path.
std::string QueryEscape(std::string_view text);
std::string PathEscape(std::string_view text);
Result<std::string> QueryUnescape(std::string_view text);
Result<std::string> PathUnescape(std::string_view text);

}  // namespace brindlex
