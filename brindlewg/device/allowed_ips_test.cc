#include "brindlewg/device/allowed_ips.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "brindlewg/device/testing/two_hosts.h"

namespace brindlex::device {
namespace {

using AllowedIPsTest = TwoHosts;

TEST_F(AllowedIPsTest, AgreesWithALinearSearchThroughRandomChanges) {
  Connect();
  const std::array peers = {one_.device.LookupPeer(two_.public_key),
                            two_.device.LookupPeer(one_.public_key)};
  AllowedIPs table;
  std::map<Prefix, std::shared_ptr<Peer>> model;

  // Few distinct bits, so that prefixes nest and collide.
  std::mt19937 random(1);
  const auto draw_address = [&random] {
    ByteVector bytes(random() % 2 ? 4 : 16);
    bytes.front() = random() & 0x83;
    bytes.back() = random() & 0x81;
    return IpAddr::FromBytes(bytes);
  };

  for (int step = 0; step < 5000; ++step) {
    const IpAddr address = draw_address();
    const Prefix prefix(address, static_cast<int>(random() % (address.BitLen() + 1)));
    const std::shared_ptr<Peer>& peer = peers[random() % 2];

    if (step % 500 == 499) {
      table.RemoveByPeer(*peer);
      std::erase_if(model, [&](const auto& row) { return row.second == peer; });
    } else if (random() % 2) {
      table.Insert(prefix, peer);
      model[prefix.Masked()] = peer;
    } else {
      table.Remove(prefix, *peer);
      std::erase_if(model,
                    [&](auto& row) { return row.first == prefix.Masked() && row.second == peer; });
    }

    const IpAddr probe = draw_address();
    std::pair<int, std::shared_ptr<Peer>> longest{-1, nullptr};
    for (const auto& [known, owner] : model) {
      if (known.Contains(probe) && known.bits() > longest.first) longest = {known.bits(), owner};
    }
    ASSERT_EQ(table.Lookup(probe.bytes()), longest.second) << step;
  }
  EXPECT_EQ(table.EntriesForPeer(*peers[0]).size() + table.EntriesForPeer(*peers[1]).size(),
            model.size());
}

}  // namespace
}  // namespace brindlex::device
