#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "desktop/service/internal/service/service.h"
#include "desktop/service/internal/service/testing/service_fixture.h"

namespace brindlex::service {
namespace {

std::string NameOf(const std::filesystem::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The names of this process's threads, as a profiler or a crash report shows them.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    names.insert(NameOf(task.path()));
  }
  return names;
}

TEST_F(ServiceTest, ItsThreadsSayWhoseTheyAre) {
  SignedInBefore();
  // The first read of the account, before any client comes, is the refresh loop's.
  std::string first_reader;
  Event read;
  api_.Set("GET /account", [&](const Context&, const http::Request&) -> Result<http::Response> {
    if (!read.IsSet()) {
      first_reader = NameOf("/proc/thread-self");
      read.Set();
    }
    return FakeAccountApi::Ok(AccountJson("acc-1"));
  });
  Start();
  read.Wait();
  EXPECT_EQ(first_reader, "service.refresh");

  // The hello's answer needs the controller's state, the accepting thread and both of the
  // connection's threads, so all of them have run by now.
  App app = Connect();
  const std::multiset<std::string> names = ThreadNames();
  for (const std::string name : {"tunnel.loop", "ipc.accept", "ipc.client.1", "ipc.write.1"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

}  // namespace
}  // namespace brindlex::service
