// The PMC board against arcconf, lsscsi and lspci outputs written for these
// tests.
#include "hardware/boards/pmc.h"

#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hardware_boards/board_checks.h"
#include "hardware_boards/board_test_env.h"

namespace omra::hardware {
namespace {

using testing::Argv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Locations;
using testing::ReadFixture;

std::string Pmc(const std::string& name) { return ReadFixture("pmc/" + name); }

class PmcTest : public ::testing::Test {
 protected:
  // Controller 1: a PM8060 with a ready supercap, three drives and an
  // enclosure, a mirror missing a member and a degraded stripe. Controller 2:
  // another model without PCI address, backup power "Ok", one drive known
  // only by its channel and device.
  static void AddScenarioTo(testing::BoardTestEnv& env) {
    auto& r = env.runner();
    r.Answer({"arcconf", "list"}, Pmc("list_two_controllers.txt"));
    r.Answer({"arcconf", "getconfig", "1", "ad"}, Pmc("c1_ad_pm8060_supercap_ready.txt"));
    r.Answer({"lspci", "-v", "-s", "0000:3b:00.0"}, Pmc("lspci_v_aacraid.txt"));
    r.Answer({"lsscsi"}, Pmc("lsscsi_logical_devices.txt"));
    r.Answer({"arcconf", "getconfig", "1", "pd"}, Pmc("c1_pd_three_drives_and_enclosure.txt"));
    r.Answer({"arcconf", "getconfig", "1", "ld"}, Pmc("c1_ld_missing_member_and_degraded.txt"));
    r.Answer({"arcconf", "getconfig", "2", "ad"}, Pmc("c2_ad_backup_power_ok_no_pci.txt"));
    r.Answer({"arcconf", "getconfig", "2", "pd"}, Pmc("c2_pd_channel_only_drive.txt"));
    r.Answer({"arcconf", "getconfig", "2", "ld"}, Pmc("c2_ld_channel_member.txt"));
  }

  std::vector<Info> Load() {
    board_.LoadBasicInfo();
    return *board_.infos();
  }

  testing::BoardTestEnv env_;
  std::ostringstream out_;
  PMC board_{env_.context(), out_};
};

TEST_F(PmcTest, FullLoadBuildsControllersDrivesAndEveryLogicalDevice) {
  AddScenarioTo(env_);
  std::vector<Info> infos = Load();
  ASSERT_EQ(infos.size(), 2u);

  const Info& c1 = infos[0];
  EXPECT_EQ(c1.Type, "pmc");
  EXPECT_EQ(c1.CtrlID, "1");
  EXPECT_EQ(c1.Info, (std::map<std::string, std::string, std::less<>>{
                         {"tool_health", "true"},
                         {"stat", "OK"},
                         {"pci_address", "0000:3b:00.0"},
                         {"temperature", "53 C/ 127 F (Normal)"},
                         {"Controller Model", "PM8060-RAID"},
                         {"firmware", "7.5-0 (32033)"},
                         {"driver", "1.2-1 (50877)"},
                         {"model", "H3C/PMC8060"},
                         {"driver_name", "aacraid"},
                         {"backpower", "OK"},
                         {"Supercap Status", "Ready"},
                         {"Cache Status", "OK"},
                         {"cc", "Enabled"},
                         {"cc period", "30"},
                     }));
  EXPECT_FALSE(env_.runner().WasCalled({"lspci", "-vn", "-s", "0000:3b:00.0"}));

  // The enclosure services device is no drive.
  ASSERT_THAT(Locations(c1.PD), ElementsAre("0:5", "0:6", "Connector 1, Device 2"));
  const PD& ssd = c1.PD[0];
  EXPECT_EQ(ssd.Type, "SSD");
  EXPECT_EQ(ssd.Protocol, "SATA");
  EXPECT_TRUE(ssd.Health);
  EXPECT_EQ(ssd.Info.Did, "5");
  EXPECT_EQ(ssd.Info.ReportedChannelDevice, "0,5(5:0)");
  EXPECT_EQ(ssd.Info.Manufacture, "Intel");
  EXPECT_EQ(ssd.Info.Series, "SSD.Intel_S4510");
  EXPECT_EQ(ssd.Info.Temperature, "30 C/ 86 F");
  EXPECT_EQ(ssd.SN, "PHYF80000005");
  EXPECT_EQ(ssd.Size, 457862ull << 20);
  EXPECT_EQ(ssd.Disk, "/dev/sda");  // member of data0
  EXPECT_EQ(ssd.Drivegroup, "Group 0, Segment 0");

  const PD& failed = c1.PD[1];
  EXPECT_EQ(failed.Type, "HDD");
  EXPECT_FALSE(failed.Health);
  EXPECT_EQ(failed.SN, "None");
  EXPECT_EQ(failed.Info.Temperature, "41 C/ 105 F");  // "Current Temperature"
  EXPECT_TRUE(c1.PD[2].Health);                       // "Ready"
  EXPECT_EQ(c1.PD[2].Info.Temperature, "None");

  ASSERT_EQ(c1.VD.size(), 2u);
  const VD& mirror = c1.VD[0];
  EXPECT_EQ(mirror.VID, "data0");
  EXPECT_EQ(mirror.Type, "1");
  EXPECT_TRUE(mirror.Health);
  EXPECT_EQ(mirror.Disk, "/dev/sda");
  EXPECT_EQ(mirror.Cache, "N/A");
  EXPECT_EQ(mirror.Info.at("wwn"), "600508B1001C0001");
  EXPECT_EQ(mirror.Info.at("Interface Type"), "Serial ATA");
  ASSERT_EQ(mirror.PD.size(), 2u);
  EXPECT_EQ(mirror.PD[0].Location, "0:5");
  EXPECT_EQ(mirror.PD[1].Stat, "Missing");  // placeholder for the missing member
  EXPECT_EQ(mirror.PD[1].Location, "");
  EXPECT_EQ(mirror.PD[1].Drivegroup, "Group 0, Segment 1");
  EXPECT_EQ(mirror.PD[1].Disk, "/dev/sda");

  // Degraded, yet reported; its block device comes from lsscsi.
  const VD& stripe = c1.VD[1];
  EXPECT_EQ(stripe.VID, "backup");
  EXPECT_FALSE(stripe.Health);
  EXPECT_EQ(stripe.Disk, "/dev/sdb");
  EXPECT_THAT(Locations(stripe.PD), ElementsAre("Connector 1, Device 2"));
  EXPECT_EQ(c1.PD[2].Disk, "/dev/sdb");
  EXPECT_EQ(env_.Logged("not found %s:%s in pd").size(), 1u);  // Enclosure 7, Slot 7

  const Info& c2 = infos[1];
  EXPECT_EQ(c2.Info.at("stat"), "Degraded");
  EXPECT_EQ(c2.Info.at("pci_address"), "");
  EXPECT_EQ(c2.Info.at("driver_name"), "aacraid");
  EXPECT_EQ(c2.Info.at("model"), "unknown");
  EXPECT_EQ(c2.Info.at("backpower"), "OK");  // "Backup Power Status" "Ok"
  ASSERT_EQ(c2.VD.size(), 1u);
  EXPECT_EQ(c2.VD[0].VID, "5");  // "Array" wins over the name
  EXPECT_TRUE(c2.VD[0].Health);
  ASSERT_EQ(c2.VD[0].PD.size(), 1u);  // matched by channel and device
  EXPECT_EQ(c2.PD[0].Disk, "/dev/sdd");
  EXPECT_TRUE(c2.PD[0].Health);  // "optimal"

  EXPECT_THAT(out_.str(), HasSubstr("pdpart:\n"));
  EXPECT_THAT(out_.str(), HasSubstr("pmc pdData {"));
  EXPECT_THAT(out_.str(), HasSubstr("pd map content: {"));
  EXPECT_THAT(out_.str(), HasSubstr("pmc vd map content: {"));
  EXPECT_THAT(out_.str(), HasSubstr("pmc info length after collect(): 2\n"));
}

TEST_F(PmcTest, BackupPowerAndLogicalDriveCache) {
  struct Case {
    std::string adapter_lines;
    std::string backpower;
    std::string cache;  // of the logical device "backup"
  };
  const std::vector<Case> cases = {
      {"   Supercap Status : Ready\n   Backup Power Status : Failed\n", "OK", "N/A"},
      {"   Supercap Status : Charging\n", "Oops", "N/A"},
      {"   Backup Power Status : Ok\n", "OK", "N/A"},
      {"   Backup Power Status : Not present\n", "Oops", "N/A"},
      {"", "N/A", "On,Off"},  // neither: the cache settings count
  };
  for (const Case& c : cases) {
    testing::BoardTestEnv env;
    std::ostringstream out;
    PMC board(env.context(), out);
    AddScenarioTo(env);
    env.runner().Answer({"arcconf", "getconfig", "1", "ad"},
                        "   Controller Status : Optimal\n"
                        "   Controller Model : PM8060-RAID\n"
                        "   PCI Address (Bus:Device:Function) : 3b:00.0\n" +
                            c.adapter_lines);
    board.LoadBasicInfo();
    ASSERT_FALSE(board.infos()->empty());
    const Info& c1 = board.infos()->at(0);
    EXPECT_EQ(c1.Info.at("backpower"), c.backpower) << c.adapter_lines;
    EXPECT_EQ(c1.Info.at("pci_address"), "0000:3b:00.0");
    ASSERT_EQ(c1.VD.size(), 2u);
    EXPECT_EQ(c1.VD[1].Cache, c.cache) << c.adapter_lines;
  }
}

TEST_F(PmcTest, CollectPrintsTheRecordsAndEmitsThePmcRow) {
  AddScenarioTo(env_);
  board_.LoadBasicInfo();
  board_.LoadSmartInfo();  // a cycle's records are published by its SMART step
  out_.str("");
  std::vector<metric::MetricSample> samples = board_.Collect();
  EXPECT_THAT(out_.str(), ::testing::StartsWith("pmc metric data:\n[{"));
  std::vector<std::string> rendered = testing::Rendered(samples);
  ASSERT_GE(rendered.size(), 6u);
  EXPECT_THAT(
      std::vector<std::string>(rendered.begin(), rendered.begin() + 5),
      ElementsAre("hw_host_disk_tool_health ctrl_id=1 ctrl_type=pmc = 1",
                  "hw_host_disk_raid_back_power ctrl_id=1 ctrl_type=pmc = 1",
                  "hw_host_disk_raid_controller_stat ctrl_id=1 ctrl_type=pmc = 1",
                  "hw_host_disk_raid_logical ctrl_id=1 ctrl_type=pmc vd_type=1 vid=data0 = 1",
                  "hw_host_disk_raid_logical ctrl_id=1 ctrl_type=pmc vd_type=0 vid=backup = 0"));
  EXPECT_EQ(testing::ValueOf(samples, "hw_host_disk_pd_temperature", "pd_location", "0:5"), 30);
  EXPECT_EQ(testing::ValueOf(samples, "hw_host_disk_raid_controller_stat", "ctrl_id", "2"), 0);
  EXPECT_EQ(testing::ValueOf(samples, "hw_host_disk_tool_health", "ctrl_id", "2"), 1);
}

TEST_F(PmcTest, SmartUsesAacraidOnPm8060AndTheIndexSearchElsewhere) {
  AddScenarioTo(env_);
  board_.LoadBasicInfo();
  board_.LoadSmartInfo();
  const std::string smartctl = env_.context().tools.smartctl;
  EXPECT_TRUE(env_.runner().WasCalled({smartctl, "-d", "aacraid,0,0,5", "/dev/sda", "-j", "-H"}));
  EXPECT_TRUE(env_.runner().WasCalled({smartctl, "-d", "cciss,0", "/dev/sdd", "-j", "-i"}));
  EXPECT_FALSE(env_.runner().WasCalled({smartctl, "-d", "aacraid,0,0,6", "/dev/sda", "-j", "-H"}))
      << "a failed drive is not read";
}

TEST_F(PmcTest, FailingStepsDropTheControllerOrKeepThePreviousRecords) {
  struct Case {
    Argv command;
    std::string message;
    std::vector<std::string> controllers_after;  // empty: the previous records stay
  };
  const std::vector<Case> cases = {
      {{"arcconf", "list"}, "cmd exec : %s list", {}},
      {{"arcconf", "getconfig", "1", "ld"}, "cmd exec : %s getconfig %s ld", {}},
      {{"arcconf", "getconfig", "1", "ad"}, "cmd exec : %s getconfig %s", {"2"}},
      {{"lspci", "-v", "-s", "0000:3b:00.0"}, "cmd exec : %s -v -s %s", {"2"}},
      {{"arcconf", "getconfig", "2", "pd"}, "cmd exec : %s getconfig %s pd", {"1"}},
      {{"lsscsi"}, "cmd exec : %s", {}},  // both controllers drop: an empty list
  };
  for (const Case& c : cases) {
    testing::BoardTestEnv env;
    std::ostringstream out;
    PMC board(env.context(), out);
    AddScenarioTo(env);
    board.LoadBasicInfo();
    const auto before = board.infos();
    ASSERT_EQ(before->size(), 2u);
    env.runner().Fail(c.command);
    board.LoadBasicInfo();
    EXPECT_TRUE(env.LoggedError(c.message)) << c.message;
    std::vector<std::string> ids;
    for (const Info& info : *board.infos()) ids.push_back(info.CtrlID);
    if (c.controllers_after.empty() && c.command != Argv{"lsscsi"}) {
      EXPECT_EQ(board.infos(), before) << c.message;
    } else {
      EXPECT_EQ(ids, c.controllers_after) << c.message;
    }
  }
}

TEST_F(PmcTest, MalformedOutputsNeverEndTheLoad) {
  for (const std::string& garbage :
       {std::string(""), std::string("\n\nDevice #\n\n Logical Device name : x\n"),
        std::string("Logical Device number\nLogical Device name : \n Device information\n--\n"
                    " a : Missing\n b : Enclosure:1, Slot:\n"),
        std::string(2000, '\n')}) {
    testing::BoardTestEnv env;
    std::ostringstream out;
    PMC board(env.context(), out);
    AddScenarioTo(env);
    for (const char* what : {"pd", "ld"}) {
      env.runner().Answer({"arcconf", "getconfig", "1", what}, garbage);
    }
    env.runner().Answer({"lsscsi"}, garbage);
    board.LoadBasicInfo();
    EXPECT_EQ(board.infos()->size(), 2u);
    board.Collect();
  }
}

}  // namespace
}  // namespace omra::hardware
