// The NVMe board against lspci, ls and nvme outputs written for these tests.
#include "hardware/boards/nvme.h"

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

std::string Nvme(const std::string& name) { return ReadFixture("nvme/" + name); }

class NvmeTest : public ::testing::Test {
 protected:
  // Five NVMe functions: nvme0 (two namespaces under one index), nvme1
  // (smart log fails), nvme2 (a vstor namespace), nvme10 (whose device path
  // also contains "nvme1") and nvme3 whose lspci detail fails.
  static void AddScenarioTo(testing::BoardTestEnv& env) {
    auto& r = env.runner();
    r.Answer({"lspci"}, Nvme("lspci_five_nvme_functions.txt"));
    r.Answer({"ls", "-l", "/sys/class/nvme/"}, Nvme("ls_l_sys_class_nvme.txt"));
    r.Answer({"nvme", "list", "-o", "json"}, Nvme("list_repeated_index_vstor_nvme10.json"));
    for (const char* address : {"0000:3b:00.0", "0000:5e:00.0", "0000:d8:00.0", "0000:d9:00.0"}) {
      r.Answer({"lspci", "-v", "-s", address}, Nvme("lspci_v_nvme.txt"));
    }
    r.Answer({"nvme", "smart-log", "/dev/nvme0n1", "-o", "json"},
             Nvme("smart_log_308K_used_3.json"));
    r.Fail({"nvme", "smart-log", "/dev/nvme1n1", "-o", "json"});
    r.Answer({"nvme", "smart-log", "/dev/nvme10n1", "-o", "json"}, Nvme("smart_log_warning.json"));
  }

  std::vector<Info> Load() {
    board_.LoadBasicInfo();
    return *board_.infos();
  }

  testing::BoardTestEnv env_;
  NVME board_{env_.context()};
};

TEST_F(NvmeTest, FunctionsAreMatchedToTheirNamespacesThroughTheSysfsLinks) {
  AddScenarioTo(env_);
  std::vector<Info> infos = Load();
  ASSERT_EQ(infos.size(), 1u);
  const Info& c = infos[0];
  EXPECT_EQ(c.Type, "nvme");
  EXPECT_EQ(c.CtrlID, "0");
  EXPECT_THAT(c.Info, IsEmpty());
  EXPECT_THAT(c.VD, IsEmpty());
  // e1:00.0 has no drive record: its lspci detail failed.
  ASSERT_THAT(Locations(c.PD), ElementsAre("3b:00.0", "5e:00.0", "d8:00.0", "d9:00.0"));
  EXPECT_TRUE(env_.LoggedError("cmd exec : %s %s failed"));

  const PD& p4510 = c.PD[0];
  EXPECT_EQ(p4510.Type, "SSD");
  EXPECT_EQ(p4510.Protocol, "pcie");
  EXPECT_EQ(p4510.Stat, "N/A");
  EXPECT_TRUE(p4510.Health);
  EXPECT_EQ(p4510.Disk, "nvme0");
  EXPECT_EQ(p4510.Info.PciAddress, "0000:3b:00.0");
  EXPECT_EQ(p4510.Info.DriverName, "nvme");
  EXPECT_EQ(p4510.SN, "PHLJ9000001");  // the second namespace (same index) is not read
  EXPECT_EQ(p4510.Size, 4000787030016u);
  EXPECT_EQ(p4510.Info.Model, "INTEL SSDPE2KX040T8");
  EXPECT_EQ(p4510.Info.Firmware, "VDV10131");
  EXPECT_EQ(p4510.Info.Manufacture, "Intel");
  EXPECT_EQ(p4510.Info.Series, "NVME.Intel_P4510");
  EXPECT_EQ(p4510.Info.Temperature, "35");  // 308 K is 34.85 C
  EXPECT_FLOAT_EQ(p4510.Info.LifeRemain, 97);
  EXPECT_EQ(p4510.Info.AvailSpare, "100");
  EXPECT_EQ(p4510.Info.CriticalWarning, "0");
  EXPECT_EQ(p4510.Info.MediaErrors, "0");
  EXPECT_THAT(p4510.Smart, IsEmpty());

  // Identity read, smart log failed: no wear or temperature; and nvme10's
  // namespace is not mistaken for nvme1's.
  const PD& p4610 = c.PD[1];
  EXPECT_EQ(p4610.SN, "PHLN9000002");
  EXPECT_EQ(p4610.Info.Temperature, "");
  EXPECT_EQ(p4610.Info.AvailSpare, "");
  EXPECT_TRUE(env_.LoggedError("cmd exec : %s smart-log %s -o json failed"));

  const PD& virtual_disk = c.PD[2];
  EXPECT_EQ(virtual_disk.SN, "N/A");  // vstor namespaces never fill a drive
  EXPECT_EQ(virtual_disk.Info.Temperature, "");

  const PD& pm1733 = c.PD[3];
  EXPECT_EQ(pm1733.Disk, "nvme10");
  EXPECT_EQ(pm1733.SN, "S4YNNE0004");
  EXPECT_EQ(pm1733.Info.Temperature, "48");
  EXPECT_EQ(pm1733.Info.CriticalWarning, "4");
  EXPECT_EQ(pm1733.Info.MediaErrors, "17");
  EXPECT_FLOAT_EQ(pm1733.Info.LifeRemain, 9);
}

TEST_F(NvmeTest, CollectEmitsOneGroupPerDrive) {
  AddScenarioTo(env_);
  board_.LoadBasicInfo();
  board_.LoadSmartInfo();  // a cycle's records are published by its SMART step
  std::vector<std::string> rendered = testing::Rendered(board_.Collect());
  ASSERT_GE(rendered.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(rendered.begin(), rendered.begin() + 3),
              ElementsAre("hw_host_disk_raid_physical ctrl_id=0 ctrl_type=nvme manufacture=Intel "
                          "pd_location=3b:00.0 pd_type=SSD protocol=pcie = 1",
                          "hw_host_disk_pd_temperature ctrl_id=0 ctrl_type=nvme manufacture=Intel "
                          "pd_location=3b:00.0 pd_type=SSD protocol=pcie = 35",
                          "hw_host_disk_smart_status ctrl_id=0 ctrl_type=nvme manufacture=Intel "
                          "pd_location=3b:00.0 pd_type=SSD protocol=pcie = 0"));
  // nvme1 (no smart log) has no temperature sample: 4 drives, 2 temperatures.
  EXPECT_EQ(rendered.size(), 4u * 2 + 2);
}

TEST_F(NvmeTest, FailuresBeforeTheWalkKeepThePreviousRecords) {
  struct Case {
    Argv command;
    std::string output;  // printed by a failing command, or a clean bad answer
    bool fails;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"lspci"}, "", true, "cmd exec : %s failed"},
      {{"ls", "-l", "/sys/class/nvme/"}, "", true, "cmd exec : %s failed"},
      {{"nvme", "list", "-o", "json"}, "", true, "cmd exec : %s %s failed"},
      {{"nvme", "list", "-o", "json"},
       "{\"Devices\": [",
       false,
       "json unmarshal data : %s %s failed"},
      {{"nvme", "list", "-o", "json"}, "[]", false, "json unmarshal data : %s %s failed"},
  };
  for (const Case& c : cases) {
    testing::BoardTestEnv env;
    NVME board(env.context());
    AddScenarioTo(env);
    board.LoadBasicInfo();
    const auto before = board.infos();
    if (c.fails) {
      env.runner().Fail(c.command, c.output);
    } else {
      env.runner().Answer(c.command, c.output);
    }
    board.LoadBasicInfo();
    EXPECT_EQ(board.infos(), before) << c.message;
    EXPECT_TRUE(env.LoggedError(c.message)) << c.message;
  }
}

TEST_F(NvmeTest, ListValuesOfUnexpectedKindsOrPathsLeaveFieldsEmpty) {
  AddScenarioTo(env_);
  env_.runner().Answer({"nvme", "list", "-o", "json"},
                       R"({"Devices": [7, {"Index": "x", "DevicePath": "nvme0n1 --danger",
                           "ModelNumber": 5, "SerialNumber": 12, "PhysicalSize": -1}]})");
  std::vector<Info> infos = Load();
  ASSERT_EQ(infos.size(), 1u);
  const PD& first = infos[0].PD[0];
  EXPECT_EQ(first.SN, "12");  // a number in decimal
  EXPECT_EQ(first.Size, 0u);
  EXPECT_EQ(first.Info.Model, "");
  // A device path that is not under /dev is not handed to the tool.
  for (const Argv& call : env_.runner().Calls()) {
    EXPECT_NE(call.size() > 2 ? call[2] : "", "nvme0n1 --danger");
  }
  EXPECT_TRUE(env_.LoggedError("cmd exec : %s smart-log %s -o json failed"));
}

TEST(NvmeNamespaceTest, NameMustNotContinueWithADigit) {
  EXPECT_TRUE(NamespaceOf("/dev/nvme1n1", "nvme1"));
  EXPECT_TRUE(NamespaceOf("/dev/nvme1", "nvme1"));
  EXPECT_FALSE(NamespaceOf("/dev/nvme10n1", "nvme1"));
  EXPECT_TRUE(NamespaceOf("/dev/nvme10n1", "nvme10"));
  EXPECT_FALSE(NamespaceOf("/dev/nvme0n1", ""));
}

}  // namespace
}  // namespace omra::hardware
