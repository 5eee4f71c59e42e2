// Consistent-hash ring that maps a key (the host IP text) onto one member of a
// set of instance addresses.
//
// Every member owns `replicas` points on a 32-bit circle; point i of member m
// sits at CRC-32 (IEEE) of the text decimal(i) + m. When two points fall on the
// same hash, the member added later owns it; removing a member deletes every
// hash of its own point keys, including points it had lost to a later member.
// A key belongs to the owner of the first point strictly above the key's hash,
// wrapping around to the lowest point.
//
// Thread-safe: Set takes the write lock, Get the read lock.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace omra::hashring {

class HashRing {
 public:
  static constexpr int kDefaultReplicas = 50000;

  explicit HashRing(int replicas = kDefaultReplicas);
  HashRing(const HashRing&) = delete;
  HashRing& operator=(const HashRing&) = delete;

  // Makes the member set equal to `members`: members not listed are removed
  // first, then listed texts that are not yet members are added in list order (a
  // text listed twice is added once). An unchanged set costs only the comparison.
  void Set(const std::vector<std::string>& members);

  // The member that owns `key`; "empty circle" when there are no members.
  [[nodiscard]] absl::StatusOr<std::string> Get(std::string_view key) const;

  // Current members in the order they were added.
  std::vector<std::string> Members() const;
  // Number of distinct points on the circle.
  std::size_t Points() const;

  int replicas() const { return replicas_; }

 private:
  // Appends the hashes of the point keys of `member` to `out`, in point order.
  void AppendHashes(const std::string& member, std::vector<std::uint32_t>& out) const;
  void RemoveLocked(const std::vector<std::string>& gone);
  // Adds members that are not on the ring yet, in order.
  void AddLocked(const std::vector<std::string>& added);

  const int replicas_;
  mutable std::shared_mutex mu_;
  std::vector<std::string> members_;  // guarded by mu_; in order of addition
  // guarded by mu_: one entry per point, hash << 32 | index into members_;
  // ascending, and no hash appears twice.
  std::vector<std::uint64_t> points_;
};

// An empty ring with 50000 points per member.
std::unique_ptr<HashRing> NewHash();

// CRC-32 (IEEE 802.3, as in zlib, Ethernet and PNG) of the bytes of `text`.
std::uint32_t Crc32(std::string_view text);

}  // namespace omra::hashring
