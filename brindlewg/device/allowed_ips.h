#pragma once

#include <array>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "brindlewg/sync/read_write_lock.h"

namespace brindlex::device {

class Peer;

// Which peer an address belongs to: where a packet for it is sent, and the only peer a packet from
// it is accepted from. The longest prefix wins. Safe on any thread.
class AllowedIPs {
 public:
  // Gives the prefix's network to `peer`, taking it from any other.
  void Insert(const Prefix& prefix, std::shared_ptr<Peer> peer);

  // Does nothing unless exactly this prefix belongs to `peer`.
  void Remove(const Prefix& prefix, const Peer& peer);
  void RemoveByPeer(const Peer& peer);

  // Without host bits, in the order they were given.
  std::vector<Prefix> EntriesForPeer(const Peer& peer) const;

  // `address` is 4 or 16 bytes out of a packet. Neither allocates.
  std::shared_ptr<Peer> Lookup(Bytes address) const;
  bool BelongsTo(Bytes address, const Peer& peer) const;

 private:
  struct Node;
  using Slot = std::unique_ptr<Node>;

  // A node of a binary trie with its paths compressed: one without a peer has both children.
  struct Node {
    Prefix prefix;
    std::array<Slot, 2> child;
    std::shared_ptr<Peer> peer;
    std::list<Prefix>::iterator entry;  // in the peer's list
  };

  static Node& FindOrAdd(Slot& root, const Prefix& prefix);
  void RemoveBelow(Slot& slot, const Prefix& prefix, const Peer& peer);
  void Disown(Node& node);
  const Node* Match(Bytes address) const;
  Slot& RootOf(const Prefix& prefix) { return prefix.addr().Is4() ? ipv4_ : ipv6_; }

  mutable sync::ReadWriteLock lock_;
  Slot ipv4_;
  Slot ipv6_;
  std::unordered_map<const Peer*, std::list<Prefix>> entries_;
};

}  // namespace brindlex::device
