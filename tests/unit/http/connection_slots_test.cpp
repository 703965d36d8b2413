// The connection slots without sockets: which connection is evicted to make room (lowest rank,
// then longest waiting; of the new connection's own address at that address's cap), when a new
// connection must be refused instead, and the caps in force.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/connection_slots.h"

namespace luma {
namespace {

// A connection that records its eviction and closes (releases its slot) as a session does.
class FakeConnection : public ConnectionSlots::Occupant {
 public:
  FakeConnection(ConnectionSlots& slots, std::string name, std::string peer, std::vector<std::string>& evicted)
      : slot(slots, std::move(peer), *this), name_(std::move(name)), evicted_(evicted) {}
  void evict() override {
    evicted_.push_back(name_);
    slot.release();
  }
  ConnectionSlot slot;

 private:
  std::string name_;
  std::vector<std::string>& evicted_;
};

TEST(ConnectionSlots, PerPeerCapNeverAboveTheCap) {
  struct Case {
    size_t cap, maxPerPeer, perPeerCap;
  } cases[] = {{10, 0, 10}, {10, 3, 3}, {10, 50, 10}, {1, 0, 1}};
  for (const auto& tc : cases) {
    EXPECT_EQ(ConnectionSlots(tc.cap, tc.maxPerPeer).perPeerCap(), tc.perPeerCap) << tc.cap << " " << tc.maxPerPeer;
  }
}

// A peer allowed half of the cap asked for holds half of the cap in force when the open-file
// limit lowers it (at 1024 files the cap is 896: one address took 895 of them before).
TEST(ConnectionSlots, PerPeerCapIsItsShareOfTheCapInForce) {
  struct Case {
    size_t cap, maxPerPeer, wanted, perPeerCap;
  } cases[] = {
      {896, 1000, 2000, 448},  // the file limit lowered the cap: half of it
      {896, 448, 896, 448},    // the cap asked for is in force
      {1000, 500, 1000, 500},  // likewise
      {896, 5, 2000, 2},       // a smaller share keeps its proportion
      {3, 1, 1000, 1},         // never below one
      {896, 0, 2000, 896},     // no per-peer cap: the whole cap
      {10, 3, 0, 3},           // no cap asked for: as before
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ConnectionSlots(tc.cap, tc.maxPerPeer, tc.wanted).perPeerCap(), tc.perPeerCap)
        << tc.cap << " " << tc.maxPerPeer << " " << tc.wanted;
  }
}

// IPv4 peers are their whole address; IPv6 peers their /64, however the address is written.
TEST(ConnectionSlots, PeersAreAddressesOrIPv6Slash64s) {
  struct Case {
    const char* address;
    const char* peer;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.2", "10.0.0.2"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:0000:0000:0000:0009", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not:an:address", "not:an:address"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ConnectionSlots::peerOf(tc.address), tc.peer) << tc.address;

  // Two addresses of one /64 share its cap; another /64 does not.
  ConnectionSlots slots(10, 2);
  std::vector<std::string> evicted;
  FakeConnection a(slots, "a", "2001:db8:1:2::a", evicted);
  FakeConnection b(slots, "b", "2001:db8:1:2::b", evicted);
  EXPECT_FALSE(slots.makeRoom("2001:db8:1:2::c"));  // both busy
  EXPECT_TRUE(slots.makeRoom("2001:db8:1:3::c"));
  a.slot.becomeEvictable();
  EXPECT_TRUE(slots.makeRoom("2001:db8:1:2::c"));
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
}

TEST(ConnectionSlots, EvictsLowestRankLongestWaitingThenRefuses) {
  ConnectionSlots slots(4, 0);
  std::vector<std::string> evicted;
  FakeConnection keyed(slots, "keyed", "10.0.0.1", evicted);
  FakeConnection early(slots, "early", "10.0.0.2", evicted);
  FakeConnection late(slots, "late", "10.0.0.3", evicted);
  FakeConnection stalled(slots, "stalled", "10.0.0.4", evicted);
  keyed.slot.markAuthenticated();
  keyed.slot.completeHead();
  early.slot.completeHead();
  late.slot.completeHead();
  stalled.slot.becomeEvictable();
  early.slot.leaveEvictable();  // a request of its own, then it waits again: behind `late`
  early.slot.becomeEvictable();
  EXPECT_EQ(slots.open(), 4u);

  std::vector<std::unique_ptr<FakeConnection>> busy;  // never evictable
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(slots.makeRoom("10.0.0.9")) << i;
    busy.push_back(std::make_unique<FakeConnection>(slots, "busy", "10.0.0.9", evicted));
  }
  EXPECT_FALSE(slots.makeRoom("10.0.0.9"));
  EXPECT_EQ(evicted, (std::vector<std::string>{"stalled", "late", "early", "keyed"}));
  EXPECT_EQ(slots.open(), 4u);
  EXPECT_TRUE(slots.mayAnswerRefusal());
}

TEST(ConnectionSlots, PeerAtItsCapEvictsOnlyItsOwn) {
  ConnectionSlots slots(10, 2);
  std::vector<std::string> evicted;
  FakeConnection other(slots, "other", "10.0.0.2", evicted);
  other.slot.becomeEvictable();
  auto first = std::make_unique<FakeConnection>(slots, "first", "10.0.0.1", evicted);
  FakeConnection second(slots, "second", "10.0.0.1", evicted);
  first->slot.becomeEvictable();
  second.slot.becomeEvictable();

  EXPECT_TRUE(slots.makeRoom("10.0.0.1"));
  EXPECT_EQ(evicted, std::vector<std::string>{"first"});
  EXPECT_EQ(slots.open(), 2u);
  first.reset();  // a closed connection's slot is released once
  EXPECT_EQ(slots.open(), 2u);

  FakeConnection third(slots, "third", "10.0.0.1", evicted);
  second.slot.leaveEvictable();
  EXPECT_FALSE(slots.makeRoom("10.0.0.1"));  // its own are busy; below the server's cap
  EXPECT_TRUE(slots.makeRoom("10.0.0.3"));
  EXPECT_EQ(evicted, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace luma
