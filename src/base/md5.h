// MD5 message digest (RFC 1321), for checksums of downloaded files. Not for
// anything that needs collision resistance.
//
// Md5 is a streaming digest: feed the message in pieces of any size with
// Update, then Finish once. Thread-compatible: one caller at a time per
// instance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace omra {

class Md5 {
 public:
  using Digest = std::array<std::uint8_t, 16>;

  Md5();

  void Update(const void* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }

  // The digest of everything fed so far. The object starts over afterwards,
  // ready for a new message.
  [[nodiscard]] Digest Finish();

 private:
  void Reset();
  // Folds whole 64-byte blocks into state_.
  void Blocks(const std::uint8_t* data, std::size_t count);

  std::array<std::uint32_t, 4> state_;
  std::uint64_t length_ = 0;   // bytes fed since the start
  std::uint8_t buffer_[64];    // the unfolded tail: length_ % 64 bytes
};

// 32 lower-case hexadecimal digits.
std::string Md5HexOf(const Md5::Digest& digest);

// The lower-case hexadecimal MD5 of `bytes`.
std::string Md5Hex(std::string_view bytes);

}  // namespace omra
