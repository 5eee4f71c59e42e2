#include "hashring/hash_ring.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "absl/status/status.h"

namespace omra::hashring {
namespace {

constexpr std::uint32_t HashOf(std::uint64_t point) {
  return static_cast<std::uint32_t>(point >> 32);
}
constexpr std::uint32_t OwnerOf(std::uint64_t point) { return static_cast<std::uint32_t>(point); }
constexpr std::uint64_t MakePoint(std::uint32_t hash, std::uint32_t owner) {
  return static_cast<std::uint64_t>(hash) << 32 | owner;
}

}  // namespace

std::uint32_t Crc32(std::string_view text) {
  const auto* bytes = reinterpret_cast<const Bytef*>(text.data());
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a 32-bit length; keys are short, but stay correct for long texts.
  while (!text.empty()) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(text.size(), 1u << 30));
    crc = crc32(crc, bytes, chunk);
    bytes += chunk;
    text.remove_prefix(chunk);
  }
  return static_cast<std::uint32_t>(crc);
}

HashRing::HashRing(int replicas) : replicas_(replicas > 0 ? replicas : 1) {}

std::unique_ptr<HashRing> NewHash() {
  return std::make_unique<HashRing>(HashRing::kDefaultReplicas);
}

void HashRing::AppendHashes(const std::string& member, std::vector<std::uint32_t>& out) const {
  // Point key i is decimal(i) followed by the member text; the digits are
  // written in place in front of one copy of the member.
  constexpr std::size_t kMaxDigits = 10;
  std::string key(kMaxDigits, '\0');
  key += member;
  char* const digits_end = key.data() + kMaxDigits;
  const char* const key_end = key.data() + key.size();
  for (int i = 0; i < replicas_; ++i) {
    char buf[kMaxDigits];
    const auto res = std::to_chars(buf, buf + sizeof(buf), i);
    const auto len = static_cast<std::size_t>(res.ptr - buf);
    char* const start = digits_end - len;
    std::memcpy(start, buf, len);
    out.push_back(Crc32(std::string_view(start, static_cast<std::size_t>(key_end - start))));
  }
}

void HashRing::Set(const std::vector<std::string>& members) {
  std::unique_lock lock(mu_);
  const std::unordered_set<std::string_view> wanted(members.begin(), members.end());
  const bool unchanged = wanted.size() == members_.size() &&
                         std::all_of(members_.begin(), members_.end(),
                                     [&](const std::string& m) { return wanted.contains(m); });
  if (unchanged) return;

  std::vector<std::string> gone;
  for (const std::string& m : members_) {
    if (!wanted.contains(m)) gone.push_back(m);
  }
  if (!gone.empty()) RemoveLocked(gone);

  std::unordered_set<std::string_view> present(members_.begin(), members_.end());
  std::vector<std::string> added;
  for (const std::string& m : members) {
    if (present.insert(m).second) added.push_back(m);
  }
  if (!added.empty()) AddLocked(added);
}

void HashRing::RemoveLocked(const std::vector<std::string>& gone) {
  // Every hash of a removed member's point keys leaves the circle, whoever owns it now.
  std::vector<std::uint32_t> dropped;
  dropped.reserve(gone.size() * static_cast<std::size_t>(replicas_));
  for (const std::string& m : gone) AppendHashes(m, dropped);
  std::sort(dropped.begin(), dropped.end());

  // Renumber the remaining members; a point still on the circle never belongs to
  // a removed member, since all of that member's hashes were dropped.
  std::vector<std::uint32_t> renumber(members_.size(), 0);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (std::find(gone.begin(), gone.end(), members_[i]) == gone.end()) {
      renumber[i] = static_cast<std::uint32_t>(kept.size());
      kept.push_back(std::move(members_[i]));
    }
  }
  members_ = std::move(kept);

  // points_ and dropped are both ascending: one linear pass filters the circle.
  std::size_t out = 0;
  auto d = dropped.begin();
  for (const std::uint64_t p : points_) {
    while (d != dropped.end() && *d < HashOf(p)) ++d;
    if (d != dropped.end() && *d == HashOf(p)) continue;
    points_[out++] = MakePoint(HashOf(p), renumber[OwnerOf(p)]);
  }
  points_.resize(out);
}

void HashRing::AddLocked(const std::vector<std::string>& added) {
  // All new points in one vector; members added later get higher indexes, so
  // after sorting, the last of equal hashes belongs to the member added last.
  std::vector<std::uint64_t> fresh;
  fresh.reserve(added.size() * static_cast<std::size_t>(replicas_));
  std::vector<std::uint32_t> hashes;
  hashes.reserve(static_cast<std::size_t>(replicas_));
  for (const std::string& m : added) {
    const auto owner = static_cast<std::uint32_t>(members_.size());
    members_.push_back(m);
    hashes.clear();
    AppendHashes(m, hashes);
    for (const std::uint32_t h : hashes) fresh.push_back(MakePoint(h, owner));
  }
  std::sort(fresh.begin(), fresh.end());
  std::size_t unique = 0;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (i + 1 < fresh.size() && HashOf(fresh[i + 1]) == HashOf(fresh[i])) continue;
    fresh[unique++] = fresh[i];
  }
  fresh.resize(unique);
  if (points_.empty()) {
    points_ = std::move(fresh);
    return;
  }

  // Merge two ascending sequences; on equal hashes the new member takes the point.
  std::vector<std::uint64_t> merged;
  merged.reserve(points_.size() + fresh.size());
  auto p = points_.begin();
  auto f = fresh.begin();
  while (p != points_.end() && f != fresh.end()) {
    if (HashOf(*p) < HashOf(*f)) {
      merged.push_back(*p++);
    } else {
      if (HashOf(*p) == HashOf(*f)) ++p;
      merged.push_back(*f++);
    }
  }
  merged.insert(merged.end(), p, points_.end());
  merged.insert(merged.end(), f, fresh.end());
  points_ = std::move(merged);
}

absl::StatusOr<std::string> HashRing::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (points_.empty()) return absl::NotFoundError("empty circle");
  // The first point whose hash is strictly above the key's, else the lowest one.
  const std::uint64_t last_at_hash = MakePoint(Crc32(key), UINT32_MAX);
  auto it = std::upper_bound(points_.begin(), points_.end(), last_at_hash);
  if (it == points_.end()) it = points_.begin();
  return members_[OwnerOf(*it)];
}

std::vector<std::string> HashRing::Members() const {
  std::shared_lock lock(mu_);
  return members_;
}

std::size_t HashRing::Points() const {
  std::shared_lock lock(mu_);
  return points_.size();
}

}  // namespace omra::hashring
