#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "brindlewg/device/testing/two_hosts.h"

namespace brindlex::device {
namespace {

// The names that the kernel holds for this process's threads, as a profiler sees them.
std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    // A thread may end between the listing and the reading.
    if (std::getline(std::ifstream(task.path() / "comm"), name)) names.insert(name);
  }
  return names;
}

class DeviceThreadsTest : public TwoHosts {};

TEST_F(DeviceThreadsTest, EveryThreadOfARunningDeviceSaysWhoseItIs) {
  Connect();
  ExpectCarried(one_, two_);

  const std::string last = std::to_string(std::max(std::thread::hardware_concurrency(), 1U));
  const std::set<std::string> expected = {
      "wg.encrypt.1",   "wg.encrypt." + last,   "wg.decrypt.1", "wg.decrypt." + last,
      "wg.handshake.1", "wg.handshake." + last, "wg.tun.read",  "wg.tun.events",
      "wg.recv.v4",     "wg.recv.v6",           "wg.peer.tx.1", "wg.peer.rx.1",
  };
  std::set<std::string> missing;
  EXPECT_TRUE(Eventually([&] {
    const std::set<std::string> names = ThreadNames();
    missing.clear();
    std::ranges::set_difference(expected, names, std::inserter(missing, missing.end()));
    return missing.empty();
  })) << "missing: "
      << fmt::format("{}", fmt::join(missing, ", "));
}

}  // namespace
}  // namespace brindlex::device
