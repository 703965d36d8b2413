// The places of tool calls per key: each key's share, and the places kept for keys that are not
// flooding once the others hold all but those.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/policy/call_shares.h"

namespace luma {
namespace {

using Leases = std::vector<std::shared_ptr<CallShares::Lease>>;

// Takes places for `key` until one is refused or `most` are held; how many it got.
size_t takeAll(CallShares& shares, const std::string& key, Leases& into, size_t most = 1000) {
  size_t got = 0;
  while (got < most) {
    auto lease = shares.acquire(key);
    if (!lease) break;
    into.push_back(std::move(lease));
    ++got;
  }
  return got;
}

TEST(CallShares, TheReservedPlacesScaleWithThePool) {
  struct Case {
    size_t workers;
    size_t unreserved;
  } cases[] = {{64, 56}, {128, 112}, {16, 14}, {4, 3}, {2, 1}};
  for (const auto& c : cases) EXPECT_EQ(CallShares::make(32, c.workers)->unreserved(), c.unreserved) << c.workers;
  EXPECT_EQ(CallShares::make(32)->unreserved(), SIZE_MAX);
}

// Two keys that flood with calls that never end hold at most the unreserved places: a third
// key's calls (one or two at a time) still get a place, past that it is refused as they were.
TEST(CallShares, FloodingKeysLeavePlacesForTheOthers) {
  auto shares = CallShares::make(32, 64);
  Leases held;
  EXPECT_EQ(takeAll(*shares, "a", held), 32u);  // its share
  EXPECT_EQ(takeAll(*shares, "b", held), 24u);  // the rest of the unreserved places
  EXPECT_EQ(takeAll(*shares, "c", held), kLightKeyPlaces);
  EXPECT_EQ(takeAll(*shares, "d", held), kLightKeyPlaces);
  EXPECT_FALSE(shares->acquire("a"));
  EXPECT_FALSE(shares->acquire("b"));

  // A light key's place comes back to it; a flooding key gets one back only below the mark.
  held.pop_back();
  EXPECT_EQ(shares->held("d"), 1u);
  EXPECT_TRUE(held.emplace_back(shares->acquire("d")));
  for (int i = 0; i < 4; ++i) held.erase(held.begin());  // four of a's
  EXPECT_EQ(shares->held("a"), 28u);
  EXPECT_EQ(takeAll(*shares, "b", held), 0u);  // still at the mark: 28 + 24 + 4 = 56
  held.clear();
  EXPECT_EQ(shares->held("a") + shares->held("b"), 0u);
  EXPECT_EQ(takeAll(*shares, "b", held), 32u);
}

// Without a pool given, and for calls without a key, nothing changes: a key may hold its whole
// share; keyless calls are never counted.
TEST(CallShares, NoReserveWithoutAPoolAndNoCountWithoutAKey) {
  auto shares = CallShares::make(32);
  Leases held;
  EXPECT_EQ(takeAll(*shares, "a", held), 32u);
  EXPECT_EQ(takeAll(*shares, "b", held), 32u);
  auto pooled = CallShares::make(32, 64);
  EXPECT_EQ(takeAll(*pooled, "", held, 200), 200u);
  EXPECT_EQ(pooled->held(""), 0u);
  EXPECT_EQ(takeAll(*pooled, "a", held), 32u);
}

}  // namespace
}  // namespace luma
