// Host IP helpers: the address that identifies this host in samples, requests
// to the agent master, the hash ring and the HTTP listen address.
#pragma once

#include <ifaddrs.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace omra {

using IPv4 = std::array<std::uint8_t, 4>;

// The first non-loopback interface address with an IPv4 form (IPv4, or IPv6
// in the IPv4-mapped form), in the order the system lists them. Entries
// without an address or a mask, loopback and other IPv6 addresses are
// skipped; private and link-local ranges are not. Fails with "no ip address"
// when none qualifies, or with the listing error.
[[nodiscard]] absl::StatusOr<IPv4> ReadLocalIP();
// The same choice over a given interface list (for tests).
[[nodiscard]] absl::StatusOr<IPv4> PickLocalIP(const ifaddrs* list);

// Dotted quad, e.g. "10.0.0.1".
std::string FormatIPv4(const IPv4& ip);

// True for four dot-separated base-10 integers in 0..255 (a leading sign and
// leading zeros are accepted: "010.0.0.1", "+1.2.3.4").
bool IsIP(std::string_view text);

}  // namespace omra
