#include "hashring/hash_ring.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace omra::hashring {
namespace {

// Independent oracle: zlib's own CRC-32 of the point key decimal(i) + member.
std::uint32_t PointHash(int i, const std::string& member) {
  const std::string key = std::to_string(i) + member;
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
}

// The owner of the key, or the error text.
std::string Owner(const HashRing& ring, std::string_view key) {
  auto owner = ring.Get(key);
  return owner.ok() ? *owner : "error: " + std::string(owner.status().message());
}

std::vector<std::string> SampleKeys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    keys.push_back("10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                   "." + std::to_string(i % 256));
  }
  return keys;
}

std::map<std::string, std::string> Owners(const HashRing& ring,
                                          const std::vector<std::string>& keys) {
  std::map<std::string, std::string> owners;
  for (const auto& k : keys) {
    auto owner = ring.Get(k);
    EXPECT_TRUE(owner.ok()) << owner.status();
    owners[k] = owner.value_or("");
  }
  return owners;
}

// Members of a small ring with no shared point hash, so no tie-break can apply.
bool CollisionFree(const std::vector<std::string>& members, int replicas) {
  std::vector<std::uint32_t> all;
  for (const auto& m : members) {
    for (int i = 0; i < replicas; ++i) all.push_back(PointHash(i, m));
  }
  std::sort(all.begin(), all.end());
  return std::adjacent_find(all.begin(), all.end()) == all.end();
}

TEST(Crc32Test, MatchesTheIeeeCheckValues) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"", 0x00000000u},
      {"a", 0xe8b7be43u},
      {"123456789", 0xcbf43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Crc32(text), want) << text;
  }
}

TEST(HashRingTest, EmptyRingFailsWithEmptyCircle) {
  HashRing never_set(100);
  EXPECT_EQ(never_set.Get("10.0.0.1").status().message(), "empty circle");

  HashRing emptied(100);
  emptied.Set({"10.1.2.3:8080"});
  ASSERT_TRUE(emptied.Get("10.0.0.1").ok());
  emptied.Set({});
  EXPECT_EQ(emptied.Get("10.0.0.1").status().message(), "empty circle");
  EXPECT_THAT(emptied.Members(), ::testing::IsEmpty());
  EXPECT_EQ(emptied.Points(), 0u);
}

TEST(HashRingTest, OneMemberOwnsEveryKey) {
  auto ring = NewHash();
  EXPECT_EQ(ring->replicas(), 50000);
  ring->Set({"10.1.2.3:8080"});
  for (const auto& key : SampleKeys(2000)) {
    EXPECT_EQ(Owner(*ring, key), "10.1.2.3:8080") << key;
  }
}

TEST(HashRingTest, KeyGoesToTheFirstPointStrictlyAboveItsHashAndWrapsAround) {
  // Replicas 3: every point of the member is known; keys are built to land on them.
  HashRing ring(3);
  ring.Set({"a:1", "b:2"});
  std::vector<std::pair<std::uint32_t, std::string>> points;
  for (const std::string m : {"a:1", "b:2"}) {
    for (int i = 0; i < 3; ++i) points.emplace_back(PointHash(i, m), m);
  }
  std::sort(points.begin(), points.end());
  ASSERT_EQ(ring.Points(), points.size());
  // The point key of point i hashes exactly onto that point: it belongs to the next one.
  for (const std::string m : {"a:1", "b:2"}) {
    for (int i = 0; i < 3; ++i) {
      const std::uint32_t h = PointHash(i, m);
      auto next =
          std::upper_bound(points.begin(), points.end(), std::make_pair(h, std::string("\xff")));
      if (next == points.end()) next = points.begin();  // the highest point wraps to the lowest
      EXPECT_EQ(Owner(ring, std::to_string(i) + m), next->second) << "point " << i << " of " << m;
    }
  }
}

TEST(HashRingTest, OrderOfSetDoesNotMatterWithoutCollisions) {
  const std::vector<std::string> members = {"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80",
                                            "10.0.0.4:80"};
  ASSERT_TRUE(CollisionFree(members, 2000));
  HashRing forward(2000);
  forward.Set(members);
  HashRing backward(2000);
  backward.Set({members.rbegin(), members.rend()});
  const auto keys = SampleKeys(5000);
  EXPECT_EQ(Owners(forward, keys), Owners(backward, keys));
}

TEST(HashRingTest, RemovingOneOfThreeMovesOnlyItsKeys) {
  const std::vector<std::string> members = {"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80"};
  ASSERT_TRUE(CollisionFree(members, 5000));
  HashRing ring(5000);
  ring.Set(members);
  const auto keys = SampleKeys(6000);
  const auto before = Owners(ring, keys);

  ring.Set({"10.0.0.1:80", "10.0.0.3:80"});
  EXPECT_THAT(ring.Members(), ::testing::ElementsAre("10.0.0.1:80", "10.0.0.3:80"));
  const auto after = Owners(ring, keys);
  int moved = 0;
  for (const auto& key : keys) {
    if (before.at(key) == "10.0.0.2:80") {
      EXPECT_NE(after.at(key), "10.0.0.2:80");
      ++moved;
    } else {
      EXPECT_EQ(after.at(key), before.at(key)) << key;
    }
  }
  EXPECT_GT(moved, 1000);  // about a third of the keys belonged to the removed member
}

TEST(HashRingTest, DuplicateListedMemberIsAddedOnceAndSameSetChangesNothing) {
  HashRing ring(500);
  ring.Set({"x:1", "y:2", "x:1"});
  EXPECT_THAT(ring.Members(), ::testing::ElementsAre("x:1", "y:2"));
  const std::size_t points = ring.Points();
  const auto keys = SampleKeys(500);
  const auto before = Owners(ring, keys);
  ring.Set({"y:2", "x:1"});  // same set, other order: nothing is rebuilt
  EXPECT_THAT(ring.Members(), ::testing::ElementsAre("x:1", "y:2"));
  EXPECT_EQ(ring.Points(), points);
  EXPECT_EQ(Owners(ring, keys), before);
}

// Sorted, distinct point hashes of a member.
std::vector<std::uint32_t> HashesOf(const std::string& member, int replicas) {
  std::vector<std::uint32_t> hashes;
  for (int i = 0; i < replicas; ++i) hashes.push_back(PointHash(i, member));
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

// The key whose hash is the point just below `hash` among the given members' points:
// it is owned by whoever owns `hash`.
std::string KeyJustBelow(std::uint32_t hash, const std::vector<std::string>& members,
                         int replicas) {
  std::uint32_t best = 0;
  std::string key;
  for (const auto& m : members) {
    for (int i = 0; i < replicas; ++i) {
      const std::uint32_t h = PointHash(i, m);
      if (h < hash && h >= best) {
        best = h;
        key = std::to_string(i) + m;
      }
    }
  }
  return key;
}

TEST(HashRingTest, SharedPointGoesToTheMemberAddedLaterAndLeavesWithEither) {
  // CRC-32 is linear: these two addresses share a batch of points at full size.
  const int replicas = HashRing::kDefaultReplicas;
  const std::string first = "10.0.0.1:8080";
  const std::string second = "10.0.0.220:8080";
  const auto first_hashes = HashesOf(first, replicas);
  const auto second_hashes = HashesOf(second, replicas);
  std::vector<std::uint32_t> shared;
  std::set_intersection(first_hashes.begin(), first_hashes.end(), second_hashes.begin(),
                        second_hashes.end(), std::back_inserter(shared));
  ASSERT_FALSE(shared.empty());
  const std::string key = KeyJustBelow(shared.front(), {first, second}, replicas);
  ASSERT_FALSE(key.empty());

  HashRing first_then_second(replicas);
  first_then_second.Set({first, second});
  EXPECT_EQ(first_then_second.Points(), first_hashes.size() + second_hashes.size() - shared.size());
  EXPECT_EQ(Owner(first_then_second, key), second);

  HashRing second_then_first(replicas);
  second_then_first.Set({second, first});
  EXPECT_EQ(Owner(second_then_first, key), first);

  // Removing a member deletes every hash of its point keys, whoever owns it: the
  // shared points leave the circle in both orders.
  first_then_second.Set({first});
  EXPECT_EQ(first_then_second.Points(), first_hashes.size() - shared.size());
  second_then_first.Set({first});
  EXPECT_EQ(second_then_first.Points(), first_hashes.size() - shared.size());
}

TEST(HashRingTest, EqualKeysPickTheSameMemberAcrossRings) {
  const std::vector<std::string> members = {"10.9.0.1:7001", "10.9.0.2:7001", "10.9.0.3:7001"};
  auto a = NewHash();
  auto b = NewHash();
  a->Set(members);
  b->Set(members);
  for (const auto& key : SampleKeys(300)) EXPECT_EQ(a->Get(key).value(), b->Get(key).value());
}

TEST(HashRingTest, ConcurrentGetAndSetStayConsistent) {
  HashRing ring(2000);
  const std::vector<std::string> one = {"a:1", "b:1"};
  const std::vector<std::string> two = {"b:1", "c:1"};
  ring.Set(one);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto owner = ring.Get("10.0.0.7");
      ASSERT_TRUE(owner.ok());
      ASSERT_TRUE(*owner == "a:1" || *owner == "b:1" || *owner == "c:1") << *owner;
    }
  });
  for (int i = 0; i < 50; ++i) ring.Set(i % 2 ? one : two);
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace omra::hashring
