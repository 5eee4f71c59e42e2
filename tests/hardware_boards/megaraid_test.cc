// The MegaRAID loader against recorded storcli/perccli outputs.
#include "hardware/boards/megaraid.h"

#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hardware/boards/storcli.h"
#include "hardware_boards/board_test_env.h"

namespace omra::hardware {
namespace {

using testing::Argv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReadFixture;

std::string Mega(const std::string& name) { return ReadFixture("megaraid/" + name); }
std::string Smart(const std::string& name) { return ReadFixture("smart/" + name); }

class MegaRaidTest : public ::testing::Test {
 protected:
  // Two reported controllers and one without health (not reported):
  //  c0: degraded, capacitor unit instead of a battery, five drives (one
  //      failed, one unconfigured), a degraded RAID5 and an optimal RAID0
  //      whose block device only lsscsi knows, an event log in which slot 3
  //      recovers after an error and slot 1 ends with a time-out;
  //  c1: optimal with a battery, its drive list cannot be read.
  void AddScenario(const std::string& tool) {
    auto& r = env_->runner();
    r.Answer({tool, "show J"}, Mega("show.json"));
    r.Answer({tool, "/c0", "show J"}, Mega("c0_show.json"));
    r.Answer({"lspci", "-v", "-s", "0000:3b:00.00"}, Mega("lspci_v_c0.txt"));
    r.Answer({"lspci", "-vn", "-s", "0000:3b:00.00"}, Mega("lspci_vn_c0.txt"));
    r.Fail({tool, "/c0/bbu", "show", "J"}, Mega("c0_bbu_use_cv.json"));
    r.Answer({tool, "/c0/cv", "show", "J"}, Mega("c0_cv.json"));
    r.Answer({tool, "/c0", "show", "cc", "J"}, Mega("c0_cc.json"));
    r.Answer({tool, "/c0/eall/sall", "show", "J"}, Mega("c0_pds.json"));
    for (const char* s : {"0", "1", "3", "4"}) {
      r.Answer({tool, std::string("/c0/e252/s") + s, "show", "all", "J"},
               Mega(std::string("c0_e252_s") + s + ".json"));
    }
    r.Answer({tool, "/c0/vall", "show", "J"}, Mega("c0_vall.json"));
    r.Answer({tool, "/c0", "/v0", "show", "cc", "J"}, Mega("c0_v0_cc.json"));
    r.Answer({tool, "/c0", "/v1", "show", "cc", "J"}, Mega("c0_v1_cc.json"));
    r.Answer({tool, "/c0", "/v0", "show", "all", "J"}, Mega("c0_v0_all.json"));
    r.Answer({tool, "/c0", "/v1", "show", "all", "J"}, Mega("c0_v1_all.json"));
    r.Answer({"lsscsi", "-H"}, Mega("lsscsi_H.txt"));
    r.Answer({"lsscsi", "0:*:1:0"}, Mega("lsscsi_0_1.txt"));
    r.Answer({tool, "/c0", "show", "events", "type=sincereboot"}, Mega("c0_events.txt"));

    r.Answer({tool, "/c1", "show J"}, Mega("c1_show.json"));
    r.Answer({"lspci", "-v", "-s", "0000:5e:00.0"}, Mega("lspci_v_c1.txt"));
    r.Answer({tool, "/c1/bbu", "show", "J"}, Mega("c1_bbu.json"));
    r.Answer({tool, "/c1", "show", "cc", "J"}, Mega("c1_cc.json"));
    r.Fail({tool, "/c1/eall/sall", "show", "J"});
  }

  // SMART answers for the drives of c0 that the reader visits. Each drive is
  // reached through a block device of c0: its logical drive's (v0 /dev/sdb,
  // v1 /dev/sdc), the unconfigured one through c0's first (/dev/sdb).
  void AddSmart() {
    auto& r = env_->runner();
    const std::string smartctl = env_->context().tools.smartctl;
    auto dev = [&](const std::string& id, const char* flag) {
      const std::string disk = id == "sat+megaraid,10" ? "/dev/sdc" : "/dev/sdb";
      return Argv{smartctl, "-d", id, disk, "-j", flag};
    };
    r.Answer(dev("sat+megaraid,7", "-H"), Smart("passed_H.json"));
    r.Answer(dev("sat+megaraid,7", "-i"), Smart("samsung_pm883_i.json"));
    r.Answer(dev("sat+megaraid,7", "-A"), Smart("samsung_pm883_A.json"));
    r.Fail(dev("megaraid,8", "-H"), Smart("open_failed_H.json"));
    r.Answer(dev("sat+megaraid,10", "-H"), Smart("passed_H.json"));
    r.Answer(dev("sat+megaraid,10", "-i"), Smart("wd_prefix_i.json"));
    r.Answer(dev("sat+megaraid,10", "-A"), Smart("hdd_A.json"));
    r.Fail(dev("sat+megaraid,11", "-H"), Smart("failing_H.json"));
    r.Answer(dev("sat+megaraid,11", "-i"), Smart("wd_other_i.json"));
    r.Answer(dev("sat+megaraid,11", "-A"), Smart("hdd_A.json"));
  }

  std::string Storcli() { return env_->context().tools.storcli; }

  std::unique_ptr<LsiRaid> NewBoard() {
    return std::make_unique<LsiRaid>(env_->context(), diagnostics_);
  }

  std::vector<Info> LoadWith(MegaRaidBoard& board) {
    board.LoadBasicInfo();
    return *board.infos();
  }
  std::vector<Info> Load() {
    auto board = NewBoard();
    return LoadWith(*board);
  }

  static std::vector<std::string> CtrlIds(const std::vector<Info>& infos) {
    std::vector<std::string> ids;
    for (const Info& info : infos) ids.push_back(info.CtrlID);
    return ids;
  }
  static std::vector<std::string> Locations(const std::vector<PD>& pds) {
    std::vector<std::string> out;
    for (const PD& pd : pds) out.push_back(pd.Location);
    return out;
  }

  // A fresh environment: no commands, no calls, an empty log.
  void Reset() {
    env_ = std::make_unique<testing::BoardTestEnv>();
    diagnostics_.str("");
  }

  std::unique_ptr<testing::BoardTestEnv> env_ = std::make_unique<testing::BoardTestEnv>();
  std::ostringstream diagnostics_;
};

TEST_F(MegaRaidTest, FullLoadBuildsControllersDrivesLogicalDrivesAndEvents) {
  AddScenario(Storcli());
  std::vector<Info> infos = Load();

  ASSERT_THAT(CtrlIds(infos), ElementsAre("0", "1"));  // c2 has no health: not reported
  const Info& c0 = infos[0];
  EXPECT_EQ(c0.Type, "lsi_raid");
  EXPECT_EQ(c0.Info.at("stat"), "Oops");  // "Dgd" is not "Opt"
  EXPECT_EQ(c0.Info.at("firmware"), "4.680.00-8519");
  EXPECT_EQ(c0.Info.at("pci_address"), "0000:3b:00.00");
  EXPECT_EQ(c0.Info.at("model"), "LSI/SAS3108");
  EXPECT_EQ(c0.Info.at("driver_name"), "megaraid_sas");
  EXPECT_EQ(c0.Info.count("bbu"), 0u);
  EXPECT_EQ(c0.Info.at("cv"), "Optimal");
  EXPECT_EQ(c0.Info.at("backpower"), "OK");
  EXPECT_EQ(c0.Info.at("cc"), "Concurrent");
  EXPECT_EQ(c0.Info.at("cc_next_start"), "12/19/2026, 03:00:00");
  EXPECT_EQ(c0.Info.at("tool_health"), "true");

  ASSERT_THAT(Locations(c0.PD), ElementsAre("252:0", "252:1", "252:2", "252:3", "252:4"));
  const PD& ssd = c0.PD[0];
  EXPECT_EQ(ssd.Type, "SSD");
  EXPECT_EQ(ssd.Protocol, "SATA");
  EXPECT_EQ(ssd.Stat, "Onln");
  EXPECT_TRUE(ssd.Health);
  EXPECT_EQ(ssd.SN, "S4EJNX0M300921");  // trimmed, "-" removed
  EXPECT_EQ(ssd.Info.Firmware, "HXT7404Q");
  EXPECT_EQ(ssd.Info.Did, "7");
  EXPECT_EQ(ssd.Info.DG, nlohmann::json(0));
  EXPECT_EQ(ssd.Info.Model, "SAMSUNG MZ7LH480HAHQ-00005");
  EXPECT_EQ(ssd.Info.Manufacture, "Samsung");
  EXPECT_EQ(ssd.Info.Series, "SSD.Samsung_PM883");
  EXPECT_EQ(ssd.Size, 479559942144u);  // "446.625 GB"
  EXPECT_EQ(ssd.Disk, "/dev/sdb");  // its logical drive's device: SMART reaches it through c0
  EXPECT_EQ(ssd.Info.LastEvent, "");
  EXPECT_GT(c0.PD[1].Size, 1000ull * 1024 * 1024 * 1024);  // "1.090TB"

  const PD& failed = c0.PD[2];
  EXPECT_EQ(failed.Stat, "Failed");
  EXPECT_FALSE(failed.Health);
  EXPECT_EQ(failed.SN, "");
  EXPECT_EQ(failed.Info.Firmware, "");
  EXPECT_FALSE(env_->runner().WasCalled({Storcli(), "/c0/e252/s2", "show", "all", "J"}));

  EXPECT_FALSE(c0.PD[4].Health);  // "UGood"
  EXPECT_EQ(c0.PD[4].Info.DG, nlohmann::json("-"));

  // The last matching event of a slot decides.
  EXPECT_EQ(c0.PD[3].Info.LastEvent,
            "State change on PD 03(e0xfc/s3) from REBUILD(14) to ONLINE(18)");
  EXPECT_THAT(c0.PD[1].Info.LastEvent, ::testing::StartsWith("Command timeout on PD 01"));

  ASSERT_EQ(c0.VD.size(), 2u);
  const VD& raid5 = c0.VD[0];
  EXPECT_EQ(raid5.VID, "0");
  EXPECT_EQ(raid5.Type, "RAID5");
  EXPECT_EQ(raid5.Stat, "Dgrd");
  EXPECT_FALSE(raid5.Health);
  EXPECT_EQ(raid5.Cache, "RWBD");
  EXPECT_EQ(raid5.Disk, "/dev/sdb");
  EXPECT_EQ(raid5.Info.at("DG"), nlohmann::json("0"));
  EXPECT_EQ(raid5.Info.at("cc_stat"), nlohmann::json("Not in progress"));
  ASSERT_THAT(Locations(raid5.PD), ElementsAre("252:0", "252:1", "252:2"));
  for (const PD& member : raid5.PD) EXPECT_EQ(member.Disk, "/dev/sdb");

  const VD& raid0 = c0.VD[1];
  EXPECT_EQ(raid0.VID, "1");
  EXPECT_TRUE(raid0.Health);
  EXPECT_EQ(raid0.Disk, "/dev/sdc");  // from lsscsi
  EXPECT_EQ(raid0.Info.at("DG"), nlohmann::json("1"));
  EXPECT_EQ(raid0.Info.at("cc_progress"), nlohmann::json(37));
  EXPECT_EQ(raid0.Info.at("cc_time_left"), nlohmann::json("2 Hours 10 Minutes"));
  EXPECT_THAT(Locations(raid0.PD), ElementsAre("252:3"));

  const Info& c1 = infos[1];
  EXPECT_EQ(c1.Info.at("stat"), "OK");
  EXPECT_EQ(c1.Info.at("firmware"), "4.680.00-8520");  // keys in another letter case
  EXPECT_EQ(c1.Info.at("model"), "unknown");
  EXPECT_EQ(c1.Info.at("bbu"), "Optimal");
  EXPECT_EQ(c1.Info.at("backpower"), "OK");
  EXPECT_EQ(c1.Info.at("tool_health"), "false");
  EXPECT_THAT(c1.PD, IsEmpty());
  EXPECT_THAT(c1.VD, IsEmpty());
  EXPECT_TRUE(env_->LoggedError("cmd exec %s /c%s/eall/sall show J failed"));
  EXPECT_FALSE(env_->runner().WasCalled({Storcli(), "/c1/vall", "show", "J"}));

  EXPECT_TRUE(env_->LoggedError("cmd exec  %s /c%s/bbu failed"));  // the cv path still ran
  EXPECT_THAT(diagnostics_.str(), ::testing::HasSubstr("bbu content:\n"));
  EXPECT_THAT(diagnostics_.str(), ::testing::HasSubstr("pdAttr:\n"));
}

TEST_F(MegaRaidTest, CommandsAreSplitIntoTheDocumentedArguments) {
  AddScenario(Storcli());
  Load();
  const std::string t = Storcli();
  for (const Argv& argv : std::vector<Argv>{
           {t, "show J"},
           {t, "/c0", "show J"},
           {t, "/c0/bbu", "show", "J"},
           {t, "/c0/cv", "show", "J"},
           {t, "/c0", "show", "cc", "J"},
           {t, "/c0/eall/sall", "show", "J"},
           {t, "/c0/e252/s3", "show", "all", "J"},
           {t, "/c0/vall", "show", "J"},
           {t, "/c0", "/v1", "show", "cc", "J"},
           {t, "/c0", "/v1", "show", "all", "J"},
           {"lsscsi", "-H"},
           {"lsscsi", "0:*:1:0"},
           {t, "/c0", "show", "events", "type=sincereboot"},
       }) {
    EXPECT_TRUE(env_->runner().WasCalled(argv)) << ::testing::PrintToString(argv);
  }
  // The block device of v0 came from its detail: lsscsi is asked only for v1.
  EXPECT_FALSE(env_->runner().WasCalled({"lsscsi", "0:*:0:0"}));
}

TEST_F(MegaRaidTest, SmartCompletesTheDrivesAndCollectEmitsFromTheRecords) {
  AddScenario(Storcli());
  AddSmart();
  auto board = NewBoard();
  board->LoadBasicInfo();
  board->LoadSmartInfo();
  const Info& c0 = board->infos()->at(0);

  const PD& ssd = c0.PD[0];
  EXPECT_EQ(SmartText(ssd.Smart, "stat"), "OK");
  EXPECT_EQ(SmartBool(ssd.Smart, "health"), true);
  EXPECT_EQ(SmartNumber(ssd.Smart, "temperature"), 31);
  EXPECT_EQ(SmartNumber(ssd.Smart, "uecc"), 95);            // filed from Uncorrectable_Error_Cnt
  EXPECT_EQ(SmartNumber(ssd.Smart, "end_to_end_err"), 98);  // from End-to-End_Error_Count
  EXPECT_EQ(SmartNumber(ssd.Smart, "life_remain"), 96);

  EXPECT_EQ(SmartText(c0.PD[1].Smart, "stat"), "-d megaraid,8 /dev/sdb open failed");
  EXPECT_THAT(c0.PD[2].Smart, IsEmpty());              // failed drive: not read
  EXPECT_EQ(c0.PD[3].SN, "WDWMC130E8XJ27");            // SMART serial with its vendor prefix
  EXPECT_EQ(SmartText(c0.PD[4].Smart, "stat"), "OK");  // non-zero exit, complete document
  EXPECT_EQ(SmartBool(c0.PD[4].Smart, "health"), false);
  EXPECT_THAT(c0.PD[4].Smart, ::testing::Contains(::testing::Key("temperature")));

  std::vector<metric::MetricSample> samples = board->Collect();
  std::map<std::string, double> kernel_log;
  for (const metric::MetricSample& s : samples) {
    EXPECT_EQ(s.UUID, "10.1.2.3");
    if (s.Metric == "hw_host_disk_kernal_log" && s.Tags.at("ctrl_id") == "0") {
      kernel_log[s.Tags.at("pd_location")] = s.Samples.at(0).Value;
    }
  }
  EXPECT_EQ(kernel_log["252:1"], 1);  // ends with a command time-out
  EXPECT_EQ(kernel_log["252:3"], 0);  // back ONLINE after the sense error
}

// Two controllers: c0's drives are reached through its own block devices;
// c1 has only a pass-through drive with the same device id (7) as c0's SSD and
// no block device of its own, so its SMART query falls back to /dev/sda, which
// belongs to c0. The serial check keeps c0's health off c1's drive.
TEST_F(MegaRaidTest, DriveOfTheSecondControllerGetsNoHealthFromTheFirst) {
  AddScenario(Storcli());
  AddSmart();
  auto& r = env_->runner();
  r.Forget({Storcli(), "/c1/eall/sall", "show", "J"});
  r.Answer({Storcli(), "/c1/eall/sall", "show", "J"}, Mega("c1_pds_one_jbod.json"));
  r.Answer({Storcli(), "/c1/e8/s0", "show", "all", "J"}, Mega("c1_e8_s0.json"));
  r.Answer({Storcli(), "/c1/vall", "show", "J"}, Mega("c1_vall_none.json"));
  r.Answer({Storcli(), "/c1", "show", "events", "type=sincereboot"}, Mega("c1_events_none.txt"));
  // /dev/sda answers for c0's controller: device id 7 there is c0's SSD.
  const std::string smartctl = env_->context().tools.smartctl;
  for (const char* flag : {"-H", "-i", "-A"}) {
    const char* doc = flag == std::string("-H")   ? "passed_H.json"
                      : flag == std::string("-i") ? "samsung_pm883_i.json"
                                                  : "samsung_pm883_A.json";
    r.Answer({smartctl, "-d", "sat+megaraid,7", "/dev/sda", "-j", flag}, Smart(doc));
  }

  auto board = NewBoard();
  for (int cycle = 0; cycle < 2; ++cycle) {
    board->LoadBasicInfo();
    board->LoadSmartInfo();
  }
  ASSERT_THAT(CtrlIds(*board->infos()), ElementsAre("0", "1"));
  const Info& c0 = board->infos()->at(0);
  const Info& c1 = board->infos()->at(1);
  EXPECT_EQ(c0.PD[0].Disk, "/dev/sdb");  // routed through c0's own device
  EXPECT_EQ(SmartBool(c0.PD[0].Smart, "health"), true);
  ASSERT_EQ(c1.PD.size(), 1u);
  const PD& jbod = c1.PD[0];
  EXPECT_EQ(jbod.SN, "S4EJNX0M777777");
  EXPECT_EQ(SmartText(jbod.Smart, "stat"), "-d sat+megaraid,7 /dev/sda serial mismatch");
  EXPECT_EQ(jbod.Smart.count("health"), 0u);
  EXPECT_EQ(jbod.Smart.count("temperature"), 0u);
  // Warned once, although two cycles read it.
  std::vector<nlohmann::json> warned = env_->Logged("pd SN did not match smart sn");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["smart_sn"], "S4EJNX0M300921");

  // Nothing SMART-derived is emitted for c1's drive.
  for (const metric::MetricSample& s : board->Collect()) {
    if (s.Tags.count("ctrl_id") == 0 || s.Tags.at("ctrl_id") != "1") continue;
    EXPECT_NE(s.Metric, "hw_host_disk_smart_status");
    EXPECT_NE(s.Metric, "hw_host_disk_pd_temperature");
    EXPECT_EQ(s.Metric.rfind("hw_host_disk_raid_ssd_", 0), std::string::npos) << s.Metric;
  }
}

// The emitting task sees a cycle's records only once its SMART step is done.
TEST_F(MegaRaidTest, RecordsArePublishedOncePerCycleAfterTheSmartStep) {
  AddScenario(Storcli());
  AddSmart();
  auto board = NewBoard();
  auto temperatures = [&] {
    int n = 0;
    for (const metric::MetricSample& s : board->Collect()) n += s.Metric == "hw_host_disk_pd_temperature";
    return n;
  };
  board->LoadBasicInfo();
  EXPECT_THAT(board->Collect(), IsEmpty());  // nothing published before the SMART step
  board->LoadSmartInfo();
  const int complete = temperatures();
  EXPECT_GT(complete, 0);
  // The next cycle's basic load leaves the published, complete list in place.
  board->LoadBasicInfo();
  EXPECT_EQ(temperatures(), complete);
  board->LoadSmartInfo();
  EXPECT_EQ(temperatures(), complete);
}

TEST_F(MegaRaidTest, DellBoardRunsPerccliAndReportsLsiRaid) {
  const std::string perccli = env_->context().tools.perccli;
  AddScenario(perccli);
  std::unique_ptr<BoardCollector> board = NewDellRaid(env_->context(), diagnostics_);
  auto* dell = dynamic_cast<DellRaid*>(board.get());
  ASSERT_NE(dell, nullptr);
  std::vector<Info> infos = LoadWith(*dell);
  EXPECT_THAT(diagnostics_.str(), ::testing::HasSubstr("bbuout:\n"));
  ASSERT_THAT(CtrlIds(infos), ElementsAre("0", "1"));
  EXPECT_EQ(infos[0].Type, "lsi_raid");
  EXPECT_EQ(infos[0].PD.size(), 5u);
  EXPECT_TRUE(env_->runner().WasCalled({perccli, "show J"}));
}

TEST_F(MegaRaidTest, ToolFallsBackToBakOnlyForStorcliWhenItIsMissing) {
  env_->context().tools.storcli = env_->PathOf("absent/storcli64");
  env_->context().tools.perccli = env_->PathOf("absent/perccli64");
  LsiRaid lsi(env_->context(), diagnostics_);
  DellRaid dell(env_->context(), diagnostics_);
  lsi.LoadBasicInfo();
  dell.LoadBasicInfo();
  EXPECT_TRUE(env_->runner().WasCalled({env_->PathOf("absent/storcli64.bak"), "show J"}));
  EXPECT_TRUE(env_->runner().WasCalled({env_->PathOf("absent/perccli64"), "show J"}));

  env_->context().tools.storcli = env_->Touch("storcli64");
  LsiRaid existing(env_->context(), diagnostics_);
  existing.LoadBasicInfo();
  EXPECT_TRUE(env_->runner().WasCalled({env_->PathOf("storcli64"), "show J"}));
}

TEST_F(MegaRaidTest, FailedControllerListingKeepsThePreviousRecords) {
  AddScenario(Storcli());
  auto board = NewBoard();
  board->LoadBasicInfo();
  std::shared_ptr<const std::vector<Info>> first = board->infos();
  ASSERT_EQ(first->size(), 2u);

  struct Case {
    const char* name;
    bool exec_fails;
    std::string output;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"exit failure", true, "", "cmd exec:  %s show J failed"},
           {"cut short", false, Mega("show.json").substr(0, 300),
            "json unmarshal result:  %s show J failed"},
           {"no controllers", false, R"({"Controllers":[]})",
            "json unmarshal result:  %s show J failed"},
           {"not an object", false, R"([1,2])", "json unmarshal result:  %s show J failed"},
       }) {
    SCOPED_TRACE(c.name);
    if (c.exec_fails) {
      env_->runner().Fail({Storcli(), "show J"}, c.output);
    } else {
      env_->runner().Answer({Storcli(), "show J"}, c.output);
    }
    board->LoadBasicInfo();
    EXPECT_EQ(board->infos(), first);  // the very same list
    EXPECT_TRUE(env_->LoggedError(c.message));
  }
}

// A controller whose identity, driver, backup power, consistency check,
// logical drive list or event log cannot be read is left out of the cycle;
// the other controller is still reported.
TEST_F(MegaRaidTest, UnreadableControllerStepDropsOnlyThatController) {
  struct Case {
    Argv argv;
    bool exec_fails;
    std::string output;
    const char* message;
  };
  const std::string t = Storcli();
  const std::string cut = R"({"Controllers":[{"Command Status":{"Status":"Succ)";
  const std::vector<Case> cases = {
      {{t, "/c0", "show J"}, true, "", "cmd exec: %s /c%s show J failed"},
      {{t, "/c0", "show J"}, false, cut, "json unmarshal /c%s show J failed"},
      {{"lspci", "-v", "-s", "0000:3b:00.00"}, true, "", "exec lspci -v -s %s failed"},
      {{t, "/c0/bbu", "show", "J"},
       true,
       "Unexpected error",
       "json unmarshal data:  %s /c%s/bbu failed"},
      {{t, "/c0/cv", "show", "J"}, true, "", "cmd exec  %s /c%s/cv show J failed"},
      {{t, "/c0/cv", "show", "J"}, false, cut, "json unmarshal data : %s /c%s/cv show J failed"},
      {{t, "/c0", "show", "cc", "J"}, true, "", "cmd exec  %s /c%s show cc J failed"},
      {{t, "/c0", "show", "cc", "J"}, false, cut, "json unmarshal data : %s /c%s show cc J failed"},
      {{t, "/c0/vall", "show", "J"}, true, "", "cmd exec %s /c%s/vall show J"},
      {{t, "/c0/vall", "show", "J"}, false, cut, "json unmarshal data : %s /c%s/vall show J"},
      {{t, "/c0", "show", "events", "type=sincereboot"},
       true,
       "",
       "cmd exec %s /c%s show events type=sincereboot failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Reset();
    AddScenario(Storcli());
    // The tool path differs per environment; rebuild the argv for this one.
    Argv argv = c.argv;
    if (argv[0] == t) argv[0] = Storcli();
    if (c.exec_fails) {
      env_->runner().Fail(argv, c.output);
    } else {
      env_->runner().Answer(argv, c.output);
    }
    std::vector<Info> infos = Load();
    EXPECT_THAT(CtrlIds(infos), ElementsAre("1"));
    EXPECT_TRUE(env_->LoggedError(c.message));
  }
}

TEST_F(MegaRaidTest, BatteryErrorOtherThanCapacitorHintGivesNotApplicable) {
  AddScenario(Storcli());
  env_->runner().Fail({Storcli(), "/c0/bbu", "show", "J"}, R"({"Controllers":[{
    "Command Status":{"Status":"Failure","Detailed Status":[{"Ctrl":0,"Status":"Failed",
    "ErrMsg":"Battery is absent","ErrCd":255}]}}]})");
  std::vector<Info> infos = Load();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos[0].Info.at("cv"), "Battery is absent");
  EXPECT_EQ(infos[0].Info.at("backpower"), "N/A");
  EXPECT_FALSE(env_->runner().WasCalled({Storcli(), "/c0/cv", "show", "J"}));
}

TEST_F(MegaRaidTest, FailingDriveDetailLeavesOnlyThatDriveOut) {
  AddScenario(Storcli());
  env_->runner().Fail({Storcli(), "/c0/e252/s1", "show", "all", "J"});
  env_->runner().Answer({Storcli(), "/c0/e252/s3", "show", "all", "J"}, "{\"Controllers\":[");
  std::vector<Info> infos = Load();
  ASSERT_FALSE(infos.empty());
  EXPECT_THAT(Locations(infos[0].PD), ElementsAre("252:0", "252:2", "252:4"));
  EXPECT_EQ(infos[0].Info.at("tool_health"), "true");
  EXPECT_TRUE(env_->LoggedError("cmd exec %s /c%s/e%s/s%s show all J"));
  EXPECT_TRUE(env_->LoggedError("json unmarshal data : %s /c%s/e%s/s%s show all J"));
}

TEST_F(MegaRaidTest, FailingLogicalDriveDetailStepsKeepTheLogicalDrive) {
  AddScenario(Storcli());
  env_->runner().Fail({Storcli(), "/c0", "/v0", "show", "cc", "J"});
  env_->runner().Answer({Storcli(), "/c0", "/v1", "show", "all", "J"}, "not json");
  std::vector<Info> infos = Load();
  ASSERT_EQ(infos[0].VD.size(), 2u);
  const VD& v0 = infos[0].VD[0];
  EXPECT_EQ(v0.Disk, "");  // the detail steps ended at the consistency query
  EXPECT_EQ(v0.Info.count("cc_stat"), 0u);
  EXPECT_EQ(v0.PD.size(), 3u);  // membership still holds
  EXPECT_FALSE(env_->runner().WasCalled({Storcli(), "/c0", "/v0", "show", "all", "J"}));
  EXPECT_EQ(infos[0].VD[1].Disk, "");  // no lsscsi after a failed detail
  EXPECT_FALSE(env_->runner().WasCalled({"lsscsi", "-H"}));
  EXPECT_TRUE(env_->LoggedError("cmd exec %s /c%s /v%s show cc J"));
  EXPECT_TRUE(env_->LoggedError("cmd exec %s /c%s /v%s show all J"));
}

TEST_F(MegaRaidTest, LogicalDriveBlockDeviceSources) {
  struct Case {
    const char* name;
    std::string properties;  // the "VD1 Properties" object
    std::string lsscsi;      // output for "lsscsi 0:*:1:0"
    std::string disk;
  };
  const std::vector<Case> cases = {
      {"os drive name", R"({"OS Drive Name":"/dev/sdd","SCSI NAA Id":"600605b0"})", "", "/dev/sdd"},
      {"naa id", R"({"SCSI NAA Id":"600605b00d3c1f20"})", "",
       "/dev/disk/by-id/wwn-0x600605b00d3c1f20"},
      {"naa id with a path in it", R"({"SCSI NAA Id":"../../../etc/passwd"})",
       "[0:2:1:0] disk AVAGO MR9361-8i 4.68 /dev/sdc\n", "/dev/sdc"},
      {"name that is no device", R"({"OS Drive Name":"-o /tmp/x"})",
       "[0:2:1:0] disk AVAGO MR9361-8i 4.68 /dev/sde\n", "/dev/sde"},
      {"lsscsi without a node", R"({})", "[0:2:1:0] disk AVAGO MR9361-8i 4.68 -\n", ""},
      {"lsscsi prints nothing", R"({"Strip Size":"64 KB"})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddScenario(Storcli());
    env_->runner().Answer(
        {Storcli(), "/c0", "/v1", "show", "all", "J"},
        R"({"Controllers":[{"ResponseData":{"VD1 Properties":)" + c.properties + "}}]}");
    env_->runner().Answer({"lsscsi", "0:*:1:0"}, c.lsscsi);
    std::vector<Info> infos = Load();
    ASSERT_EQ(infos[0].VD.size(), 2u);
    EXPECT_EQ(infos[0].VD[1].Disk, c.disk);
    for (const PD& member : infos[0].VD[1].PD) EXPECT_EQ(member.Disk, c.disk);
  }
}

TEST_F(MegaRaidTest, CorrectlySpeltLogicalDriveKeysAreAccepted) {
  AddScenario(Storcli());
  env_->runner().Answer({Storcli(), "/c0/vall", "show", "J"}, R"({"Controllers":[{
    "Response Data":{"Virtual Drives":[{"DG/VD":"0/1","TYPE":"RAID1","State":"Optl",
    "Cache":"RWBD","Size":"1.0TB"}]}}]})");
  env_->runner().Answer({Storcli(), "/c0", "/v1", "show", "cc", "J"}, R"({"Controllers":[{
    "Response Data":{"Virtual Drives":[{"VD":1,"Progress%":"-","Status":"Not in progress",
    "Estimated Time Left":"-"}]}}]})");
  env_->runner().Answer({Storcli(), "/c0", "/v1", "show", "all", "J"}, R"({"Controllers":[{
    "Response Data":{"VD1 Properties":{"OS Drive Name":"/dev/sdf"}}}]})");
  std::vector<Info> infos = Load();
  ASSERT_EQ(infos[0].VD.size(), 1u);
  const VD& vd = infos[0].VD[0];
  EXPECT_EQ(vd.VID, "1");
  EXPECT_EQ(vd.Info.at("DG"), nlohmann::json("0"));
  EXPECT_EQ(vd.Size, 1024ull * 1024 * 1024 * 1024);
  EXPECT_EQ(vd.Info.at("cc_stat"), nlohmann::json("Not in progress"));
  EXPECT_EQ(vd.Disk, "/dev/sdf");
  EXPECT_THAT(Locations(vd.PD), ElementsAre("252:0", "252:1", "252:2"));  // drive group 0
}

TEST_F(MegaRaidTest, ValuesOfAnotherKindReadAsEmpty) {
  AddScenario(Storcli());
  // DID as text, State as a number, DG missing, a list element that is not an
  // object, EID:Slt without a slot.
  env_->runner().Answer({Storcli(), "/c0/eall/sall", "show", "J"}, R"({"Controllers":[{
    "Response Data":{"Drive Information":[
      {"EID:Slt":"252:0","DID":"7","State":"Onln","Intf":"SATA","Med":"SSD","Model":17},
      {"EID:Slt":"252:1","DID":8,"State":3,"Intf":"SAS","Med":"HDD"},
      42,
      {"EID:Slt":"252","DID":9,"State":"Onln"}]}}]})");
  env_->runner().Answer({Storcli(), "/c0/e252/s0", "show", "all", "J"}, R"({"Controllers":[{
    "Response Data":{"Drive /c0/e252/s0 - Detailed Information":[]}}]})");
  env_->runner().Answer(
      {Storcli(), "/c0/vall", "show", "J"},
      R"({"Controllers":[{"Response Data":{"Virtual Dirves":{"DG/VD":"0/0"}}}]})");
  std::vector<Info> infos = Load();
  ASSERT_THAT(CtrlIds(infos), ElementsAre("0", "1"));
  const Info& c0 = infos[0];
  // 252:0's detail holds a list where an object belongs: its fields stay
  // empty. The element 42 and "252" address no drive ("/c0/e/s",
  // "/c0/e252/s"), their detail queries fail and they are left out.
  ASSERT_THAT(Locations(c0.PD), ElementsAre("252:0", "252:1"));
  EXPECT_EQ(c0.PD[0].Info.Did, "");
  EXPECT_EQ(c0.PD[0].SN, "");
  EXPECT_EQ(c0.PD[0].Info.Model, "");
  EXPECT_EQ(c0.PD[1].Stat, "");
  EXPECT_FALSE(c0.PD[1].Health);
  EXPECT_TRUE(c0.PD[1].Info.DG.is_null());
  EXPECT_THAT(c0.VD, IsEmpty());
}

TEST_F(MegaRaidTest, ControllerEntryWithoutNumberIsSkipped) {
  AddScenario(Storcli());
  env_->runner().Answer({Storcli(), "show J"}, R"({"Controllers":[{"Response Data":{
    "System Overview":[{"Ctl":"0","Hlth":"Opt"},{"Ctl":1,"Hlth":"Opt"}]}}]})");
  std::vector<Info> infos = Load();
  EXPECT_THAT(CtrlIds(infos), ElementsAre("1"));
  EXPECT_FALSE(env_->runner().WasCalled({Storcli(), "/c0", "show J"}));
}

TEST(StorcliEventsTest, LastMatchingBlockOfASlotDecides) {
  struct Case {
    const char* name;
    std::string log;
    std::map<std::string, std::string> want;
  };
  auto block = [](const std::string& description, const std::string& enclosure,
                  const std::string& slot) {
    return "seqNum: 0x1\nTime: x\nEvent Description: " + description +
           "\nEvent Data:\n===========\nEnclosure Index: " + enclosure + "\nSlot Number: " + slot +
           "\n\n";
  };
  const std::vector<Case> cases = {
      {"online then error",
       block("PD 02 to ONLINE", "252", "2") + block("Unexpected sense: PD 02 Path x", "252", "2"),
       {{"252:2", "Unexpected sense: PD 02 Path x"}}},
      {"error then online",
       block("Command timeout on PD 02", "252", "2") +
           block("State change from REBUILD to ONLINE", "252", "2"),
       {{"252:2", "State change from REBUILD to ONLINE"}}},
      {"unrelated blocks are ignored", block("Patrol Read complete", "252", "2"), {}},
      {"carriage returns and padding",
       "seqNum: 1\r\nEvent Description:   Command timeout on PD 5  \r\n"
       "Enclosure Index: 8\r\nSlot Number:\t5\r\n",
       {{"8:5", "Command timeout on PD 5"}}},
      {"empty log", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storcli::LastSlotEvents(c.log), c.want);
  }
}

}  // namespace
}  // namespace omra::hardware
