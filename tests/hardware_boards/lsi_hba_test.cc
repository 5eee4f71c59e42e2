// The LSI HBA loader against outputs of sas3ircu, lsscsi and lspci written
// for these tests.
#include "hardware/boards/lsi_hba.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hardware/boards/backtracking_pattern.h"
#include "hardware_boards/board_checks.h"
#include "hardware_boards/board_test_env.h"

namespace omra::hardware {
namespace {

using testing::Argv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Locations;
using testing::ReadFixture;

std::string Hba(const std::string& name) { return ReadFixture("lsi_hba/" + name); }

class LsiHbaTest : public ::testing::Test {
 protected:
  LsiHbaTest() {
    env_.context().tools.sas3ircu = env_.Touch("sas3ircu");
    board_ = std::make_unique<LsiSAS3>(env_.context());
  }

  // One SAS3008 adapter (SCSI host 2, after two AHCI hosts) with three
  // drives, an enclosure services device and two IR volumes.
  void AddScenario() { AddScenarioTo(env_); }
  static void AddScenarioTo(testing::BoardTestEnv& env) {
    auto& r = env.runner();
    const std::string tool = env.context().tools.sas3ircu;
    r.Answer({"lsscsi", "-H"}, Hba("lsscsi_H_ahci_first.txt"));
    r.Answer({tool, "list"}, Hba("list_two_rows_one_rule.txt"));
    r.Answer({"lspci", "-vn", "-s", "0000:03:00.00"}, Hba("lspci_vn_known_sas3008.txt"));
    r.Answer({tool, "0", "display"}, Hba("display_ir_volume.txt"));
    r.Answer({"lspci", "-v", "-s", "0000:03:00.00"}, Hba("lspci_v_mpt3sas.txt"));
    r.Answer({"lsscsi", "2:*:*:*", "-t", "-g"}, Hba("lsscsi_host2_t_g.txt"));
    r.Answer({"lsscsi"}, Hba("lsscsi_volumes.txt"));
  }

  std::string Tool() const { return env_.context().tools.sas3ircu; }

  std::vector<Info> Load(LsiHba& board) {
    board.LoadBasicInfo();
    return *board.infos();
  }

  testing::BoardTestEnv env_;
  std::unique_ptr<LsiSAS3> board_;
};

TEST_F(LsiHbaTest, FullLoadBuildsTheAdapterItsDrivesAndVolumes) {
  AddScenario();
  std::vector<Info> infos = Load(*board_);

  // Two rows under one dashed rule: only the row right after the rule counts.
  ASSERT_EQ(infos.size(), 1u);
  const Info& a = infos[0];
  EXPECT_EQ(a.Type, "lsi_hba");
  EXPECT_EQ(a.CtrlID, "0");
  EXPECT_EQ(a.Info, (std::map<std::string, std::string, std::less<>>{
                        {"model", "LSI/SAS3008"},
                        {"pci_address", "0000:03:00.00"},
                        {"firmware", "16.00.01.00"},
                        {"Controller type", "SAS3008"},
                        {"driver_name", "mpt3sas"},
                    }));

  // The enclosure services device is no drive.
  ASSERT_THAT(Locations(a.PD), ElementsAre("2:0", "2:1", "2:2"));
  const PD& ssd = a.PD[0];
  EXPECT_EQ(ssd.Type, "SSD");  // SATA_SSD
  EXPECT_EQ(ssd.Protocol, "SATA");
  EXPECT_EQ(ssd.Stat, "Optimal (OPT)");
  EXPECT_TRUE(ssd.Health);
  EXPECT_EQ(ssd.SN, "PHYF8123");
  EXPECT_EQ(ssd.Info.SASAddress, "44332211000000AB");
  EXPECT_EQ(ssd.Info.WWN, "55cd2e414f000001");
  EXPECT_EQ(ssd.Info.Model, "INTEL SSDSC2KB480G8");
  EXPECT_EQ(ssd.Info.Firmware, "XCV10110");
  EXPECT_EQ(ssd.Info.Manufacture, "Intel");
  EXPECT_EQ(ssd.Info.Series, "SSD.Intel_S4510");
  EXPECT_EQ(ssd.Size, 457862ull * 1024 * 1024);  // mebibytes; the sector count is ignored
  EXPECT_EQ(ssd.Disk, "/dev/sdb");               // lsscsi prints the address in lower case

  const PD& hdd = a.PD[1];
  EXPECT_EQ(hdd.Type, "HDD");
  EXPECT_TRUE(hdd.Health);                     // "Ready (RDY)"
  EXPECT_EQ(hdd.Info.Manufacture, "SEAGATE");  // the model is not in the table
  EXPECT_EQ(hdd.Disk, "/dev/sdd");

  const PD& failed = a.PD[2];
  EXPECT_EQ(failed.Type, "HDD");  // no "_": used whole
  EXPECT_FALSE(failed.Health);
  EXPECT_EQ(failed.Disk, "/dev/sg5");  // no block device: the generic device

  ASSERT_EQ(a.VD.size(), 2u);
  const VD& mirror = a.VD[0];
  EXPECT_EQ(mirror.VID, "323");
  EXPECT_EQ(mirror.Type, "RAID1");
  EXPECT_EQ(mirror.Stat, "Okay (OKY)");
  EXPECT_TRUE(mirror.Health);
  EXPECT_EQ(mirror.Size, 456809ull * 1024 * 1024);
  EXPECT_EQ(mirror.Disk, "/dev/sdb");
  EXPECT_EQ(mirror.Info.at("wwn"), "0a1b2c3d4e5f6071");
  EXPECT_THAT(Locations(mirror.PD), ElementsAre("2:0", "2:1"));

  // The second volume keeps only its own member and no wwid of the first.
  const VD& stripe = a.VD[1];
  EXPECT_EQ(stripe.VID, "324");
  EXPECT_FALSE(stripe.Health);
  EXPECT_EQ(stripe.Info.at("wwn"), "");
  EXPECT_THAT(Locations(stripe.PD), ElementsAre("2:2"));

  // The adapter's drives were looked up on its SCSI host, once.
  int listings = 0;
  for (const Argv& call : env_.runner().Calls())
    listings += call == Argv{"lsscsi", "2:*:*:*", "-t", "-g"};
  EXPECT_EQ(listings, 1);
}

TEST_F(LsiHbaTest, CollectEmitsDriveAndVolumeSamplesWithoutControllerSamples) {
  AddScenario();
  board_->LoadBasicInfo();
  board_->LoadSmartInfo();  // a cycle's records are published by its SMART step
  std::vector<metric::MetricSample> samples = board_->Collect();
  EXPECT_THAT(
      testing::Rendered(samples),
      ElementsAre("hw_host_disk_raid_logical ctrl_id=0 ctrl_type=lsi_hba vd_type=RAID1 vid=323 = 1",
                  "hw_host_disk_raid_logical ctrl_id=0 ctrl_type=lsi_hba vd_type=RAID0 vid=324 = 0",
                  "hw_host_disk_raid_physical ctrl_id=0 ctrl_type=lsi_hba manufacture=Intel "
                  "pd_location=2:0 protocol=SATA = 1",
                  "hw_host_disk_smart_status ctrl_id=0 ctrl_type=lsi_hba manufacture=Intel "
                  "pd_location=2:0 protocol=SATA = 0",
                  "hw_host_disk_raid_physical ctrl_id=0 ctrl_type=lsi_hba manufacture=SEAGATE "
                  "pd_location=2:1 protocol=SAS = 1",
                  "hw_host_disk_smart_status ctrl_id=0 ctrl_type=lsi_hba manufacture=SEAGATE "
                  "pd_location=2:1 protocol=SAS = 0",
                  "hw_host_disk_raid_physical ctrl_id=0 ctrl_type=lsi_hba manufacture=ATA "
                  "pd_location=2:2 protocol=SATA = 0",
                  "hw_host_disk_smart_status ctrl_id=0 ctrl_type=lsi_hba manufacture=ATA "
                  "pd_location=2:2 protocol=SATA = 0"));
}

TEST_F(LsiHbaTest, SmartReadsEachDriveThroughItsBlockDevice) {
  AddScenario();
  const std::string smartctl = env_.context().tools.smartctl;
  env_.runner().Answer({smartctl, "/dev/sdd", "-j", "-H"}, ReadFixture("smart/passed_H.json"));
  // The identity confirms the drive (its serial), or the health is not used.
  env_.runner().Answer({smartctl, "/dev/sdd", "-j", "-i"}, R"({"serial_number":"ZAB12345"})");
  env_.runner().Answer({smartctl, "/dev/sdd", "-j", "-A"}, ReadFixture("smart/hdd_A.json"));
  board_->LoadBasicInfo();
  board_->LoadSmartInfo();
  EXPECT_TRUE(env_.runner().WasCalled({smartctl, "/dev/sdb", "-j", "-H"}));
  EXPECT_TRUE(env_.runner().WasCalled({smartctl, "/dev/sg5", "-j", "-H"}));
  EXPECT_EQ(SmartText(board_->infos()->at(0).PD[1].Smart, "stat"), "OK");
}

TEST_F(LsiHbaTest, Sas3008MissingFromTheModelTableIsNamedAndLocatedByLspci) {
  AddScenario();
  auto& r = env_.runner();
  r.Answer({"lspci", "-vn", "-s", "0000:03:00.00"}, Hba("lspci_vn_unlisted_subsystem.txt"));
  r.Answer({"lspci", "-D"}, Hba("lspci_D.txt"));
  r.Answer({"lspci", "-v", "-s", "0000:3b:00.0"}, Hba("lspci_v_mpt3sas.txt"));
  std::vector<Info> infos = Load(*board_);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].Info.at("model"), "LSI/SAS3008");
  EXPECT_EQ(infos[0].Info.at("pci_address"), "0000:3b:00.0");
  EXPECT_EQ(infos[0].Info.at("driver_name"), "mpt3sas");
}

TEST_F(LsiHbaTest, FailingPciListingInTheSas3008CorrectionEndsTheLoadSilently) {
  AddScenario();
  board_->LoadBasicInfo();
  const auto before = board_->infos();
  ASSERT_EQ(before->size(), 1u);
  env_.runner().Answer({"lspci", "-vn", "-s", "0000:03:00.00"},
                       Hba("lspci_vn_unlisted_subsystem.txt"));
  env_.runner().Fail({"lspci", "-D"});
  const std::string log_before = env_.LogText();
  board_->LoadBasicInfo();
  EXPECT_TRUE(env_.runner().WasCalled({"lspci", "-D"}));
  EXPECT_EQ(board_->infos(), before);
  EXPECT_EQ(env_.LogText(), log_before);
}

TEST_F(LsiHbaTest, FailingStepsEndTheLoadAndKeepThePreviousRecords) {
  struct Case {
    Argv command;         // with the sas3ircu path as "TOOL"
    std::string message;  // "" for the silent abort
  };
  const std::vector<Case> cases = {
      {{"lsscsi", "-H"}, "lsscsi -H exec failed"},
      {{"TOOL", "list"}, "TOOL list exec failed"},
      {{"TOOL", "0", "display"}, "TOOL 0 display exec failed"},
      {{"lspci", "-v", "-s", "0000:03:00.00"}, "lspci -v -s 0000:03:00.00"},
      {{"lsscsi", "2:*:*:*", "-t", "-g"}, "lsscsi 2:*:*:* -t -g"},
  };
  for (const Case& c : cases) {
    testing::BoardTestEnv env;
    env.context().tools.sas3ircu = env.Touch("sas3ircu");
    LsiSAS3 board(env.context());
    const std::string tool = env.context().tools.sas3ircu;
    AddScenarioTo(env);
    board.LoadBasicInfo();
    ASSERT_EQ(board.infos()->size(), 1u);
    const auto before = board.infos();

    Argv command = c.command;
    for (std::string& word : command) {
      if (word == "TOOL") word = tool;
    }
    env.runner().Fail(command);
    board.LoadBasicInfo();
    EXPECT_EQ(board.infos(), before) << c.message;  // the very same list
    std::string message = c.message;
    if (message.rfind("TOOL", 0) == 0) message.replace(0, 4, tool);
    EXPECT_TRUE(env.LoggedError(message)) << message;
  }
}

TEST_F(LsiHbaTest, FailingVolumeListingLeavesOnlyTheVolumesOut) {
  AddScenario();
  env_.runner().Fail({"lsscsi"});
  std::vector<Info> infos = Load(*board_);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].PD.size(), 3u);
  EXPECT_THAT(infos[0].VD, IsEmpty());
  EXPECT_TRUE(env_.LoggedError("exec lsscsi failed"));
}

TEST_F(LsiHbaTest, MalformedDisplayOutputReportsTheAdapterWithoutDrives) {
  for (const std::string& output :
       {std::string(""), std::string("garbage\n-----\nno sections : here\n"),
        std::string("\nPhysical device information\n------\nDevice is a Hard disk\n  Slot #  :")}) {
    AddScenario();
    env_.runner().Answer({Tool(), "0", "display"}, output);
    std::vector<Info> infos = Load(*board_);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_THAT(infos[0].PD, IsEmpty());
    EXPECT_EQ(infos[0].Info.at("firmware"), "");
  }
}

TEST(IrcuListTest, OnlyTheFirstSevenFieldRowAfterADashedRuleIsAnAdapter) {
  const std::string list =
      "header\n"
      " ----- ------\n"
      "   0     SAS2308     1000h    87h   00h:05h:00h:00h      1000h   3020h\n"
      "   1     SAS2308     1000h    87h   00h:06h:00h:00h      1000h   3020h\n"
      "---\n"
      "   2     SAS2308     1000h    87h   00h:07h:00h:00h      1000h\n"  // six fields
      "---\n"
      "   x3    SAS2308     1000h    87h   00h:08h:00h:00h      1000h   3020h\n"  // not an index
      "   \n"
      "   4     SAS2308     1000h    87h   00h:09h:00h:00h      1000h   3020h\n"  // blank rule
      " -- --\n"
      "  12     SAS2308     1000h    87h   0h:af:0:0            1000h   3020h\n";
  std::vector<IrcuAdapter> adapters = ParseIrcuAdapters(list);
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].index, "0");
  EXPECT_EQ(adapters[0].pci_address, "00:05:00:00");
  EXPECT_EQ(adapters[1].index, "12");
  EXPECT_EQ(adapters[1].pci_address, "0:af:0:0");
}

TEST(BacktrackingPatternTest, RunawayBacktrackingIsAnErrorNotAHang) {
  absl::StatusOr<BacktrackingPattern> pattern = BacktrackingPattern::Compile("(a+)+$", 0);
  ASSERT_TRUE(pattern.ok());
  absl::StatusOr<std::optional<std::vector<std::string>>> match =
      pattern->Match(std::string(40, 'a') + "b");
  EXPECT_FALSE(match.ok());
  EXPECT_FALSE(BacktrackingPattern::Compile("(unclosed", 0).ok());
}

TEST(BacktrackingPatternTest, OptionsAndCaptures) {
  absl::StatusOr<BacktrackingPattern> lazy = BacktrackingPattern::Compile(
      R"(a(.*?)c (x)? \n ^(?=z))", BacktrackingPattern::kDotAll | BacktrackingPattern::kMultiline |
                                       BacktrackingPattern::kExtended);
  ASSERT_TRUE(lazy.ok()) << lazy.status();
  auto match = lazy->Match("-a\nb\ncc\nz");
  ASSERT_TRUE(match.ok());
  ASSERT_TRUE(match->has_value());
  EXPECT_THAT(**match, ElementsAre("a\nb\ncc\n", "\nb\nc", ""));
  auto none = lazy->Match("abc");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace omra::hardware
