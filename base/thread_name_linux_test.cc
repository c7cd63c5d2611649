/*
 * Starts named threads, directly and through a TaskGroup, and has each read its own name back.
 */
#include <pthread.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "base/thread.h"

namespace brindlex {
namespace {

std::string NameOfThisThread() {
  std::array<char, 16> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

TEST(ThreadNameTest, AThreadCarriesItsNameCutToWhatTheKernelKeeps) {
  // The second name has 20 bytes, of which the first 15 are kept.
  struct Row {
    std::string given, kept;
  } rows[] = {
      {"tunnel.loop", "tunnel.loop"},
      {"device.encryption.12", "device.encrypti"},
  };
  for (const Row& row : rows) {
    std::string seen;
    // Join returns only after the function has, so `seen` can be read without a lock.
    Thread(row.given, [&] { seen = NameOfThisThread(); }).Join();
    EXPECT_EQ(seen, row.kept);
  }

  TaskGroup group;
  std::string seen;
  group.Go("ipc.client", [&] { seen = NameOfThisThread(); });
  group.Wait();
  EXPECT_EQ(seen, "ipc.client");
}

}  // namespace
}  // namespace brindlex
