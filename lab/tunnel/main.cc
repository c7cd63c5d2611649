// Runs one tunnel device as an end of a tunnel in the lab. Its standard input and output speak the
// framed form of the text configuration, and it ends with its input. It logs to standard error.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "brindlewg/device/device.h"
#include "brindlewg/tun/native_tun.h"

namespace brindlex {
namespace {

void Log(std::string_view line) { fmt::print(stderr, "{}\n", line); }

Result<> Run(const std::vector<std::string>& args) {
  const bool verbose = args.size() == 3 && args[2] == "--verbose";
  const std::optional<int> mtu =
      args.size() == 2 || verbose ? ParseInt<int>(args[1]) : std::nullopt;
  if (!mtu) return Error("usage: lab-tunnel INTERFACE MTU [--verbose]");

  ASSIGN_OR_RETURN(auto adapter, tun::CreateTUNWithRequestedGUID(tun::Driver::System(), args[0],
                                                                 "Lab", std::nullopt, *mtu));
  device::Device device(Clock::System(), std::move(adapter), conn::NewDefaultBind(),
                        {.verbose = verbose ? Log : nullptr, .error = Log});
  RETURN_IF_ERROR(device.Up());

  device.IpcHandle(std::cin, std::cout);
  return {};
}

}  // namespace
}  // namespace brindlex

int main(int argc, char** argv) {
  const brindlex::Result<> ran = brindlex::Run({argv + 1, argv + argc});
  if (!ran) brindlex::Log(ran.error().text());
  return ran ? 0 : 1;
}
