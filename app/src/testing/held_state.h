#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/src/shell.h"
#include "base/json.h"

namespace brindlex::app {

// A state line's value in `phase`, without traffic. `server` goes in as it is written: nothing, or
// a "server" member and its comma.
inline std::string StateText(std::string_view phase, std::string_view server = "") {
  return fmt::format(R"({{"phase":"{}",{}"stats":{{"rxBytes":0,"txBytes":0,"rxRate":0,)"
                     R"("txRate":0}}}})",
                     phase, server);
}

// What the shell holds while the link is up, with `changes` connection changes in flight.
inline ShellState Held(std::string_view phase, json::Value account, json::Value settings,
                       std::string_view server = "", uint64_t changes = 0) {
  ShellState state;
  state.changes = changes;
  state.hello = bridge::Hello{
      .version = "1",
      .state = *bridge::ReadState(*json::Parse(StateText(phase, server))),
      .settings = std::move(settings),
      .account = std::move(account),
  };
  return state;
}

}  // namespace brindlex::app
