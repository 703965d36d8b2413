/*
 * Counts open connections in all and per peer, and picks which waiting one gives way to a new one.
 * A slot adds itself to both counts when constructed and takes itself off on release; while
 * evictable it stands in two queues of the same rank, the server's and its peer's. makeRoom takes
 * its victims from the front of those queues.
 */
#include "http/connection_slots.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace luma {

namespace {

// Connections beyond the cap that are still answered 503 (each for at most about a second);
// past that a new connection is closed without an answer.
constexpr size_t kRefusalSlots = 32;

}  // namespace

namespace {

size_t perPeerCapOf(size_t cap, size_t maxPerPeer, size_t wanted) {
  if (maxPerPeer == 0) return cap;
  if (wanted > cap) {
    // The same share of the cap in force as of the one asked for.
    const long double share = static_cast<long double>(std::min(maxPerPeer, wanted)) * cap / wanted;
    // With 50 per peer, 100 wanted and a cap of 40, the share is 50 * 40 / 100 = 20. Fractions are
    // cut off, but a peer keeps at least one connection.
    maxPerPeer = std::max<size_t>(1, static_cast<size_t>(share));
  }
  return std::min(cap, maxPerPeer);
}

}  // namespace

ConnectionSlots::ConnectionSlots(size_t cap, size_t maxPerPeer, size_t wanted)
    : cap_(cap), perPeerCap_(perPeerCapOf(cap, maxPerPeer, wanted)) {}

std::string ConnectionSlots::peerOf(const std::string& address) {
  in6_addr ip{};
  if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &ip) != 1) return address;
  // Clears the lower 64 bits, so "2001:db8:1:2::5" counts as "2001:db8:1:2::/64".
  std::fill(ip.s6_addr + 8, ip.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, &ip, text, sizeof text)) return address;
  return std::string(text) + "/64";
}

ConnectionSlot* ConnectionSlots::EvictionQueues::first() const {
  for (const Queue& queue : byRank) {
    if (!queue.empty()) return queue.front();
  }
  return nullptr;
}

bool ConnectionSlots::makeRoom(const std::string& peerAddress) {
  auto peer = peers_.find(peerOf(peerAddress));
  if (peer != peers_.end() && peer->second.open >= perPeerCap_) {
    ConnectionSlot* victim = peer->second.evictable.first();
    if (!victim) return false;
    // Eviction releases the slot, which may erase this peer's entry, so `peer` is not used after
    // this. The slot freed here already counts in the check of the server's cap below.
    victim->occupant_.evict();
  }
  if (open_ >= cap_) {
    ConnectionSlot* victim = evictable_.first();
    if (!victim) return false;
    victim->occupant_.evict();
  }
  return true;
}

bool ConnectionSlots::mayAnswerRefusal() const { return open_ < cap_ + kRefusalSlots; }

ConnectionSlot::ConnectionSlot(ConnectionSlots& slots, std::string peerAddress, ConnectionSlots::Occupant& occupant)
    : slots_(slots), occupant_(occupant), peerAddress_(ConnectionSlots::peerOf(peerAddress)) {
  ++slots_.open_;
  // Creates the entry for a peer's first connection. Pointers to map elements stay valid when the
  // map rehashes.
  peer_ = &slots_.peers_[peerAddress_];
  ++peer_->open;
}

ConnectionSlots::Rank ConnectionSlot::rank() const {
  if (!completedHead_) return ConnectionSlots::kNoRequestHead;
  return authenticated_ ? ConnectionSlots::kAuthenticated : ConnectionSlots::kUnauthenticated;
}

void ConnectionSlot::becomeEvictable() {
  leaveEvictable();
  ConnectionSlots::Queue& all = slots_.evictable_.byRank[rank()];
  ConnectionSlots::Queue& own = peer_->evictable.byRank[rank()];
  evictableAt_ = {all.insert(all.end(), this), own.insert(own.end(), this)};
  // The rank is remembered because rank() may change while the slot is queued, and the iterators
  // must be erased from the lists they came from.
  evictableRank_ = rank();
}

void ConnectionSlot::leaveEvictable() {
  if (evictableRank_ == ConnectionSlots::kRanks) return;
  slots_.evictable_.byRank[evictableRank_].erase(evictableAt_.first);
  peer_->evictable.byRank[evictableRank_].erase(evictableAt_.second);
  evictableRank_ = ConnectionSlots::kRanks;
}

void ConnectionSlot::completeHead() {
  if (completedHead_) return;
  completedHead_ = true;
  becomeEvictable();
}

void ConnectionSlot::release() {
  // Must come before the erase below, which may destroy the peer's queues.
  leaveEvictable();
  if (released_) return;
  released_ = true;
  --slots_.open_;
  if (--peer_->open == 0) slots_.peers_.erase(peerAddress_);
}

}  // namespace luma
