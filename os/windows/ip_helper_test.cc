#include "os/network/ip_helper.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/results.h"

namespace brindlex::os {
namespace {

// Wine exports the tables and the best-route lookup; what it lacks must fail as an error.
TEST(IpHelperTest, ReadsTheSystemsTables) {
  IpHelper& ip = IpHelper::System();
  const Result<std::vector<Interface>> interfaces = ip.Interfaces();
  ASSERT_OK(interfaces);
  const auto loopback = std::ranges::find_if(*interfaces, &Interface::loopback);
  ASSERT_NE(loopback, interfaces->end());
  EXPECT_NE(loopback->luid, 0);
  EXPECT_OK(ip.GetInterface(loopback->luid));
  EXPECT_OK(ip.Routes(Family::kIPv4));
  EXPECT_OK(ip.Addresses(Family::kIPv4));
  const Result<std::vector<UnicastAddress>> addresses = ip.Addresses(Family::kIPv4);
  ASSERT_OK(addresses);
  EXPECT_TRUE(std::ranges::any_of(*addresses, [](const UnicastAddress& address) {
    return address.prefix.addr() == IpAddr::MustParse("127.0.0.1");
  }));
}

}  // namespace
}  // namespace brindlex::os
