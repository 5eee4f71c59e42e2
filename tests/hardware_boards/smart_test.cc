// The SMART reader against recorded smartctl JSON.
#include "hardware/smart/smart.h"

#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hardware_boards/board_test_env.h"

namespace omra::hardware {
namespace {

using testing::Argv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using testing::ReadFixture;

std::string Smart(const std::string& name) { return ReadFixture("smart/" + name); }

Info Controller(std::string type, int drives = 1) {
  Info info;
  info.Type = std::move(type);
  info.CtrlID = "0";
  info.PD.resize(drives);
  return info;
}

PD Drive(std::string protocol, std::string did, std::string disk = "", std::string sn = "") {
  PD pd;
  pd.Protocol = std::move(protocol);
  pd.Info.Did = std::move(did);
  pd.Disk = std::move(disk);
  pd.SN = std::move(sn);
  pd.Stat = "Onln";
  return pd;
}

TEST(SmartDeviceTest, DeviceArgumentByControllerTypeAndProtocol) {
  struct Case {
    const char* name;
    Info info;
    PD pd;
    std::optional<std::vector<std::string>> args;
  };
  Info pm8060 = Controller("pmc");
  pm8060.Info["Controller Model"] = "Adaptec ASR8805 PM8060";
  const std::vector<Case> cases = {
      {"megaraid sata", Controller("lsi_raid"), Drive("SATA", "7"),
       std::vector<std::string>{"-d", "sat+megaraid,7", "/dev/sda"}},
      {"megaraid sas with disk", Controller("lsi_raid"), Drive("SAS", "3", "/dev/sdb"),
       std::vector<std::string>{"-d", "megaraid,3", "/dev/sdb"}},
      {"megaraid other interface", Controller("lsi_raid"), Drive("NVMe", "4"),
       std::vector<std::string>{"-d", ",4", "/dev/sda"}},
      {"hba block device", Controller("lsi_hba"), Drive("SAS", "", "/dev/sdc"),
       std::vector<std::string>{"/dev/sdc"}},
      {"hba without block device", Controller("lsi_hba"), Drive("SAS", "9"), std::nullopt},
      {"pmc pm8060", pm8060, Drive("SATA", "5"),
       std::vector<std::string>{"-d", "aacraid,0,0,5", "/dev/sda"}},
      {"pmc other model searches", Controller("pmc"), Drive("SATA", "5"), std::nullopt},
      {"hp searches", Controller("hp_raid"), Drive("SAS", ""), std::nullopt},
      {"unknown controller type", Controller("xyz"), Drive("SAS", "2"),
       std::vector<std::string>{"-d", ",2", "/dev/sda"}},
      {"no device id behind a controller", Controller("lsi_raid"), Drive("SATA", ""), std::nullopt},
      {"option-like disk", Controller("lsi_hba"), Drive("SAS", "", "-s on"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SmartDevice> dev = DirectSmartDevice(c.pd, c.info);
    ASSERT_EQ(dev.has_value(), c.args.has_value());
    if (!dev.has_value()) continue;
    EXPECT_EQ(dev->args, *c.args);
    EXPECT_EQ(dev->text, absl::StrJoin(*c.args, " "));
  }
}

class SmartReaderTest : public ::testing::Test {
 protected:
  std::string Tool() const { return env_.context().tools.smartctl; }
  Argv Query(const std::vector<std::string>& dev, const char* flag) const {
    Argv argv{Tool()};
    argv.insert(argv.end(), dev.begin(), dev.end());
    argv.push_back("-j");
    argv.push_back(flag);
    return argv;
  }
  // Registers the three answers for dev; an empty text leaves that query out.
  void Answer(const std::vector<std::string>& dev, const std::string& health,
              const std::string& identity, const std::string& attributes) {
    if (!health.empty()) env_.runner().Answer(Query(dev, "-H"), health);
    if (!identity.empty()) env_.runner().Answer(Query(dev, "-i"), identity);
    if (!attributes.empty()) env_.runner().Answer(Query(dev, "-A"), attributes);
  }
  void Read(PD& pd, const Info& info) { getPdSmartInfo(env_.context(), Tool(), pd, info); }

  static std::string Attributes(const std::string& rows, const std::string& temperature = "33") {
    return R"({"ata_smart_attributes":{"table":[)" + rows + R"(]},"temperature":{"current":)" +
           temperature + "}}";
  }
  static std::string Row(int id, const std::string& name, int value, int raw) {
    return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","value":)" +
           std::to_string(value) + R"(,"raw":{"value":)" + std::to_string(raw) + "}}";
  }
  static std::string Identity(const std::string& serial, const std::string& model,
                              const std::string& extra = "") {
    return R"({"serial_number":")" + serial + R"(","model_name":")" + model + "\"" + extra + "}";
  }

  const std::vector<std::string> kSata7 = {"-d", "sat+megaraid,7", "/dev/sda"};
  testing::BoardTestEnv env_;
};

TEST_F(SmartReaderTest, MegaraidSataSsdIsQueriedWithFiveArgumentsAndFullyRead) {
  Answer(kSata7, Smart("passed_H.json"), Smart("samsung_pm883_i.json"),
         Smart("samsung_pm883_A.json"));
  Info info = Controller("lsi_raid");
  PD pd = Drive("SATA", "7", "", "S4EJNX0M300921");
  pd.Type = "SSD";
  pd.Info.Manufacture = "Samsung";
  Read(pd, info);

  EXPECT_THAT(env_.runner().Calls(),
              ElementsAre(Query(kSata7, "-H"), Query(kSata7, "-i"), Query(kSata7, "-A")));
  EXPECT_EQ(env_.runner().Calls()[0],
            (Argv{Tool(), "-d", "sat+megaraid,7", "/dev/sda", "-j", "-H"}));
  EXPECT_EQ(SmartText(pd.Smart, "stat"), "OK");
  EXPECT_EQ(SmartBool(pd.Smart, "health"), true);
  EXPECT_EQ(SmartText(pd.Smart, "sn"), "S4EJNX0M300921");
  EXPECT_EQ(SmartText(pd.Smart, "model_name"), "SAMSUNG MZ7LH480HAHQ-00005");
  EXPECT_EQ(pd.Info.Model, "SAMSUNG MZ7LH480HAHQ-00005");
  EXPECT_EQ(pd.Info.Series, "SSD.Samsung_PM883");
  EXPECT_EQ(pd.Info.Manufacture, "Samsung");  // never changed by the reader
  EXPECT_EQ(SmartNumber(pd.Smart, "temperature"), 31);
  EXPECT_EQ(SmartNumber(pd.Smart, "reallocated_sector"), 100);
  EXPECT_EQ(SmartNumber(pd.Smart, "life_remain"), 96);
  EXPECT_EQ(SmartNumber(pd.Smart, "unused_rsvd_blk"), 99);
  EXPECT_EQ(SmartNumber(pd.Smart, "runtime_bad_block"), 100);
  EXPECT_EQ(SmartNumber(pd.Smart, "end_to_end_err"), 98);  // End-to-End_Error_Count renamed
  EXPECT_EQ(SmartNumber(pd.Smart, "uecc"), 95);            // Uncorrectable_Error_Cnt renamed
  EXPECT_THAT(pd.Smart, Not(::testing::Contains(Key("ata_additional_product_id"))));
}

TEST_F(SmartReaderTest, HealthFailures) {
  struct Case {
    const char* name;
    bool exec_fails;
    std::string output;
    std::string stat;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"non-zero exit with a complete document", true, Smart("failing_H.json"), "OK",
       "cmd exec %s %s -j -H failed"},
      {"device cannot be opened", true, Smart("open_failed_H.json"),
       "-d megaraid,3 /dev/sda open failed", "cmd exec %s %s -j -H failed"},
      {"cut short", false, R"({"smart_status":{"pass)", "-d megaraid,3 /dev/sda open failed",
       "json unmarshal data : %s %s -j -H failed"},
      {"not an object", false, R"(["smart_status"])", "-d megaraid,3 /dev/sda open failed",
       "json unmarshal data : %s %s -j -H failed"},
  };
  const std::vector<std::string> sas3 = {"-d", "megaraid,3", "/dev/sda"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exec_fails) {
      env_.runner().Fail(Query(sas3, "-H"), c.output);
    } else {
      env_.runner().Answer(Query(sas3, "-H"), c.output);
    }
    Answer(sas3, "", Identity("K4G1", "HUS726T4TALA6L4"), Smart("hdd_A.json"));
    PD pd = Drive("SAS", "3", "", "K4G1");
    Read(pd, Controller("lsi_raid"));
    EXPECT_EQ(SmartText(pd.Smart, "stat"), c.stat);
    EXPECT_TRUE(env_.LoggedError(c.message));
    if (c.stat == "OK") {
      EXPECT_EQ(SmartBool(pd.Smart, "health"), false);
      EXPECT_EQ(SmartNumber(pd.Smart, "temperature"), 36);
    } else {
      EXPECT_THAT(pd.Smart, ElementsAre(Key("stat")));  // nothing else was read
    }
  }
  // The health failure carries the command output as well.
  ASSERT_FALSE(env_.Logged("cmd exec %s %s -j -H failed").empty());
  EXPECT_TRUE(env_.Logged("cmd exec %s %s -j -H failed")[0].contains("output"));
}

// Health, temperature and the rest are used only when the identity shows the
// device argument reached this drive; a mismatch is warned about once per drive.
TEST_F(SmartReaderTest, SerialRules) {
  struct Case {
    const char* name;
    std::string pd_sn;
    std::string smart_serial;
    std::string want_sn;
    bool same_drive;
  };
  const std::vector<Case> cases = {
      {"vendor prefix", "WMC130E8XJ27", "WD-WMC130E8XJ27", "WDWMC130E8XJ27", true},
      {"same serial", "Z4012AB3", "Z4012AB3", "Z4012AB3", true},
      // Behind a controller a drive without a serial cannot be recognised.
      {"unknown controller serial", "", "Z40-12AB3", "", false},
      {"another drive", "Z4012AB3", "Z9999999", "Z4012AB3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.runner().ClearCalls();
    Answer(kSata7, Smart("passed_H.json"), Identity(c.smart_serial, "ST1200MM0009"),
           Smart("hdd_A.json"));
    PD pd = Drive("SATA", "7", "", c.pd_sn);
    pd.Info.Model = "controller model";
    Read(pd, Controller("lsi_raid"));
    EXPECT_EQ(pd.SN, c.want_sn);
    if (c.same_drive) {
      EXPECT_EQ(SmartText(pd.Smart, "stat"), "OK");
      EXPECT_EQ(SmartBool(pd.Smart, "health"), true);
    } else {
      EXPECT_EQ(SmartText(pd.Smart, "stat"), "-d sat+megaraid,7 /dev/sda serial mismatch");
      EXPECT_EQ(pd.Smart.count("health"), 0u);
    }
    EXPECT_EQ(pd.Smart.count("temperature"), c.same_drive ? 1u : 0u);
    EXPECT_EQ(pd.Info.Model, c.same_drive ? "ST1200MM0009" : "controller model");
    EXPECT_EQ(env_.runner().WasCalled(Query(kSata7, "-A")), c.same_drive);
  }
  std::vector<nlohmann::json> mismatch = env_.Logged("pd SN did not match smart sn");
  ASSERT_EQ(mismatch.size(), 2u);
  EXPECT_EQ(mismatch[1]["level"], "warn");
  EXPECT_EQ(mismatch[1]["pd_sn"], "Z4012AB3");
  EXPECT_EQ(mismatch[1]["smart_sn"], "Z9999999");

  // The same mismatch on later cycles is not warned about again.
  for (int cycle = 0; cycle < 3; ++cycle) {
    PD pd = Drive("SATA", "7", "", "Z4012AB3");
    Read(pd, Controller("lsi_raid"));
    EXPECT_EQ(pd.Smart.count("health"), 0u);
  }
  EXPECT_EQ(env_.Logged("pd SN did not match smart sn").size(), 2u);

  // A drive read through its own block device needs no controller serial.
  const std::vector<std::string> own = {"/dev/sdk"};
  Answer(own, Smart("passed_H.json"), Identity("Z7", "ST1200MM0009"), Smart("hdd_A.json"));
  PD direct = Drive("SAS", "", "/dev/sdk", "");
  Read(direct, Controller("lsi_hba"));
  EXPECT_EQ(SmartText(direct.Smart, "stat"), "OK");
  EXPECT_EQ(direct.SN, "Z7");
}

// A read that fails leaves nothing of an earlier read behind.
TEST_F(SmartReaderTest, FailedHealthQueryLeavesNoStaleValues) {
  env_.runner().Fail(Query(kSata7, "-H"), Smart("open_failed_H.json"));
  PD pd = Drive("SATA", "7", "", "Z1");
  pd.Smart = {{"stat", std::string("OK")}, {"health", true}, {"temperature", 40.0}};
  Read(pd, Controller("lsi_raid"));
  EXPECT_THAT(pd.Smart, ElementsAre(Key("stat")));
  EXPECT_EQ(SmartText(pd.Smart, "stat"), "-d sat+megaraid,7 /dev/sda open failed");
}

TEST_F(SmartReaderTest, IdentityAndAttributeFailures) {
  struct Case {
    const char* name;
    bool identity_fails;
    std::string identity;
    bool attributes_fail;
    std::string attributes;
    std::string stat;
    bool temperature;
  };
  const std::string good_id = Identity("Z1", "ST1200MM0009");
  const std::string cut = R"({"temperature":{"curr)";
  const std::string d = "-d sat+megaraid,7 /dev/sda";
  const std::vector<Case> cases = {
      {"identity cut short", false, cut, false, "", d + " open timeout", false},
      // Without an identity the drive is not recognised: no health is used.
      {"identity command fails without a document", true, "", false, "", d + " open timeout",
       false},
      {"identity without serial", false, R"({"model_name":"X"})", false, "", d + " open failed",
       false},
      {"serial of another kind", false, R"({"serial_number":123})", false, "", d + " open failed",
       false},
      {"attributes cut short", false, good_id, false, cut, d + " -A open timeout", false},
      {"attributes command fails without a document", false, good_id, true, "",
       d + " -A open timeout", false},
      // Exit bits such as "attribute at threshold" come with a full document.
      {"attributes non-zero exit with a document", false, good_id, true, Smart("hdd_A.json"), "OK",
       true},
      {"temperature of another kind", false, good_id, false, R"({"temperature":{"current":"31"}})",
       "OK", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.runner().Answer(Query(kSata7, "-H"), Smart("passed_H.json"));
    env_.runner().Forget(Query(kSata7, "-i"));
    env_.runner().Forget(Query(kSata7, "-A"));
    if (c.identity_fails) {
      env_.runner().Fail(Query(kSata7, "-i"), c.identity);
    } else {
      env_.runner().Answer(Query(kSata7, "-i"), c.identity);
    }
    if (c.attributes_fail) {
      env_.runner().Fail(Query(kSata7, "-A"), c.attributes);
    } else if (!c.attributes.empty()) {
      env_.runner().Answer(Query(kSata7, "-A"), c.attributes);
    }
    PD pd = Drive("SATA", "7", "", "Z1");
    Read(pd, Controller("lsi_raid"));
    EXPECT_EQ(SmartText(pd.Smart, "stat"), c.stat);
    EXPECT_EQ(pd.Smart.count("temperature"), c.temperature ? 1u : 0u);
  }
}

TEST_F(SmartReaderTest, SsdKeysByManufacturer) {
  struct Case {
    const char* name;
    std::string manufacture;
    std::string extra_identity;  // appended to the identity object
    std::string rows;
    std::map<std::string, double> want;  // every SSD key that must be present
  };
  const std::vector<Case> cases = {
      {"micron with unknown ids",
       "Micron",
       "",
       Row(1, "Raw_Read_Error_Rate", 100, 0) + "," + Row(170, "Unknown_Attribute", 98, 0) + "," +
           Row(202, "Unknown_SSD_Attribute", 91, 9) + "," + Row(187, "Reported_Uncorrect", 100, 2) +
           "," + Row(198, "Offline_Uncorrectable", 100, 0),
       {{"raw_read_err_rate", 100},
        {"unused_rsvd_blk", 98},
        {"life_remain", 91},
        {"uecc", 100},
        {"Reported_Uncorrect", 100},
        {"Offline_Uncorrectable", 100}}},
      {"sandisk uses the raw uecc",
       "SanDisk",
       "",
       Row(5, "Reallocated_Sector_Ct", 100, 0) + "," + Row(187, "Lifetime_UECC_Ct", 100, 4) + "," +
           Row(196, "Lifetime_Retried_Blk_Ct", 100, 0) + "," +
           Row(233, "Drive_Life_Remaining%", 97, 97),
       {{"reallocated_sector", 100}, {"uecc", 4}, {"runtime_bad_block", 100}, {"life_remain", 97}}},
      {"intel without additional product id",
       "Intel",
       "",
       Row(233, "Percent_Life_Remaining", 99, 0) + "," + Row(184, "End-to-End_Error", 100, 0) +
           "," + Row(187, "Reported_Uncorrect", 100, 3) + "," +
           Row(232, "Available_Reservd_Space", 100, 0),
       {{"life_remain", 99}, {"end_to_end_err", 100}}},
      {"intel own drive",
       "Intel",
       R"(,"ata_additional_product_id":"INTEL")",
       Row(233, "Media_Wearout_Indicator", 99, 0) + "," + Row(187, "Reported_Uncorrect", 100, 3) +
           "," + Row(232, "Available_Reservd_Space", 98, 0),
       {{"life_remain", 99}, {"uecc", 3}, {"unused_rsvd_blk", 98}}},
      {"intel sold by dell",
       "Intel",
       R"js(,"ata_additional_product_id":"DELL(tm)")js",
       Row(233, "Media_Wearout_Indicator", 99, 0) + "," + Row(187, "Reported_Uncorrect", 100, 3),
       {{"life_remain", 99}}},
      {"later entry wins",
       "Samsung",
       "",
       Row(177, "Wear_Leveling_Count", 90, 0) + "," + Row(177, "Wear_Leveling_Count", 88, 0),
       {{"life_remain", 88}}},
      {"value of another kind",
       "Samsung",
       "",
       R"({"id":177,"name":"Wear_Leveling_Count","value":"96","raw":{"value":1}})",
       {}},
      {"unknown manufacturer", "unknown", "", Row(177, "Wear_Leveling_Count", 90, 0), {}},
  };
  const std::vector<std::string> ssd_keys = {"life_remain",          "uecc",
                                             "end_to_end_err",       "unused_rsvd_blk",
                                             "reallocated_sector",   "runtime_bad_block",
                                             "raw_read_err_rate",    "Reported_Uncorrect",
                                             "Offline_Uncorrectable"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(kSata7, Smart("passed_H.json"), Identity("Z1", "MODEL", c.extra_identity),
           Attributes(c.rows));
    PD pd = Drive("SATA", "7", "", "Z1");
    pd.Type = "SSD";
    pd.Info.Manufacture = c.manufacture;
    Read(pd, Controller("lsi_raid"));
    std::map<std::string, double> got;
    for (const std::string& key : ssd_keys) {
      if (std::optional<double> v = SmartNumber(pd.Smart, key)) got[key] = *v;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(SmartReaderTest, HardDrivesGetNoSsdKeys) {
  Answer(kSata7, Smart("passed_H.json"), Identity("Z1", "MODEL"),
         Attributes(Row(177, "Wear_Leveling_Count", 90, 0)));
  PD pd = Drive("SATA", "7", "", "Z1");
  pd.Type = "HDD";
  pd.Info.Manufacture = "Samsung";
  Read(pd, Controller("lsi_raid"));
  EXPECT_EQ(SmartNumber(pd.Smart, "temperature"), 33);
  EXPECT_EQ(pd.Smart.count("life_remain"), 0u);
}

TEST_F(SmartReaderTest, PassThroughIndexSearchFindsTheDriveBySerial) {
  Info info = Controller("hp_raid", 4);
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> dev = {"-d", "cciss," + std::to_string(i), "/dev/sdb"};
    if (i == 0) env_.runner().Fail(Query(dev, "-i"));               // logged, skipped
    if (i == 1) env_.runner().Answer(Query(dev, "-i"), "garbage");  // logged, skipped
    if (i == 2) env_.runner().Answer(Query(dev, "-i"), Identity("PWX-K1", "EG0600FBDSR"));
    if (i == 3) env_.runner().Answer(Query(dev, "-i"), Identity("OTHER", "EG0600FBDSR"));
  }
  const std::vector<std::string> found = {"-d", "cciss,2", "/dev/sdb"};
  Answer(found, Smart("passed_H.json"), "", Smart("hdd_A.json"));
  PD pd = Drive("SAS", "", "/dev/sdb", "PWXK1");
  Read(pd, info);
  EXPECT_EQ(SmartText(pd.Smart, "stat"), "OK");
  EXPECT_EQ(SmartNumber(pd.Smart, "temperature"), 36);
  for (const char* flag : {"-H", "-i", "-A"}) {
    EXPECT_TRUE(env_.runner().WasCalled(Query(found, flag))) << flag;
  }
  EXPECT_FALSE(env_.runner().WasCalled(Query({"-d", "cciss,3", "/dev/sdb"}, "-i")));
  EXPECT_TRUE(env_.LoggedError("cmd exec %s %s -j -i failed"));
  EXPECT_TRUE(env_.LoggedError("json unmarshal data : %s %s -j -i failed"));

  PD missing = Drive("SAS", "", "", "NOSUCHSERIAL");
  Read(missing, info);
  EXPECT_EQ(SmartText(missing.Smart, "stat"), "Device Not Found");
  EXPECT_TRUE(env_.runner().WasCalled(Query({"-d", "cciss,3", "/dev/sda"}, "-i")));
}

TEST_F(SmartReaderTest, LoadSmartInfoSkipsFailedDrivesAndOwnSourceControllers) {
  Info raid = Controller("lsi_raid", 0);
  for (const char* stat : {"Onln", "Failed", "UBad", "UGood"}) {
    PD pd = Drive("SATA", "7", "", "Z1");
    pd.Stat = stat;
    raid.PD.push_back(pd);
  }
  Info nvme = Controller("nvme", 0);
  nvme.PD.push_back(Drive("NVMe", "1", "/dev/nvme0n1"));
  Info shannon = Controller("shannon", 0);
  shannon.PD.push_back(Drive("PCIe", "1", "/dev/dfa"));
  std::vector<Info> infos = {raid, nvme, shannon};
  Answer(kSata7, Smart("passed_H.json"), Identity("Z1", "M"), Smart("hdd_A.json"));

  LoadSmartInfo(env_.context(), infos);
  EXPECT_EQ(SmartText(infos[0].PD[0].Smart, "stat"), "OK");
  EXPECT_THAT(infos[0].PD[1].Smart, IsEmpty());
  EXPECT_THAT(infos[0].PD[2].Smart, IsEmpty());
  EXPECT_EQ(SmartText(infos[0].PD[3].Smart, "stat"), "OK");
  EXPECT_THAT(infos[1].PD[0].Smart, IsEmpty());
  EXPECT_THAT(infos[2].PD[0].Smart, IsEmpty());
  EXPECT_EQ(env_.runner().Calls().size(), 6u);  // two drives, three queries each
}

TEST_F(SmartReaderTest, ToolFallsBackToBakWhenItCannotBeExamined) {
  EXPECT_EQ(SmartToolPath(env_.context()), env_.context().tools.smartctl);
  env_.context().tools.smartctl = env_.PathOf("missing/smartctl");
  EXPECT_EQ(SmartToolPath(env_.context()), env_.PathOf("missing/smartctl.bak"));
}

}  // namespace
}  // namespace omra::hardware
