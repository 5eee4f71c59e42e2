#include "base/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace omra {

namespace {

// Round constants: the integer part of 2^32 * |sin(i + 1)|, i = 0..63.
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline std::uint32_t LoadLittle32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void StoreLittle32(std::uint32_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// One step of round R (0..3) on step i (0..63): a = b + ((a + f(b,c,d) + X[k] + T[i]) <<< s).
template <int R>
inline void Step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 const std::uint32_t* x, int i) {
  std::uint32_t f;
  int k;
  if constexpr (R == 0) {
    f = (b & c) | (~b & d);
    k = i;
  } else if constexpr (R == 1) {
    f = (b & d) | (c & ~d);
    k = (5 * i + 1) & 15;
  } else if constexpr (R == 2) {
    f = b ^ c ^ d;
    k = (3 * i + 5) & 15;
  } else {
    f = c ^ (b | ~d);
    k = (7 * i) & 15;
  }
  a = b + std::rotl(a + f + x[k] + kSine[i], kShift[R][i & 3]);
}

// Sixteen steps of one round; the roles of a, b, c, d rotate every step.
template <int R>
inline void Round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                  const std::uint32_t* x) {
  for (int i = 16 * R; i < 16 * R + 16; i += 4) {
    Step<R>(a, b, c, d, x, i);
    Step<R>(d, a, b, c, x, i + 1);
    Step<R>(c, d, a, b, x, i + 2);
    Step<R>(b, c, d, a, x, i + 3);
  }
}

}  // namespace

Md5::Md5() { Reset(); }

void Md5::Reset() {
  state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  length_ = 0;
}

void Md5::Blocks(const std::uint8_t* data, std::size_t count) {
  std::uint32_t x[16];
  for (std::size_t n = 0; n < count; ++n, data += 64) {
    for (int j = 0; j < 16; ++j) x[j] = LoadLittle32(data + 4 * j);
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    Round<0>(a, b, c, d, x);
    Round<1>(a, b, c, d, x);
    Round<2>(a, b, c, d, x);
    Round<3>(a, b, c, d, x);
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }
}

void Md5::Update(const void* data, std::size_t size) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  const std::size_t held = length_ % 64;
  length_ += size;
  if (held != 0) {
    const std::size_t take = std::min(size, 64 - held);
    std::memcpy(buffer_ + held, in, take);
    in += take;
    size -= take;
    if (held + take < 64) return;
    Blocks(buffer_, 1);
  }
  Blocks(in, size / 64);
  in += size / 64 * 64;
  if (size % 64 != 0) std::memcpy(buffer_, in, size % 64);
}

Md5::Digest Md5::Finish() {
  // Padding: one 1 bit, zeros up to 56 bytes modulo 64, then the message
  // length in bits, little-endian.
  const std::uint64_t bits = length_ * 8;
  std::uint8_t pad[72] = {0x80};
  const std::size_t held = length_ % 64;
  const std::size_t pad_size = held < 56 ? 56 - held : 120 - held;
  std::uint8_t length_bytes[8];
  StoreLittle32(static_cast<std::uint32_t>(bits), length_bytes);
  StoreLittle32(static_cast<std::uint32_t>(bits >> 32), length_bytes + 4);
  Update(pad, pad_size);
  Update(length_bytes, 8);
  Digest digest;
  for (int i = 0; i < 4; ++i) StoreLittle32(state_[i], digest.data() + 4 * i);
  Reset();
  return digest;
}

std::string Md5HexOf(const Md5::Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

std::string Md5Hex(std::string_view bytes) {
  Md5 md5;
  md5.Update(bytes);
  return Md5HexOf(md5.Finish());
}

}  // namespace omra
