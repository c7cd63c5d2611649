#pragma once

#include <string_view>

namespace brindlex {

// Gives the calling thread a name that debuggers, profilers and crash reports show. Linux keeps
// the first 15 bytes; Windows older than 10 (1607) keeps none. Best effort: a name is a help for
// whoever reads a profile, never something the program relies on.
void NameThisThread(std::string_view name);

}  // namespace brindlex
