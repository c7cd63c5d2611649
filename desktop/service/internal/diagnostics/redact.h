#pragma once

#include <string>
#include <string_view>

namespace brindlex::diagnostics {

// The text with marks in place of credentials, keys, ids, e-mail and IP addresses and host names.
// Takes any bytes, and never backtracks over them. Safe on any thread.
std::string Redact(std::string_view text);

}  // namespace brindlex::diagnostics
