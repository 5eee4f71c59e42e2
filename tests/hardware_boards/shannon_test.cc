// The Shannon board against a /sys/block tree written for these tests and a
// device directory of links to a real block device of the test machine.
#include "hardware/boards/shannon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hardware_boards/board_checks.h"
#include "hardware_boards/board_test_env.h"

namespace omra::hardware {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Locations;
using testing::ReadFixture;

// Some block device node of this machine, "" when there is none.
std::string AnyBlockDevice() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    struct stat st;
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return entry.path();
  }
  return "";
}

class ShannonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    block_ = AnyBlockDevice();
    if (block_.empty()) GTEST_SKIP() << "no block device node to stand in for a card";
    env_.context().tools.sys_block = std::string(OMRA_FIXTURES_DIR) + "/hardware/shannon/sys_block";
    dev_ = env_.PathOf("dev");
    std::filesystem::create_directory(dev_);
    // Cards dfa, dfb, dfd, dfe, dfg; a partition of dfa; a regular file; a
    // dangling link; a disk that is not a card.
    for (const char* card : {"dfa", "dfb", "dfd", "dfe", "dfg", "dfa1", "sda"}) Link(card, block_);
    std::ofstream(dev_ + "/dfc") << "not a device\n";
    Link("dfz", dev_ + "/missing");
    env_.runner().Answer({"lspci", "-v", "-s", "0000:3b:00.0"},
                         ReadFixture("shannon/lspci_v_shannon.txt"));
    env_.runner().Answer({"lspci", "-v", "-s", "0000:5e:00.0"},
                         ReadFixture("shannon/lspci_v_shannon.txt"));
    env_.runner().Fail({"lspci", "-v", "-s", "0000:b1:00.0"});
    board_ = std::make_unique<Shannon>(env_.context(), dev_);
  }

  void Link(const std::string& name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), (dev_ + "/" + name).c_str()), 0) << name;
  }

  std::vector<Info> Load() {
    board_->LoadBasicInfo();
    return *board_->infos();
  }

  testing::BoardTestEnv env_;
  std::string block_;
  std::string dev_;
  std::unique_ptr<Shannon> board_;
};

TEST_F(ShannonTest, EveryCardBlockDeviceBecomesADrive) {
  std::vector<Info> infos = Load();
  ASSERT_EQ(infos.size(), 1u);
  const Info& c = infos[0];
  EXPECT_EQ(c.Type, "shannon");
  EXPECT_EQ(c.CtrlID, "");
  // dfa1 (partition), dfc (regular file), sda and the dangling dfz are no
  // cards; dfd's lspci query failed.
  ASSERT_THAT(Locations(c.PD), ElementsAre("dfa", "dfb", "dfe", "dfg"));
  EXPECT_TRUE(env_.LoggedError("open dir %s stat failed"));
  EXPECT_TRUE(env_.LoggedError("cmd exec : %s -v -s %s"));

  const PD& dfa = c.PD[0];
  EXPECT_EQ(dfa.Type, "SSD");
  EXPECT_EQ(dfa.Protocol, "pcie");
  EXPECT_EQ(dfa.Disk, "/dev/dfa");
  EXPECT_EQ(dfa.Stat, "readwrite");
  EXPECT_TRUE(dfa.Health);
  EXPECT_EQ(dfa.Size, 6251233968ull * 512);
  EXPECT_FLOAT_EQ(dfa.Info.LifeRemain, 98);
  EXPECT_EQ(dfa.Info.SeuCrcError, 3);
  EXPECT_EQ(dfa.Info.SeuEccError, 0);
  EXPECT_EQ(dfa.SN, "SS1234567890");
  EXPECT_EQ(dfa.Info.PciAddress, "0000:3b:00.0");
  EXPECT_EQ(dfa.Info.DriverName, "shannon");
  EXPECT_EQ(dfa.Info.Model, "Direct-IO G5i 3.2TB");
  EXPECT_EQ(dfa.Info.Firmware, "0.0.0.3");
  EXPECT_EQ(dfa.Info.Temperature, "45");
  EXPECT_EQ(dfa.Info.Manufacture, "Shannon");
  EXPECT_THAT(dfa.Smart, IsEmpty());

  const PD& dfb = c.PD[1];
  EXPECT_EQ(dfb.Stat, "readonly");
  EXPECT_FALSE(dfb.Health);
  EXPECT_EQ(dfb.Info.SeuCrcError, 0);  // not a number
  EXPECT_EQ(dfb.Size, 0u);             // no attribute

  // An address that is no address: reported, lspci not asked, no driver.
  const PD& dfe = c.PD[2];
  EXPECT_TRUE(dfe.Health);
  EXPECT_EQ(dfe.Info.DriverName, "");
  EXPECT_EQ(dfe.Info.Temperature, "40");
  // No attributes at all: unreadable access mode.
  const PD& dfg = c.PD[3];
  EXPECT_FALSE(dfg.Health);
  EXPECT_EQ(dfg.Info.PciAddress, "");
  for (const testing::Argv& call : env_.runner().Calls()) {
    EXPECT_NE(call.back(), "not-an-address");
    EXPECT_NE(call.back(), "");
  }
}

TEST_F(ShannonTest, CollectEmitsHealthCountersAndTemperature) {
  board_->LoadBasicInfo();
  board_->LoadSmartInfo();  // a cycle's records are published by its SMART step
  std::vector<metric::MetricSample> samples = board_->Collect();
  std::vector<std::string> rendered = testing::Rendered(samples);
  ASSERT_GE(rendered.size(), 5u);
  const std::string tags =
      " ctrl_id= ctrl_type=shannon manufacture=Shannon pd_location=dfa pd_type=SSD protocol=pcie";
  EXPECT_THAT(std::vector<std::string>(rendered.begin(), rendered.begin() + 5),
              ElementsAre("hw_host_disk_raid_physical" + tags + " = 1",
                          "hw_host_disk_pd_temperature" + tags + " = 45",
                          "hw_host_disk_raid_ssd_crc" + tags + " = 3",
                          "hw_host_disk_raid_ssd_uecc" + tags + " = 0",
                          "hw_host_disk_smart_status" + tags + " = 0"));
  EXPECT_EQ(testing::ValueOf(samples, "hw_host_disk_raid_physical", "pd_location", "dfb"), 0);
}

TEST_F(ShannonTest, UnreadableDeviceDirectoryKeepsThePreviousRecords) {
  board_->LoadBasicInfo();
  const auto before = board_->infos();
  Shannon missing(env_.context(), dev_ + "/nowhere");
  missing.LoadBasicInfo();
  EXPECT_THAT(*missing.infos(), IsEmpty());
  EXPECT_TRUE(env_.LoggedError("open dir %s failed"));
  std::filesystem::remove_all(dev_);
  board_->LoadBasicInfo();
  EXPECT_EQ(board_->infos(), before);
}

TEST_F(ShannonTest, HostWithoutCardsHasAControllerAndNoSamples) {
  for (const char* name : {"dfa", "dfb", "dfd", "dfe", "dfg", "dfa1"}) {
    std::filesystem::remove(dev_ + "/" + name);
  }
  std::vector<Info> infos = Load();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_THAT(infos[0].PD, IsEmpty());
  EXPECT_THAT(board_->Collect(), IsEmpty());
}

}  // namespace
}  // namespace omra::hardware
