#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace omra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Config MustParse(const std::string& text) {
  absl::StatusOr<Config> cfg = ParseConfig(text);
  EXPECT_TRUE(cfg.ok()) << cfg.status();
  return cfg.ok() ? *cfg : Config{};
}

std::string ParseError(const std::string& text) {
  absl::StatusOr<Config> cfg = ParseConfig(text);
  EXPECT_FALSE(cfg.ok()) << "parsed although it should fail:\n" << text;
  return cfg.ok() ? "" : std::string(cfg.status().message());
}

TEST(ConfigTest, FullFileFillsEverySection) {
  absl::StatusOr<Config> read = ReadConfigFile(OMRA_FIXTURES_DIR "/config/full.toml");
  ASSERT_TRUE(read.ok()) << read.status();
  const Config& c = *read;
  EXPECT_DOUBLE_EQ(c.Cgroup.Cpu, 0.5);
  EXPECT_EQ(c.Cgroup.Memory, 512);
  EXPECT_TRUE(c.Cgroup.Enable);
  EXPECT_EQ(c.Service.IP, "127.0.0.1");
  EXPECT_EQ(c.Service.Port, "8080");
  EXPECT_EQ(c.Service.AgentMasterRegisterName, "agentmaster");
  EXPECT_EQ(c.Plugin.Dir, "/tmp/omra/plugins/");
  EXPECT_EQ(c.Log.Dir, "/tmp/omra/log");
  EXPECT_EQ(c.Log.File, "agent.log");
  EXPECT_EQ(c.Log.Level, "Warn");
  EXPECT_TRUE(c.Log.Debug);
  EXPECT_EQ(c.Naming.Driver, "etcd");
  EXPECT_THAT(c.Naming.Endpoints, ElementsAre("127.0.0.1:2379", "127.0.0.1:22379"));
  EXPECT_EQ(c.Naming.Username, "agent");
  EXPECT_EQ(c.Naming.Password, "s3cret");
  EXPECT_TRUE(c.Collector.OsMetricScrapeEnable);
  EXPECT_EQ(c.Collector.OsMetricScrapeInterval, 15);
  EXPECT_TRUE(c.Collector.HardwareMetricScrapeEnable);
  EXPECT_EQ(c.Collector.HardwareScrpaeInterval, 120);
  EXPECT_TRUE(c.HasReceiver);
  EXPECT_EQ(c.Receiver.DataDir, "/tmp/omra/data");
  EXPECT_EQ(c.Receiver.Namespace, "ops");
  EXPECT_EQ(c.Receiver.RegisterName, "receiver");
  EXPECT_EQ(c.Receiver.Token, "t0ken");
}

TEST(ConfigTest, KeysAndSectionsMatchWithoutRegardToCase) {
  const Config c = MustParse(R"(
[service]
ip = "10.0.0.7"
PORT = "9000"
[COLLECTOR]
osmetricscrapeenable = true
[receiver]
token = "x"
)");
  EXPECT_EQ(c.Service.IP, "10.0.0.7");
  EXPECT_EQ(c.Service.Port, "9000");
  EXPECT_TRUE(c.Collector.OsMetricScrapeEnable);
  EXPECT_TRUE(c.HasReceiver);
  EXPECT_EQ(c.Receiver.Token, "x");
}

TEST(ConfigTest, ExactKeyWinsOverOtherCase) {
  const Config c = MustParse(R"(
[Service]
ip = "10.0.0.1"
IP = "10.0.0.2"
Ip = "10.0.0.3"
)");
  EXPECT_EQ(c.Service.IP, "10.0.0.2");
}

TEST(ConfigTest, CorrectlySpeltHardwareIntervalIsNotTheKey) {
  // The record's key is the misspelt "HardwareScrpaeInterval"; the dictionary
  // spelling is an unknown key and ignored, leaving the zero (default) value.
  const Config c = MustParse(R"(
[Collector]
HardwareMetricScrapeEnable = true
HardwareScrapeInterval = 30
)");
  EXPECT_EQ(c.Collector.HardwareScrpaeInterval, 0);
  EXPECT_TRUE(c.Collector.HardwareMetricScrapeEnable);
}

TEST(ConfigTest, MissingSectionsAndKeysTakeZeroValues) {
  const Config c = MustParse("[Log]\nFile = \"a.log\"\n");
  EXPECT_EQ(c.Log.File, "a.log");
  EXPECT_EQ(c.Service.IP, "");
  EXPECT_EQ(c.Collector.OsMetricScrapeInterval, 0);
  EXPECT_FALSE(c.Cgroup.Enable);
  EXPECT_TRUE(c.Naming.Endpoints.empty());
  EXPECT_FALSE(c.HasReceiver);
}

TEST(ConfigTest, EmptyReceiverTableCountsAsPresent) {
  EXPECT_TRUE(MustParse("[Receiver]\n").HasReceiver);
}

TEST(ConfigTest, IntegerCpuIsAcceptedAsWholeCores) {
  EXPECT_DOUBLE_EQ(MustParse("[Cgroup]\nCpu = 2\n").Cgroup.Cpu, 2.0);
}

TEST(ConfigTest, UnknownKeysAndSectionsAreIgnored) {
  const Config c = MustParse(R"(
[Service]
Port = "1"
Colour = "blue"
[Extra]
x = 1
)");
  EXPECT_EQ(c.Service.Port, "1");
}

struct BadCase {
  const char* name;
  const char* text;
  const char* error_part;
};

class ConfigErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(ConfigErrorTest, FailsWithClearText) {
  EXPECT_THAT(ParseError(GetParam().text), HasSubstr(GetParam().error_part));
}

INSTANTIATE_TEST_SUITE_P(
    WrongTypesAndSyntax, ConfigErrorTest,
    ::testing::Values(
        BadCase{"IntegerPort", "[Service]\nPort = 8080\n",
                "cannot load integer value of Service.Port (line 2, column 8) into a string"},
        BadCase{"CaseFoldedKeyStillTyped", "[service]\nport = 8080\n", "Service.Port"},
        BadCase{"StringInterval", "[Collector]\nOsMetricScrapeInterval = \"10\"\n",
                "cannot load string value of Collector.OsMetricScrapeInterval"},
        BadCase{"FloatInterval", "[Collector]\nHardwareScrpaeInterval = 1.5\n",
                "cannot load float value of Collector.HardwareScrpaeInterval"},
        BadCase{"StringBool", "[Log]\nDebug = \"true\"\n", "into a boolean"},
        BadCase{"StringCpu", "[Cgroup]\nCpu = \"1\"\n", "into a float"},
        BadCase{"EndpointNotAString", "[Naming]\nEndpoints = [\"a\", 2]\n",
                "Naming.Endpoints[1]"},
        BadCase{"EndpointsNotAList", "[Naming]\nEndpoints = \"a\"\n", "list of strings"},
        BadCase{"SectionNotATable", "Service = \"x\"\n", "cannot load string value of Service"},
        BadCase{"Syntax", "[Service\nIP = \"1\"\n", "toml: line 1"},
        BadCase{"DuplicateKey", "[Log]\nFile = \"a\"\nFile = \"b\"\n", "toml: line 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigTest, UnreadableFileNamesThePath) {
  absl::StatusOr<Config> cfg = ReadConfigFile("/nonexistent/omra/config.toml");
  ASSERT_FALSE(cfg.ok());
  EXPECT_THAT(std::string(cfg.status().message()),
              HasSubstr("/nonexistent/omra/config.toml: No such file or directory"));
  absl::StatusOr<Config> dir = ReadConfigFile(OMRA_FIXTURES_DIR "/config");
  ASSERT_FALSE(dir.ok());
  EXPECT_THAT(std::string(dir.status().message()), HasSubstr("Is a directory"));
}

// Periods are bounded before any conversion: one day at most, never negative.
TEST(ConfigBoundsTest, ValuesOutOfRangeFailNamingTheKey) {
  const std::pair<const char*, const char*> bad[] = {
      {"[Collector]\nOsMetricScrapeInterval = 9223372036854775807\n",
       "Collector.OsMetricScrapeInterval = 9223372036854775807 is out of range"},
      {"[Collector]\nOsMetricScrapeInterval = -1\n",
       "Collector.OsMetricScrapeInterval = -1 is out of range"},
      {"[Collector]\nOsMetricScrapeInterval = 86401\n", "Collector.OsMetricScrapeInterval"},
      {"[Collector]\nHardwareScrpaeInterval = -9223372036854775808\n",
       "Collector.HardwareScrpaeInterval = -9223372036854775808 is out of range"},
      {"[Collector]\nHardwareScrpaeInterval = 86401\n", "Collector.HardwareScrpaeInterval"},
      {"[collector]\nhardwarescrpaeinterval = 100000\n", "Collector.HardwareScrpaeInterval"},
      {"[Cgroup]\nCpu = -0.5\n", "Cgroup.Cpu = -0.5 is out of range"},
      {"[Cgroup]\nCpu = nan\n", "Cgroup.Cpu = nan is out of range"},
      {"[Cgroup]\nCpu = inf\n", "Cgroup.Cpu = inf is out of range"},
      {"[Cgroup]\nCpu = 1e300\n", "Cgroup.Cpu"},
      {"[Cgroup]\nMemory = -1\n", "Cgroup.Memory = -1 is out of range"},
      {"[Cgroup]\nMemory = 9223372036854775807\n", "Cgroup.Memory"},
  };
  for (const auto& [text, want] : bad) EXPECT_THAT(ParseError(text), HasSubstr(want)) << text;

  const Config edge = MustParse(
      "[Collector]\nOsMetricScrapeInterval = 86400\nHardwareScrpaeInterval = 0\n"
      "[Cgroup]\nCpu = 65536\nMemory = 1073741824\n");
  EXPECT_EQ(edge.Collector.OsMetricScrapeInterval, 86400);
  EXPECT_EQ(edge.Collector.HardwareScrpaeInterval, 0);
  EXPECT_EQ(edge.Cgroup.Memory, 1073741824);
}

// Only a regular file of at most 1 MiB is read; nothing blocks or grows.
class ConfigFileKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/omra-config-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string dir_;
};

TEST_F(ConfigFileKindTest, OnlyRegularFilesUpToOneMiBAreRead) {
  const std::string fifo = Path("fifo.toml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = Path("big.toml");
  // A valid document of 2 MiB: a comment line that long.
  Write(big, "# " + std::string(2 << 20, 'x') + "\n[Receiver]\n");
  const std::string limit = Path("limit.toml");
  std::string at_limit = "[Receiver]\n# ";
  at_limit.append(kMaxConfigFileBytes - at_limit.size() - 1, 'x').push_back('\n');
  Write(limit, at_limit);

  const std::pair<std::string, const char*> refused[] = {
      {"/dev/zero", "/dev/zero: is a character device: the configuration must be a regular file"},
      {fifo, "fifo.toml: is a FIFO"},  // without a writer: must not block
      {dir_, "Is a directory"},
      {big, "big.toml is larger than 1048576 bytes (1 MiB)"},
  };
  for (const auto& [path, want] : refused) {
    absl::StatusOr<Config> cfg = ReadConfigFile(path);
    ASSERT_FALSE(cfg.ok()) << path;
    EXPECT_THAT(std::string(cfg.status().message()), HasSubstr(want));
  }
  absl::StatusOr<Config> exact = ReadConfigFile(limit);
  ASSERT_TRUE(exact.ok()) << exact.status();
  EXPECT_TRUE(exact->HasReceiver);
}

TEST(ConfigTest, GetConfigReturnsTheLastPublishedCopy) {
  Config c;
  c.Service.IP = "1.2.3.4";
  SetConfig(c);
  Config copy = GetConfig();
  copy.Service.IP = "changed";
  EXPECT_EQ(GetConfig().Service.IP, "1.2.3.4");
  SetConfig(Config{});
  EXPECT_EQ(GetConfig().Service.IP, "");
}

TEST(KlogConfCacheTest, EmptyAnswerNeverClearsRules) {
  KlogConfCache cache;
  EXPECT_EQ(cache.UpdateKlogConfCache({}), 0u);
  EXPECT_TRUE(cache.GetItems().empty());
  EXPECT_EQ(cache.UpdateKlogConfCache({{1, "I/O error", "disk", "io"}, {2, "Oops", "", "oops"}}),
            2u);
  EXPECT_TRUE(KlogConfInited.load());
  EXPECT_EQ(cache.UpdateKlogConfCache({}), 0u);
  const auto items = cache.GetItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Id, 1);
  EXPECT_EQ(items[0].Name, "I/O error");
  EXPECT_EQ(items[1].ShortName, "oops");
  EXPECT_EQ(cache.UpdateKlogConfCache({{3, "x", "", "y"}}), 1u);
  EXPECT_EQ(cache.GetItems().size(), 1u);
}

TEST(KlogConfCacheTest, ReadersSeeWholeListsWhileAWriterReplacesThem) {
  KlogConfCache cache;
  std::vector<KlogConf> a(3, KlogConf{1, "a", "", "a"});
  std::vector<KlogConf> b(5, KlogConf{2, "b", "", "b"});
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) cache.UpdateKlogConfCache(i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    const auto items = cache.GetItems();
    if (items.empty()) continue;
    const std::size_t want = items[0].Id == 1 ? 3 : 5;
    ASSERT_EQ(items.size(), want);
    for (const auto& it : items) ASSERT_EQ(it.Id, items[0].Id);
  }
  writer.join();
}

}  // namespace
}  // namespace omra::config
