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
