#include "base/md5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

namespace omra {
namespace {

TEST(Md5Test, DigestsOfTheReferenceSuite) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(Md5Hex(input), digest) << input;
}

// Messages whose padding falls on each side of a block boundary: 55 bytes
// leave room for the length in the same block, 56..63 push it into the next.
TEST(Md5Test, PaddingAroundTheBlockBoundary) {
  // Reference digests of 'a' repeated n times.
  const std::pair<std::size_t, std::string> cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const auto& [n, digest] : cases) EXPECT_EQ(Md5Hex(std::string(n, 'a')), digest) << n;
}

TEST(Md5Test, PiecewiseFeedMatchesOneShotAndMd5sum) {
  std::mt19937 random(12345);
  std::string data(5 * 1024 * 1024 + 17, '\0');
  for (char& c : data) c = static_cast<char>(random());

  const std::string one_shot = Md5Hex(data);
  Md5 md5;
  const std::size_t pieces[] = {1, 3, 63, 64, 65, 127, 4093, 65537, 0, 7};
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < data.size(); ++i) {
    const std::size_t n = std::min(pieces[i % std::size(pieces)], data.size() - pos);
    md5.Update(data.data() + pos, n);
    pos += n;
  }
  EXPECT_EQ(Md5HexOf(md5.Finish()), one_shot);
  // The object starts over after Finish.
  md5.Update("abc");
  EXPECT_EQ(Md5HexOf(md5.Finish()), "900150983cd24fb0d6963f7d28e17f72");

  const std::string path =
      ::testing::TempDir() + "/omra_md5_" + std::to_string(::getpid()) + ".bin";
  std::ofstream(path, std::ios::binary) << data;
  FILE* pipe = ::popen(("md5sum " + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {0};
  ASSERT_NE(std::fgets(line, sizeof(line), pipe), nullptr);
  ::pclose(pipe);
  std::remove(path.c_str());
  EXPECT_EQ(std::string(line).substr(0, 32), one_shot);
}

}  // namespace
}  // namespace omra
