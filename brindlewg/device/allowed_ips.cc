#include "brindlewg/device/allowed_ips.h"

#include <algorithm>
#include <bit>
#include <shared_mutex>

namespace brindlex::device {
namespace {

constexpr size_t kIPv4Size = 4;

// How many of the prefix's bits `address` begins with.
int CommonBits(const Prefix& prefix, Bytes address) {
  const Bytes bits = prefix.addr().bytes();
  int common = 0;
  for (size_t i = 0; common < prefix.bits(); ++i) {
    const auto difference = static_cast<uint8_t>(bits[i] ^ address[i]);
    common += std::countl_zero(difference);
    if (difference != 0) break;
  }
  return std::min(common, prefix.bits());
}

// The bit of `address` that follows the prefix, and so picks a child.
size_t Choose(const Prefix& prefix, Bytes address) {
  const auto position = static_cast<size_t>(prefix.bits());
  return (address[position / 8] >> (7 - position % 8)) & 1U;
}

}  // namespace

void AllowedIPs::Insert(const Prefix& prefix, std::shared_ptr<Peer> peer) {
  const std::lock_guard lock(lock_);
  Node& node = FindOrAdd(RootOf(prefix), prefix.Masked());
  Disown(node);

  std::list<Prefix>& entries = entries_[peer.get()];
  node.entry = entries.insert(entries.end(), node.prefix);
  node.peer = std::move(peer);
}

AllowedIPs::Node& AllowedIPs::FindOrAdd(Slot& root, const Prefix& prefix) {
  const Bytes address = prefix.addr().bytes();
  Slot* slot = &root;

  while (*slot) {
    const int common = std::min(CommonBits((*slot)->prefix, address), prefix.bits());
    if (common < (*slot)->prefix.bits()) {
      // The paths part, or the new one ends, above this node: what they share gets a node.
      Slot below = std::exchange(*slot, std::make_unique<Node>());
      (*slot)->prefix = Prefix(prefix.addr(), common).Masked();
      const size_t side = Choose((*slot)->prefix, below->prefix.addr().bytes());
      (*slot)->child[side] = std::move(below);
    }

    Node& node = **slot;
    if (common == prefix.bits()) return node;
    slot = &node.child[Choose(node.prefix, address)];
  }

  *slot = std::make_unique<Node>();
  (*slot)->prefix = prefix;
  return **slot;
}

void AllowedIPs::Remove(const Prefix& prefix, const Peer& peer) {
  const std::lock_guard lock(lock_);
  RemoveBelow(RootOf(prefix), prefix.Masked(), peer);
}

void AllowedIPs::RemoveByPeer(const Peer& peer) {
  const std::lock_guard lock(lock_);
  while (entries_.contains(&peer)) {
    const Prefix prefix = entries_.at(&peer).front();
    RemoveBelow(RootOf(prefix), prefix, peer);
  }
}

void AllowedIPs::RemoveBelow(Slot& slot, const Prefix& prefix, const Peer& peer) {
  if (!slot) return;
  Node& node = *slot;

  if (node.prefix.bits() < prefix.bits()) {
    RemoveBelow(node.child[Choose(node.prefix, prefix.addr().bytes())], prefix, peer);
  } else if (node.prefix == prefix && node.peer.get() == &peer) {
    Disown(node);
  }

  auto& [left, right] = node.child;
  if (!node.peer && !(left && right)) slot = Slot(std::move(left ? left : right));
}

void AllowedIPs::Disown(Node& node) {
  if (!node.peer) return;

  const auto owner = entries_.find(node.peer.get());
  owner->second.erase(node.entry);
  if (owner->second.empty()) entries_.erase(owner);
  node.peer.reset();
}

std::vector<Prefix> AllowedIPs::EntriesForPeer(const Peer& peer) const {
  const std::shared_lock lock(lock_);
  const auto owner = entries_.find(&peer);
  if (owner == entries_.end()) return {};
  return {owner->second.begin(), owner->second.end()};
}

std::shared_ptr<Peer> AllowedIPs::Lookup(Bytes address) const {
  const std::shared_lock lock(lock_);
  const Node* node = Match(address);
  return node ? node->peer : nullptr;
}

bool AllowedIPs::BelongsTo(Bytes address, const Peer& peer) const {
  const std::shared_lock lock(lock_);
  const Node* node = Match(address);
  return node && node->peer.get() == &peer;
}

const AllowedIPs::Node* AllowedIPs::Match(Bytes address) const {
  const Node* longest = nullptr;
  const Node* node = (address.size() == kIPv4Size ? ipv4_ : ipv6_).get();

  while (node && CommonBits(node->prefix, address) == node->prefix.bits()) {
    if (node->peer) longest = node;
    if (node->prefix.bits() == node->prefix.addr().BitLen()) break;
    node = node->child[Choose(node->prefix, address)].get();
  }
  return longest;
}

}  // namespace brindlex::device
