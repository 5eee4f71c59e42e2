#include "base/host_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace omra {
namespace {

bool IsV4Mapped(const in6_addr& a) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, kPrefix, sizeof(kPrefix)) == 0;
}

// Base-10 integer with an optional sign, like a plain string-to-int conversion.
bool ParseOctet(std::string_view part) {
  bool negative = false;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    negative = part[0] == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return false;
  std::uint64_t value = 0;
  const auto res = std::from_chars(part.data(), part.data() + part.size(), value);
  if (res.ec != std::errc() || res.ptr != part.data() + part.size()) return false;
  if (negative) return value == 0;
  return value <= 255;
}

}  // namespace

absl::StatusOr<IPv4> PickLocalIP(const ifaddrs* list) {
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    IPv4 ip{};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::memcpy(ip.data(), &sin->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (!IsV4Mapped(sin6->sin6_addr)) continue;  // IPv6 proper, loopback ::1 included
      std::memcpy(ip.data(), sin6->sin6_addr.s6_addr + 12, 4);
    } else {
      continue;
    }
    if (ip[0] == 127) continue;  // loopback
    return ip;
  }
  return absl::NotFoundError("no ip address");
}

absl::StatusOr<IPv4> ReadLocalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const int err = errno;
    return absl::UnavailableError(absl::StrCat("list interface addresses: ", std::strerror(err)));
  }
  absl::StatusOr<IPv4> ip = PickLocalIP(list);
  ::freeifaddrs(list);
  return ip;
}

std::string FormatIPv4(const IPv4& ip) {
  return absl::StrCat(ip[0], ".", ip[1], ".", ip[2], ".", ip[3]);
}

bool IsIP(std::string_view text) {
  int parts = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (++parts > 4 || !ParseOctet(part)) return false;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace omra
