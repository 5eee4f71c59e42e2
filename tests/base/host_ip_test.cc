#include "base/host_ip.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace omra {
namespace {

TEST(IsIPTest, DottedQuadRules) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"10.0.0.1", true},   {"010.0.0.1", true},  {"+1.2.3.4", true},   {"0.0.0.0", true},
      {"255.255.255.255", true}, {"-0.1.2.3", true},
      {"1.2.3", false},     {"1.2.3.4.5", false}, {"1.2.3.256", false}, {"1.2.3.-1", false},
      {"a.b.c.d", false},   {"", false},          {"1..2.3", false},    {"1.2.3.", false},
      {" 1.2.3.4", false},  {"1.2.3.4 ", false},  {"auto", false},      {"Auto", false},
      {"1.2.3.99999999999999999999", false},      {"+.1.2.3", false},   {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIP(c.text), c.want) << '"' << c.text << '"';
}

// A hand-built interface list, as getifaddrs would report it.
class InterfaceList {
 public:
  InterfaceList& V4(const char* addr, bool with_mask = true) {
    sockaddr_in& sa = v4_.emplace_back();
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    return Add(reinterpret_cast<sockaddr*>(&sa), with_mask);
  }
  InterfaceList& V6(const char* addr) {
    sockaddr_in6& sa = v6_.emplace_back();
    sa.sin6_family = AF_INET6;
    inet_pton(AF_INET6, addr, &sa.sin6_addr);
    return Add(reinterpret_cast<sockaddr*>(&sa), true);
  }
  InterfaceList& Packet() { return Add(&packet_, true); }
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  InterfaceList& Add(sockaddr* addr, bool with_mask) {
    ifaddrs& e = entries_.emplace_back();
    e.ifa_name = const_cast<char*>("eth0");
    e.ifa_addr = addr;
    e.ifa_netmask = with_mask ? &mask_ : nullptr;
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &e;
    return *this;
  }
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
  sockaddr mask_{AF_INET, {}};
  sockaddr packet_{AF_PACKET, {}};
};

std::string Pick(const InterfaceList& list) {
  absl::StatusOr<IPv4> ip = PickLocalIP(list.head());
  return ip.ok() ? FormatIPv4(*ip) : std::string(ip.status().message());
}

TEST(PickLocalIPTest, FirstNonLoopbackIPv4FormWins) {
  EXPECT_EQ(Pick(InterfaceList().Packet().V4("127.0.0.1").V4("10.1.2.3").V4("192.168.0.1")),
            "10.1.2.3");
  EXPECT_EQ(Pick(InterfaceList().V6("fe80::1").V6("::ffff:172.16.0.9").V4("10.0.0.1")),
            "172.16.0.9");
  EXPECT_EQ(Pick(InterfaceList().V4("169.254.1.1")), "169.254.1.1");  // link-local is fine
  EXPECT_EQ(Pick(InterfaceList().V4("10.9.9.9", /*with_mask=*/false).V4("10.0.0.2")), "10.0.0.2");
}

TEST(PickLocalIPTest, OnlyLoopbackAndIPv6MeansNoAddress) {
  EXPECT_EQ(Pick(InterfaceList().V4("127.0.0.1").V6("::1").V6("2001:db8::1").V6("::ffff:127.0.0.1")),
            "no ip address");
  EXPECT_EQ(Pick(InterfaceList()), "no ip address");
}

TEST(ReadLocalIPTest, RealHostGivesADottedQuadOrNoAddress) {
  absl::StatusOr<IPv4> ip = ReadLocalIP();
  if (ip.ok()) {
    EXPECT_TRUE(IsIP(FormatIPv4(*ip)));
    EXPECT_NE((*ip)[0], 127);
  } else {
    EXPECT_EQ(std::string(ip.status().message()), "no ip address");
  }
}

}  // namespace
}  // namespace omra
