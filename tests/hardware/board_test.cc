#include "hardware/board.h"

#include <string>

#include "gtest/gtest.h"

namespace omra::hardware {
namespace {

TEST(DevicePathTest, OnlyPlainPathsUnderDevAreDevices) {
  const std::pair<std::string, bool> cases[] = {
      {"/dev/sda", true},
      {"/dev/disk/by-id/wwn-0x5000c500a1b2c3d4", true},
      {"/dev/nvme0n1", true},
      {"/dev/cciss/c0d0", true},
      {"", false},
      {"/dev/", false},
      {"/dev", false},
      {"sda", false},
      {"-", false},
      {"--scan", false},
      {"/etc/shadow", false},
      {"/devices/sda", false},
      {"dev/sda", false},
      {"/dev/../etc/shadow", false},
      {"/dev/disk/../../root", false},
      {"/dev/./sda", false},
      {"/dev/sda/..", false},
      {"/dev/sda -d", false},
      {"/dev/sda\t", false},
      {"/dev/sda\n/etc/passwd", false},
      {std::string("/dev/sda\0x", 10), false},
      {"/dev/sd\x7f", false},
      {"/dev/\xc3\xa9", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsDevicePath(path), want) << path;
}

}  // namespace
}  // namespace omra::hardware
