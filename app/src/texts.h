#pragma once

#include <string>
#include <string_view>

namespace brindlex::app {

// The English text of `key` with every {name} replaced by `name`; the key itself when the table
// has no text for it. The table is read once, on the first call. Safe on any thread.
std::string Translate(std::string_view key, std::string_view name = "");

// The compiled-in table, as the pages read it too.
std::string_view TextTable();

}  // namespace brindlex::app
