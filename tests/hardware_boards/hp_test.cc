// The HP board against ssacli and lspci outputs written for these tests.
#include "hardware/boards/hp.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hardware_boards/board_checks.h"
#include "hardware_boards/board_test_env.h"

namespace omra::hardware {
namespace {

using testing::Argv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Locations;
using testing::ReadFixture;

std::string Hp(const std::string& name) { return ReadFixture("hp/" + name); }

class HpTest : public ::testing::Test {
 protected:
  // Slot 0: a Smart Array without a battery unit, two arrays, unassigned
  // drives (one whose detail fails); slot 2: a Smart HBA.
  static void AddScenarioTo(testing::BoardTestEnv& env) {
    auto& r = env.runner();
    r.Answer({"ssacli", "ctrl all show"}, Hp("ctrl_all_show.txt"));
    r.Answer({"ssacli", "ctrl", "slot=0", "show", "detail"},
             Hp("slot0_detail_array_no_battery.txt"));
    r.Answer({"lspci", "-vn", "-s", "0000:03:00.0"}, Hp("lspci_vn_gen9.txt"));
    r.Answer({"lspci", "-v", "-s", "0000:03:00.0"}, Hp("lspci_v_hpsa.txt"));
    r.Answer({"ssacli", "ctrl", "slot=0", "pd", "all", "show"}, Hp("slot0_pd_all_show.txt"));
    r.Answer({"ssacli", "ctrl slot=0 pd 1I:1:1 show"}, Hp("pd_1I_1_1_sas_hdd.txt"));
    r.Answer({"ssacli", "ctrl slot=0 pd 1I:1:2 show"}, Hp("pd_1I_1_2_predictive_failure.txt"));
    r.Answer({"ssacli", "ctrl slot=0 pd 1I:1:3 show"}, Hp("pd_1I_1_3_ssd_usage_remaining.txt"));
    r.Answer({"ssacli", "ctrl slot=0 pd 1I:1:4 show"}, Hp("pd_1I_1_4_ssd_without_usage.txt"));
    r.Answer({"ssacli", "ctrl slot=0 pd 2I:1:5 show"}, Hp("pd_2I_1_5_unassigned.txt"));
    r.Fail({"ssacli", "ctrl slot=0 pd 2I:1:6 show"});
    r.Answer({"ssacli", "ctrl", "slot=0", "ld", "all", "show"}, Hp("slot0_ld_all_show.txt"));
    r.Answer({"ssacli", "ctrl", "slot=0", "ld", "1", "show"},
             Hp("ld1_raid1_two_mirror_groups.txt"));
    r.Answer({"ssacli", "ctrl", "slot=0", "ld", "2", "show"}, Hp("ld2_raid0_no_groups.txt"));

    r.Answer({"ssacli", "ctrl", "slot=2", "show", "detail"}, Hp("slot2_detail_hba.txt"));
    r.Answer({"lspci", "-v", "-s", "0000:05:00.0"}, Hp("lspci_v_hpsa.txt"));
    r.Answer({"ssacli", "ctrl", "slot=2", "pd", "all", "show"}, Hp("slot2_pd_all_show_hba.txt"));
    r.Answer({"ssacli", "ctrl", "slot=2", "ld", "all", "show"}, Hp("slot2_ld_all_show_none.txt"));
  }

  std::vector<Info> Load() {
    board_.LoadBasicInfo();
    return *board_.infos();
  }

  testing::BoardTestEnv env_;
  HP board_{env_.context()};
};

TEST_F(HpTest, FullLoadBuildsControllersDrivesAndLogicalDrives) {
  AddScenarioTo(env_);
  std::vector<Info> infos = Load();
  ASSERT_EQ(infos.size(), 2u);

  const Info& array = infos[0];
  EXPECT_EQ(array.CtrlID, "0");
  EXPECT_EQ(array.Type, "hp_raid");
  EXPECT_EQ(array.Info, (std::map<std::string, std::string, std::less<>>{
                            {"tool_health", "true"},
                            {"pci_address", "0000:03:00.0"},
                            {"stat", "OK"},
                            {"Cache Status", "OK"},
                            {"Battery/Capacitor Status", ""},
                            {"firmware", "6.88"},
                            {"backpower", "Oops"},  // a Smart Array without battery status
                            {"model", "HP/GEN9"},
                            {"driver_name", "hpsa"},
                        }));
  const Info& hba = infos[1];
  EXPECT_EQ(hba.Type, "hp_hba");
  EXPECT_EQ(hba.Info.at("backpower"), "OK");   // no battery needed
  EXPECT_EQ(hba.Info.at("model"), "unknown");  // lspci -vn failed

  // 2I:1:6 could not be read; the others in listing order.
  ASSERT_THAT(Locations(array.PD), ElementsAre("1I:1:1", "1I:1:2", "1I:1:3", "1I:1:4", "2I:1:5"));
  EXPECT_TRUE(env_.LoggedError("cmd exec : %s ctrl slot=%s pd %s show failed"));

  const PD& sas = array.PD[0];
  EXPECT_EQ(sas.Protocol, "SAS");
  EXPECT_EQ(sas.Type, "SAS");  // not an SSD
  EXPECT_TRUE(sas.Health);
  EXPECT_EQ(sas.SN, "S0K2ABCD");
  EXPECT_EQ(sas.Size, 600ull << 30);
  EXPECT_EQ(sas.Info.Model, "HP      EG0600FBVFP");
  EXPECT_EQ(sas.Info.Firmware, "HPD4");
  EXPECT_EQ(sas.Info.Temperature, "33");
  EXPECT_EQ(sas.Info.WWN, "5000C500ABCDEF01");
  EXPECT_EQ(sas.Info.Array, "A");
  EXPECT_EQ(sas.Info.Manufacture, "HP");
  EXPECT_THAT(sas.Smart, IsEmpty());
  EXPECT_FALSE(array.PD[1].Health);  // "Predictive Failure"

  const PD& hp_ssd = array.PD[2];
  EXPECT_EQ(hp_ssd.Type, "SSD");
  EXPECT_EQ(hp_ssd.Protocol, "SATA");
  EXPECT_EQ(hp_ssd.Info.Manufacture, "HP");  // it reports "Usage remaining"
  EXPECT_FLOAT_EQ(hp_ssd.Info.LifeRemain, 97.5f);
  const PD& intel_ssd = array.PD[3];
  EXPECT_EQ(intel_ssd.Info.Manufacture, "Intel");  // no "Usage remaining": by model
  EXPECT_FLOAT_EQ(intel_ssd.Info.LifeRemain, 0);
  const PD& unassigned = array.PD[4];
  EXPECT_EQ(unassigned.Type, "HDD");
  EXPECT_EQ(unassigned.SN, "WDWCC4E0000005");
  EXPECT_EQ(unassigned.Info.Array, "");

  ASSERT_EQ(array.VD.size(), 2u);
  const VD& mirror = array.VD[0];
  EXPECT_EQ(mirror.VID, "1");
  EXPECT_EQ(mirror.Type, "1");
  EXPECT_EQ(mirror.Disk, "/dev/sda");
  EXPECT_TRUE(mirror.Health);
  EXPECT_EQ(mirror.Cache, "Enabled");
  EXPECT_EQ(mirror.Info.at("Array"), "A");
  // Only the (last) drive of the first mirror group is a member.
  ASSERT_THAT(Locations(mirror.PD), ElementsAre("1I:1:1"));
  EXPECT_EQ(mirror.PD[0].Drivegroup, "1");
  EXPECT_EQ(mirror.PD[0].Disk, "/dev/sda");
  EXPECT_EQ(array.PD[0].Disk, "/dev/sda");  // the controller's drive too
  EXPECT_EQ(array.PD[1].Disk, "");

  const VD& stripe = array.VD[1];
  EXPECT_FALSE(stripe.Health);
  EXPECT_EQ(stripe.Size, static_cast<std::uint64_t>(894.2 * (1ull << 30)));
  // No group blocks: every drive of array B, not the unassigned one.
  EXPECT_THAT(Locations(stripe.PD), ElementsAre("1I:1:3", "1I:1:4"));
  EXPECT_EQ(array.PD[2].Disk, "/dev/sdb");
  EXPECT_EQ(array.PD[4].Disk, "");
}

TEST_F(HpTest, CollectUsesTheHpTagsAndControllerSamples) {
  AddScenarioTo(env_);
  board_.LoadBasicInfo();
  board_.LoadSmartInfo();  // a cycle's records are published by its SMART step
  std::vector<metric::MetricSample> samples = board_.Collect();
  std::vector<std::string> rendered = testing::Rendered(samples);
  ASSERT_GE(rendered.size(), 7u);
  EXPECT_THAT(
      std::vector<std::string>(rendered.begin(), rendered.begin() + 6),
      ElementsAre("hw_host_disk_tool_health ctrl_id=0 raid_type=hp_raid = 1",
                  "hw_host_disk_raid_back_power ctrl_id=0 raid_type=hp_raid = 0",
                  "hw_host_disk_raid_controller_stat ctrl_id=0 raid_type=hp_raid = 1",
                  "hw_host_disk_raid_cache ctrl_id=0 raid_type=hp_raid = 1",
                  "hw_host_disk_raid_logical ctrl_id=0 raid_type=hp_raid vd_type=1 vid=1 = 1",
                  "hw_host_disk_raid_logical ctrl_id=0 raid_type=hp_raid vd_type=0 vid=2 = 0"));
  EXPECT_EQ(rendered[6],
            "hw_host_disk_raid_physical ctrl_id=0 location=1I:1:1 manufacture=HP pd_type=SAS "
            "protocol=SAS raid_type=hp_raid = 1");
  EXPECT_EQ(testing::ValueOf(samples, "hw_host_disk_pd_temperature", "location", "1I:1:1"), 33);
  EXPECT_EQ(testing::ValueOf(samples, "hw_host_disk_pd_temperature", "location", "1I:1:2"), 35);
  EXPECT_EQ(testing::ValueOf(samples, "hw_host_disk_raid_back_power", "ctrl_id", "2"), 1);
}

TEST_F(HpTest, CommandsUseTheDocumentedArgumentSplits) {
  AddScenarioTo(env_);
  Load();
  for (const Argv& argv : std::vector<Argv>{
           {"ssacli", "ctrl all show"},
           {"ssacli", "ctrl", "slot=0", "show", "detail"},
           {"ssacli", "ctrl", "slot=0", "pd", "all", "show"},
           {"ssacli", "ctrl slot=0 pd 1I:1:3 show"},
           {"ssacli", "ctrl", "slot=0", "ld", "all", "show"},
           {"ssacli", "ctrl", "slot=0", "ld", "2", "show"},
       }) {
    EXPECT_TRUE(env_.runner().WasCalled(argv)) << ::testing::PrintToString(argv);
  }
}

TEST_F(HpTest, FailingStepsDropTheControllerOrKeepThePreviousRecords) {
  struct Case {
    Argv command;
    std::string message;
    std::vector<std::string> slots_after;  // empty: the previous records stay
  };
  const std::vector<Case> cases = {
      {{"ssacli", "ctrl all show"}, "cmd exec aascli ctrl all show", {}},
      {{"ssacli", "ctrl", "slot=0", "show", "detail"},
       "cmd exec : %s ctrl slot=%s show detail failed",
       {"2"}},
      {{"lspci", "-v", "-s", "0000:03:00.0"}, "cmd exec : %s -v -s %s failed", {"2"}},
      {{"ssacli", "ctrl", "slot=0", "pd", "all", "show"},
       "cmd exec : %s ctrl slot=%s pd all show failed",
       {"2"}},
      {{"ssacli", "ctrl", "slot=2", "ld", "all", "show"},
       "cmd exec : %s ctrl slot=%s ls all show failed",
       {"0"}},
  };
  for (const Case& c : cases) {
    testing::BoardTestEnv env;
    HP board(env.context());
    AddScenarioTo(env);
    board.LoadBasicInfo();
    const auto before = board.infos();
    ASSERT_EQ(before->size(), 2u);
    env.runner().Fail(c.command);
    board.LoadBasicInfo();
    EXPECT_TRUE(env.LoggedError(c.message)) << c.message;
    if (c.slots_after.empty()) {
      EXPECT_EQ(board.infos(), before) << c.message;
      continue;
    }
    std::vector<std::string> slots;
    for (const Info& info : *board.infos()) slots.push_back(info.CtrlID);
    EXPECT_EQ(slots, c.slots_after) << c.message;
  }
}

TEST_F(HpTest, FailingLogicalDriveDetailLeavesOnlyThatLogicalDriveOut) {
  AddScenarioTo(env_);
  env_.runner().Fail({"ssacli", "ctrl", "slot=0", "ld", "1", "show"});
  std::vector<Info> infos = Load();
  ASSERT_EQ(infos.size(), 2u);
  ASSERT_EQ(infos[0].VD.size(), 1u);
  EXPECT_EQ(infos[0].VD[0].VID, "2");
  EXPECT_TRUE(env_.LoggedError("cmd exec : %s ctrl slot=%s ld show failed"));
}

TEST_F(HpTest, MalformedOutputsNeverEndTheLoad) {
  for (const std::string& garbage :
       {std::string(""), std::string("Array\nArray\nphysicaldrive  \nlogicaldrive -x \n"),
        std::string("Mirror Group 1:\n physicaldrive\n         x"), std::string(1000, ':')}) {
    testing::BoardTestEnv env;
    HP board(env.context());
    AddScenarioTo(env);
    for (const Argv& argv : std::vector<Argv>{
             {"ssacli", "ctrl", "slot=0", "pd", "all", "show"},
             {"ssacli", "ctrl", "slot=0", "ld", "all", "show"},
             {"ssacli", "ctrl", "slot=0", "ld", "1", "show"},
         }) {
      env.runner().Answer(argv, garbage);
    }
    board.LoadBasicInfo();
    ASSERT_EQ(board.infos()->size(), 2u);
    EXPECT_THAT(board.infos()->at(0).VD, IsEmpty());
    // "-x" read from the listing is not handed to the tool.
    EXPECT_FALSE(env.runner().WasCalled({"ssacli", "ctrl", "slot=0", "ld", "-x", "show"}));
  }
}

}  // namespace
}  // namespace omra::hardware
