#include "hardware/emitter.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace omra::hardware {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr char kIp[] = "10.1.2.3";

// "metric{k=v,...}=value", tags in key order: one readable line per sample.
std::string Line(const metric::MetricSample& s) {
  std::string out = s.Metric + "{";
  bool first = true;
  for (const auto& [k, v] : s.Tags) {
    if (!first) out += ",";
    first = false;
    out += k + "=" + v;
  }
  out += "}=";
  char value[32];
  std::snprintf(value, sizeof value, "%g", s.Samples.empty() ? -999.0 : s.Samples[0].Value);
  return out + value;
}

std::vector<std::string> Emit(BoardStyle style, const std::vector<Info>& infos) {
  std::vector<std::string> lines;
  for (const metric::MetricSample& s : EmitSamples(style, kIp, infos)) {
    EXPECT_EQ(s.UUID, kIp);
    EXPECT_EQ(s.Samples.size(), 1u);
    lines.push_back(Line(s));
  }
  return lines;
}

// Just the metric names, for checks that are about presence.
std::vector<std::string> Names(BoardStyle style, const std::vector<Info>& infos) {
  std::vector<std::string> names;
  for (const metric::MetricSample& s : EmitSamples(style, kIp, infos)) names.push_back(s.Metric);
  return names;
}

Info Controller(std::map<std::string, std::string, std::less<>> props = {}) {
  Info info;
  info.Type = "lsi_raid";
  info.CtrlID = "0";
  info.Info = std::move(props);
  return info;
}

PD Drive(std::string type = "HDD", std::string manufacture = "Seagate") {
  PD pd;
  pd.Location = "252:3";
  pd.Type = std::move(type);
  pd.Protocol = "SATA";
  pd.Stat = "Onln";
  pd.Health = true;
  pd.Info.Manufacture = std::move(manufacture);
  return pd;
}

// Samples of one drive, the controller around it having no properties.
std::vector<std::string> DriveSamples(BoardStyle style, const PD& pd) {
  Info info = Controller();
  info.PD.push_back(pd);
  std::vector<std::string> lines = Emit(style, {info});
  if (style == BoardStyle::kMegaRaid || style == BoardStyle::kHp || style == BoardStyle::kPmc) {
    lines.erase(lines.begin());  // the tool health sample
  }
  return lines;
}

SmartRecord ReadSmart(bool health) { return {{"stat", std::string("OK")}, {"health", health}}; }

TEST(EmitterTest, BoardWithoutControllersEmitsNothing) {
  for (BoardStyle style : {BoardStyle::kMegaRaid, BoardStyle::kLsiHba, BoardStyle::kHp,
                           BoardStyle::kPmc, BoardStyle::kNvme, BoardStyle::kShannon}) {
    EXPECT_THAT(EmitSamples(style, kIp, {}), IsEmpty());
  }
}

TEST(EmitterTest, FullMegaRaidControllerInOrderWithTags) {
  Info info = Controller({{"tool_health", "true"}, {"stat", "OK"}, {"backpower", "OK"},
                          {"Cache Status", "OK"}, {"firmware", "4.740.00-8452"}});
  VD vd0;
  vd0.VID = "0";
  vd0.Type = "RAID1";
  vd0.Health = true;
  VD vd1;
  vd1.VID = "1";
  vd1.Type = "RAID5";
  vd1.Health = false;  // degraded
  info.VD = {vd0, vd1};
  PD ssd = Drive("SSD", "Samsung");
  ssd.Info.LastEvent = "Unexpected sense: PD 03(e0x fc/s3) Path 5000c500a1b2c3d4";
  ssd.Smart = {{"stat", std::string("OK")}, {"health", true},
               {"temperature", 31.0}, {"life_remain", 99.0}, {"uecc", 0.0},
               {"end_to_end_err", 0.0}, {"unused_rsvd_blk", 100.0},
               {"reallocated_sector", 2.0}, {"runtime_bad_block", 1.0},
               {"ata_additional_product_id", std::string("LENOVO")}};
  PD failed = Drive("HDD", "Seagate");
  failed.Location = "252:4";
  failed.Stat = "Failed";
  failed.Health = false;
  info.PD = {ssd, failed};

  const std::string c = "ctrl_id=0,ctrl_type=lsi_raid";
  const std::string d3 = "{ctrl_id=0,ctrl_type=lsi_raid,manufacture=Samsung,pd_location=252:3,"
                         "pd_type=SSD,protocol=SATA}=";
  const std::string d4 = "{ctrl_id=0,ctrl_type=lsi_raid,manufacture=Seagate,pd_location=252:4,"
                         "pd_type=HDD,protocol=SATA}=";
  EXPECT_THAT(Emit(BoardStyle::kMegaRaid, {info}),
              ElementsAre("hw_host_disk_tool_health{" + c + "}=1",
                          "hw_host_disk_raid_back_power{" + c + "}=1",
                          "hw_host_disk_raid_controller_stat{" + c + "}=1",
                          // no cache sample on MegaRAID boards
                          "hw_host_disk_raid_logical{" + c + ",vd_type=RAID1,vid=0}=1",
                          "hw_host_disk_raid_logical{" + c + ",vd_type=RAID5,vid=1}=0",
                          "hw_host_disk_raid_physical" + d3 + "1",
                          "hw_host_disk_kernal_log" + d3 + "1",
                          "hw_host_disk_pd_temperature" + d3 + "31",
                          "hw_host_disk_smart_status" + d3 + "1",
                          "hw_host_disk_raid_ssd_lifetime" + d3 + "99",
                          "hw_host_disk_raid_ssd_uecc" + d3 + "0",
                          "hw_host_disk_raid_ssd_crc" + d3 + "0",
                          "hw_host_disk_raid_ssd_rsvd" + d3 + "100",
                          "hw_host_disk_raid_ssd_reallocated_sector" + d3 + "2",
                          "hw_host_disk_raid_ssd_damaged_block" + d3 + "1",
                          "hw_host_disk_raid_physical" + d4 + "0",
                          "hw_host_disk_kernal_log" + d4 + "0"));
}

TEST(EmitterTest, ControllerPropertyRules) {
  struct Case {
    std::map<std::string, std::string, std::less<>> props;
    std::vector<std::string> want;
  };
  const std::string c = "{ctrl_id=0,ctrl_type=lsi_raid}=";
  const Case cases[] = {
      // Without "backpower" and "stat" only the tool health sample remains.
      {{{"tool_health", "true"}}, {"hw_host_disk_tool_health" + c + "1"}},
      {{{"tool_health", "false"}, {"backpower", "N/A"}},
       {"hw_host_disk_tool_health" + c + "0", "hw_host_disk_raid_back_power" + c + "0"}},
      {{{"tool_health", "yes"}, {"stat", "Oops"}},
       {"hw_host_disk_tool_health" + c + "0", "hw_host_disk_raid_controller_stat" + c + "0"}},
      {{{"tool_health", "T"}, {"stat", "ok"}},  // only "OK" is healthy
       {"hw_host_disk_tool_health" + c + "1", "hw_host_disk_raid_controller_stat" + c + "0"}},
      {{{"tool_health", "1"}, {"backpower", ""}},
       {"hw_host_disk_tool_health" + c + "1", "hw_host_disk_raid_back_power" + c + "0"}},
      {{}, {"hw_host_disk_tool_health" + c + "0"}},  // absent tool_health reads false
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Emit(BoardStyle::kMegaRaid, {Controller(tc.props)}), tc.want);
  }
}

TEST(EmitterTest, BoardFamiliesDifferInControllerSamplesAndTagKeys) {
  Info info = Controller({{"tool_health", "false"}, {"Cache Status", "OK"}});
  info.PD.push_back(Drive());
  // LSI HBA: no tool health, a cache sample, no "pd_type".
  EXPECT_THAT(Emit(BoardStyle::kLsiHba, {info}),
              ElementsAre("hw_host_disk_raid_cache{ctrl_id=0,ctrl_type=lsi_raid}=1",
                          "hw_host_disk_raid_physical{ctrl_id=0,ctrl_type=lsi_raid,"
                          "manufacture=Seagate,pd_location=252:3,protocol=SATA}=1",
                          "hw_host_disk_smart_status{ctrl_id=0,ctrl_type=lsi_raid,"
                          "manufacture=Seagate,pd_location=252:3,protocol=SATA}=0"));
  // HP: "raid_type" and "location".
  EXPECT_THAT(Emit(BoardStyle::kHp, {info}),
              ElementsAre("hw_host_disk_tool_health{ctrl_id=0,raid_type=lsi_raid}=0",
                          "hw_host_disk_raid_cache{ctrl_id=0,raid_type=lsi_raid}=1",
                          "hw_host_disk_raid_physical{ctrl_id=0,location=252:3,"
                          "manufacture=Seagate,pd_type=HDD,protocol=SATA,raid_type=lsi_raid}=1",
                          "hw_host_disk_smart_status{ctrl_id=0,location=252:3,"
                          "manufacture=Seagate,pd_type=HDD,protocol=SATA,raid_type=lsi_raid}=0"));
  // PMC: tool health is always 1, whatever the property says.
  EXPECT_THAT(Emit(BoardStyle::kPmc, {info}).front(),
              "hw_host_disk_tool_health{ctrl_id=0,ctrl_type=lsi_raid}=1");
  // NVMe: drive samples only.
  EXPECT_THAT(Names(BoardStyle::kNvme, {info}),
              ElementsAre("hw_host_disk_raid_physical", "hw_host_disk_smart_status"));
}

TEST(EmitterTest, SmartStatusGate) {
  PD unread = Drive();
  unread.Smart = {{"stat", std::string("-d megaraid,3 /dev/sda open failed")}};
  // MegaRAID: the drive's health and kernel-log samples, but no SMART status.
  EXPECT_THAT(DriveSamples(BoardStyle::kMegaRaid, unread),
              ElementsAre(HasSubstr("hw_host_disk_raid_physical"),
                          HasSubstr("hw_host_disk_kernal_log")));
  // The other boards always report it, here as 0.
  for (BoardStyle style : {BoardStyle::kLsiHba, BoardStyle::kHp, BoardStyle::kPmc}) {
    EXPECT_THAT(DriveSamples(style, unread),
                ElementsAre(HasSubstr("hw_host_disk_raid_physical"),
                            HasSubstr("hw_host_disk_smart_status{"))) << static_cast<int>(style);
    EXPECT_THAT(DriveSamples(style, unread).back(), testing::EndsWith("=0"));
  }
  // No SMART record at all: same as a failed read.
  EXPECT_THAT(DriveSamples(BoardStyle::kMegaRaid, Drive()),
              Not(Contains(HasSubstr("hw_host_disk_smart_status"))));
}

TEST(EmitterTest, FailedSelfAssessmentWithReadDataCountsAsReadOnRaidAndHba) {
  PD pd = Drive();
  pd.Smart = ReadSmart(/*health=*/false);
  const std::pair<BoardStyle, const char*> cases[] = {
      {BoardStyle::kMegaRaid, "=1"}, {BoardStyle::kLsiHba, "=1"},
      {BoardStyle::kHp, "=0"},       {BoardStyle::kPmc, "=0"},
      {BoardStyle::kNvme, "=0"},
  };
  for (const auto& [style, want] : cases) {
    std::vector<std::string> lines = DriveSamples(style, pd);
    ASSERT_THAT(lines, Contains(HasSubstr("hw_host_disk_smart_status")));
    for (const std::string& line : lines) {
      if (line.starts_with("hw_host_disk_smart_status")) {
        EXPECT_THAT(line, testing::EndsWith(want)) << static_cast<int>(style);
      }
    }
  }
  pd.Smart = ReadSmart(/*health=*/true);
  EXPECT_THAT(DriveSamples(BoardStyle::kHp, pd), Contains("hw_host_disk_smart_status{ctrl_id=0,"
              "location=252:3,manufacture=Seagate,pd_type=HDD,protocol=SATA,raid_type=lsi_raid}=1"));
}

TEST(EmitterTest, TemperatureRulesPerBoard) {
  struct Case {
    BoardStyle style;
    std::string temperature;
    std::optional<double> smart;
    std::string want;  // "" = no temperature sample
  };
  const Case cases[] = {
      {BoardStyle::kMegaRaid, "35", 40.0, "=35"},
      {BoardStyle::kMegaRaid, "", 40.0, "=40"},
      {BoardStyle::kMegaRaid, "35C", 40.0, "=40"},
      {BoardStyle::kMegaRaid, "35.5", std::nullopt, ""},
      {BoardStyle::kLsiHba, "-2", std::nullopt, "=-2"},
      {BoardStyle::kHp, "35 C", 40.0, "=35"},
      {BoardStyle::kHp, "", 40.0, ""},  // HP never reads SMART temperature
      {BoardStyle::kPmc, "41 C/ 105 F", std::nullopt, "=41"},
      {BoardStyle::kNvme, "35 C", 40.0, ""},
      {BoardStyle::kShannon, "48", std::nullopt, "=48"},
  };
  for (const Case& tc : cases) {
    PD pd = Drive();
    pd.Info.Temperature = tc.temperature;
    if (tc.smart) pd.Smart["temperature"] = *tc.smart;
    std::vector<std::string> temps;
    for (const std::string& line : DriveSamples(tc.style, pd)) {
      if (line.starts_with("hw_host_disk_pd_temperature")) temps.push_back(line);
    }
    if (tc.want.empty()) {
      EXPECT_THAT(temps, IsEmpty()) << tc.temperature;
    } else {
      ASSERT_EQ(temps.size(), 1u) << tc.temperature;
      EXPECT_THAT(temps[0], testing::EndsWith(tc.want)) << tc.temperature;
    }
  }
}

TEST(EmitterTest, KernelLogFlagsOnlyErrorEvents) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "=0"},
      {"Unexpected sense: PD 03(e0xfc/s3) Path 5000c5, CDB: 28, Sense: 3/11/00", "=1"},
      {"Command timeout on PD 04(e0xfc/s4)", "=1"},
      {"State change on PD 03(e0xfc/s3) from REBUILD(14) to ONLINE(18)", "=0"},
  };
  for (const auto& [event, want] : cases) {
    PD pd = Drive();
    pd.Info.LastEvent = event;
    std::vector<std::string> lines = DriveSamples(BoardStyle::kMegaRaid, pd);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], testing::StartsWith("hw_host_disk_kernal_log"));
    EXPECT_THAT(lines[1], testing::EndsWith(want)) << event;
  }
}

// The SSD metric names a drive emits (SMART read, stat "OK").
std::vector<std::string> SsdNames(BoardStyle style, const std::string& maker, SmartRecord smart,
                                  float life_remain = 0) {
  PD pd = Drive("SSD", maker);
  pd.Info.LifeRemain = life_remain;
  smart["stat"] = std::string("OK");
  pd.Smart = std::move(smart);
  std::vector<std::string> names;
  for (const std::string& line : DriveSamples(style, pd)) {
    if (line.starts_with("hw_host_disk_raid_ssd_")) names.push_back(line.substr(0, line.find('{')) + line.substr(line.rfind('=')));
  }
  return names;
}

const SmartRecord kAllSsdValues = {
    {"life_remain", 97.0},      {"uecc", 1.0},          {"end_to_end_err", 2.0},
    {"unused_rsvd_blk", 98.0},  {"reallocated_sector", 3.0}, {"runtime_bad_block", 4.0},
    {"raw_read_err_rate", 5.0},
};

SmartRecord With(SmartRecord base, const std::string& key, SmartValue value) {
  base[key] = std::move(value);
  return base;
}

TEST(EmitterTest, SsdSamplesByManufacturer) {
  // Intel without an additional product id: lifetime and crc only.
  EXPECT_THAT(SsdNames(BoardStyle::kMegaRaid, "Intel", kAllSsdValues),
              ElementsAre("hw_host_disk_raid_ssd_lifetime=97", "hw_host_disk_raid_ssd_crc=2"));
  // Intel with an OEM product id: uecc and rsvd too.
  EXPECT_THAT(
      SsdNames(BoardStyle::kMegaRaid, "Intel",
               With(kAllSsdValues, "ata_additional_product_id", std::string("LENOVO"))),
      ElementsAre("hw_host_disk_raid_ssd_lifetime=97", "hw_host_disk_raid_ssd_uecc=1",
                  "hw_host_disk_raid_ssd_crc=2", "hw_host_disk_raid_ssd_rsvd=98"));
  // "DELL" exactly: no uecc, no rsvd; a text containing DELL: uecc but no rsvd.
  EXPECT_THAT(SsdNames(BoardStyle::kMegaRaid, "Intel",
                       With(kAllSsdValues, "ata_additional_product_id", std::string("DELL"))),
              ElementsAre("hw_host_disk_raid_ssd_lifetime=97", "hw_host_disk_raid_ssd_crc=2"));
  EXPECT_THAT(SsdNames(BoardStyle::kMegaRaid, "Intel",
                       With(kAllSsdValues, "ata_additional_product_id", std::string("DELL(tm)"))),
              ElementsAre("hw_host_disk_raid_ssd_lifetime=97", "hw_host_disk_raid_ssd_uecc=1",
                          "hw_host_disk_raid_ssd_crc=2"));
  EXPECT_THAT(SsdNames(BoardStyle::kMegaRaid, "Micron", kAllSsdValues),
              ElementsAre("hw_host_disk_raid_ssd_lifetime=97", "hw_host_disk_raid_ssd_read_err=5"));
  EXPECT_THAT(SsdNames(BoardStyle::kLsiHba, "SanDisk", kAllSsdValues),
              ElementsAre("hw_host_disk_raid_ssd_lifetime=97",
                          "hw_host_disk_raid_ssd_reallocated_sector=3",
                          "hw_host_disk_raid_ssd_damaged_block=4"));
  // Unknown manufacturer, nothing read: only the lifetime, as 0.
  EXPECT_THAT(SsdNames(BoardStyle::kMegaRaid, "unknown", {}),
              ElementsAre("hw_host_disk_raid_ssd_lifetime=0"));
  // HP drives report the life the board computed itself.
  EXPECT_THAT(SsdNames(BoardStyle::kHp, "HP", kAllSsdValues, 88),
              ElementsAre("hw_host_disk_raid_ssd_lifetime=88"));
  // A value of another kind is skipped, not read as 0.
  EXPECT_THAT(SsdNames(BoardStyle::kMegaRaid, "Samsung",
                       {{"end_to_end_err", std::string("2")}, {"life_remain", true}}),
              ElementsAre("hw_host_disk_raid_ssd_lifetime=0"));
}

TEST(EmitterTest, SsdSamplesNeedTheGateAndTypeSSD) {
  PD hdd = Drive("HDD", "Samsung");
  hdd.Smart = With(kAllSsdValues, "stat", std::string("OK"));
  EXPECT_THAT(DriveSamples(BoardStyle::kMegaRaid, hdd),
              Not(Contains(HasSubstr("hw_host_disk_raid_ssd_"))));
  PD ssd = Drive("SSD", "Samsung");
  ssd.Smart = With(kAllSsdValues, "stat", std::string("/dev/sdb -A open timeout"));
  EXPECT_THAT(DriveSamples(BoardStyle::kLsiHba, ssd),
              Not(Contains(HasSubstr("hw_host_disk_raid_ssd_"))));
}

TEST(EmitterTest, ShannonCountersFollowTheTemperature) {
  Info info = Controller();
  info.Type = "shannon";
  PD pd = Drive("SSD", "Shannon");
  pd.Info.Temperature = "45";
  pd.Info.SeuCrcError = 3;
  pd.Info.SeuEccError = 4;
  info.PD.push_back(pd);
  EXPECT_THAT(Names(BoardStyle::kShannon, {info}),
              ElementsAre("hw_host_disk_raid_physical", "hw_host_disk_pd_temperature",
                          "hw_host_disk_raid_ssd_crc", "hw_host_disk_raid_ssd_uecc",
                          "hw_host_disk_smart_status"));
}

TEST(EmitterTest, EachControllerAndDriveKeepsItsOwnTags) {
  Info a = Controller({{"stat", "OK"}});
  Info b = Controller({{"stat", "Oops"}});
  b.CtrlID = "1";
  PD pd = Drive();
  a.PD.push_back(pd);
  pd.Location = "252:5";
  b.PD.push_back(pd);
  EXPECT_THAT(Emit(BoardStyle::kLsiHba, {a, b}),
              ElementsAre("hw_host_disk_raid_controller_stat{ctrl_id=0,ctrl_type=lsi_raid}=1",
                          HasSubstr("ctrl_id=0,ctrl_type=lsi_raid,manufacture=Seagate,"
                                    "pd_location=252:3"),
                          HasSubstr("ctrl_id=0,ctrl_type=lsi_raid,manufacture=Seagate,"
                                    "pd_location=252:3"),
                          "hw_host_disk_raid_controller_stat{ctrl_id=1,ctrl_type=lsi_raid}=0",
                          HasSubstr("ctrl_id=1,ctrl_type=lsi_raid,manufacture=Seagate,"
                                    "pd_location=252:5"),
                          HasSubstr("ctrl_id=1,ctrl_type=lsi_raid,manufacture=Seagate,"
                                    "pd_location=252:5")));
}

}  // namespace
}  // namespace omra::hardware
