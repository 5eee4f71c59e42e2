#include "hardware/tables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "fake_runner.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace omra::hardware {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::FakeRunner;
using testing::ReadFixture;

BoardContext ContextWith(std::shared_ptr<FakeRunner> runner) {
  BoardContext context;
  context.ip = "10.0.0.1";
  context.runner = std::move(runner);
  return context;
}

TEST(PciAddressFormatTest, NormalisesToDomainBusDeviceFunction) {
  const std::pair<const char*, const char*> cases[] = {
      {"3b:00.0", "0000:3b:00.0"},       {"0000:3b:00.0", "0000:3b:00.0"},
      {"0:3b:0.0", "0000:3b:00.0"},      {"3b:0.1", "0000:3b:00.1"},
      {"10000:3b:00.0", "10000:3b:00.0"},  // longer parts stay unchanged
      {"3b.0", "3b.0"},  // not three or four parts: unchanged
      {"0000:3b:00.0.1", "0000:3b:00.0.1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pciAddressFormat(in), want) << in;
}

TEST(RaidModelTest, TableHasFortyDistinctKeysOfOneLength) {
  const auto& table = RaidModelTable();
  ASSERT_EQ(table.size(), 40u);
  std::set<std::string_view> keys;
  for (const RaidModelRow& row : table) {
    EXPECT_EQ(row.key.size(), 19u) << row.key;
    keys.insert(row.key);
  }
  EXPECT_EQ(keys.size(), 40u);
}

TEST(RaidModelTest, IdsMustStandOnOneLine) {
  EXPECT_EQ(RaidModelFromLspci(ReadFixture("lspci_vn_one_line.txt")), "LSI/SAS3108");
  // lspci normally prints the subsystem on a line of its own; "." does not
  // cross line ends, so the model stays unknown.
  EXPECT_EQ(RaidModelFromLspci(ReadFixture("lspci_vn_subsystem_own_line.txt")), "unknown");
  EXPECT_EQ(RaidModelFromLspci("18:00.0 0104: 1000:005d Subsystem: 1000:ffff x\n"), "unknown");
  EXPECT_EQ(RaidModelFromLspci(""), "unknown");
}

TEST(RaidModelTest, Pci2RaidModelRunsLspciOnTheNormalisedAddress) {
  auto runner = std::make_shared<FakeRunner>();
  runner->On("lspci -vn -s 0000:18:00.0", ReadFixture("lspci_vn_one_line.txt"));
  EXPECT_EQ(pci2RaidModel(ContextWith(runner), "18:00.0"), "LSI/SAS3108");
  // A failing lspci gives "unknown", whatever it printed.
  runner->On("lspci -vn -s 0000:19:00.0", ReadFixture("lspci_vn_one_line.txt"),
             absl::InternalError("exit status 1"));
  EXPECT_EQ(pci2RaidModel(ContextWith(runner), "19:00.0"), "unknown");
}

TEST(ModelTablesTest, ManufacturerLastMatchingRowDecides) {
  const std::pair<const char*, const char*> cases[] = {
      {"MTFDDAK480TDC", "Micron"},
      {"HUS726T4TALA6L4", "HGST"},
      {"TOSHIBA MG06ACA800E", "unknown"},
      {"WUH721414ALE6L4", "WD"},  // row 19 after row 1
      {"INTEL SSDSC2KB480G8", "Intel"},
      {"SAMSUNG MZ7LH960HAJR-00005", "Samsung"},
      {"Micron_5200_MTFDDAK960TDD", "Micron"},  // "_" reads as a blank
      {"ST8000NM0055-1RM112", "Seagate"},
      {"SDLF1DAR-960G-1HA1", "SanDisk"},
      {"Direct-IO PCIe Flash", "Shannon"},
      {"P5920", "Memblaze"},
      {"intel ssdsc2kb480g8", "unknown"},  // case-sensitive
      {"", "unknown"},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(model2Manufacture(model), want) << model;
}

TEST(ModelTablesTest, SeriesWordBoundariesAndLastMatch) {
  const std::pair<const char*, const char*> cases[] = {
      {"SSDSC2KB480G8R", "SSD.Dell_Intel_S4510"},
      {"SSDSC2KB480G8", "SSD.Intel_S4510"},
      {"INTEL SSDSC2KB960G7", "SSD.Intel_S4500"},
      {"MTFDDAK480TDC", "SSD.Micron_5200_ECO"},
      {"Micron_5300_MTFDDAK1T9TDS", "SSD.Micron_5300_PRO"},
      {"SAMSUNG MZ7LM960HCHP-00003", "SSD.Samsung_PM863"},
      {"MZ7LH960HAJR", "SSD.Samsung_PM883"},
      {"INSPUR-NS8500G1", "NVME.INSPUR_NS8500G1"},
      {"ST8000NM0055-1RM112", "HDD.SEAGATE_Makara_plus"},
      {"TOSHIBA MG06ACA800E", "unknown"},  // the table names MG06ACA800EY
      {"HUS726T4TALA6L4", "unknown"},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(model2Series(model), want) << model;
}

TEST(PciDeviceDetailTest, ReadsKeyValueLinesAndTheKernelDriver) {
  PciDeviceDetail detail = ParsePciDeviceDetail(ReadFixture("lspci_v_megaraid.txt"));
  EXPECT_EQ(detail.DriverName(), "megaraid_sas");
  EXPECT_EQ(detail.fields.at("Subsystem"), "LSI Logic / Symbios Logic MegaRAID SAS 9361-8i");
  EXPECT_EQ(detail.fields.at("Kernel modules"), "megaraid_sas");
  // The first line has no leading blank, so its match starts after the address.
  ASSERT_FALSE(detail.lines.empty());
  EXPECT_THAT(detail.lines.front(),
              Pair(std::string("RAID bus controller"),
                 std::string("LSI Logic / Symbios Logic MegaRAID SAS-3 3108 [Invader] (rev 02)")));
  // A later line with the same key replaces the earlier value.
  detail = ParsePciDeviceDetail("\tCapabilities: [50] PM\n\tCapabilities: [68] Express\n");
  EXPECT_EQ(detail.fields.at("Capabilities"), "[68] Express");
  EXPECT_EQ(detail.lines.size(), 2u);
  EXPECT_EQ(ParsePciDeviceDetail("no driver here\n").DriverName(), "");
}

TEST(PciDeviceDetailTest, LookupRunsLspciVerboseAndFailsWithIt) {
  auto runner = std::make_shared<FakeRunner>();
  runner->On("lspci -v -s 0000:18:00.0", ReadFixture("lspci_v_megaraid.txt"));
  absl::StatusOr<PciDeviceDetail> detail = LookupPciDevice(ContextWith(runner), "18:00.0");
  ASSERT_TRUE(detail.ok()) << detail.status();
  EXPECT_EQ(detail->DriverName(), "megaraid_sas");

  detail = LookupPciDevice(ContextWith(runner), "0000:5e:00.0");
  EXPECT_EQ(detail.status().code(), absl::StatusCode::kNotFound);
}

TEST(SizeFormatTest, UnitsArePowersOf1024AndAnythingElseIsZero) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"512B", 512},
      {"1K", 1024},
      {"2kb", 2048},
      {"1KiB", 1024},
      {"1.5MB", 1572864},
      {" 1.091TB ", 1199567185903},
      {"446.625GB", 479559942144},
      {"1 TB", 1099511627776},  // storcli prints a blank before the unit
      {"446.625 GB", 479559942144},
      {"1 2TB", 0},
      {"1.2PB", 1351079888211148},
      {"3EB", 3458764513820540928},
      {"16EB", 0},  // does not fit in 64 bits
      {"12", 0},    // no unit
      {"GB", 0},
      {"-1GB", 0},
      {"1.2.3GB", 0},
      {"1XB", 0},
      {"", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sizeFormatUint(text), want) << text;
}

TEST(WholeNumberTest, SignAndDigitsOnly) {
  std::int64_t v = 0;
  EXPECT_TRUE(ParseWholeNumber("35", &v));
  EXPECT_EQ(v, 35);
  EXPECT_TRUE(ParseWholeNumber("-4", &v));
  EXPECT_EQ(v, -4);
  EXPECT_TRUE(ParseWholeNumber("+7", &v));
  EXPECT_EQ(v, 7);
  for (const char* bad : {"35 C", "35.5", "", "+", "-", "+-3", " 35", "99999999999999999999"}) {
    EXPECT_FALSE(ParseWholeNumber(bad, &v)) << bad;
  }
}

TEST(SplitTest, KeepsEmptyParts) {
  EXPECT_THAT(SplitAny("a.b::c", ".:"), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(SplitAny("", "\n"), ElementsAre(""));
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
}

class ToolPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/omra-hw-toolpath-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n"; }

  std::string dir_;
};

TEST_F(ToolPathTest, FallsBackToBakOnlyWhenThePrimaryIsMissing) {
  const std::string tool = dir_ + "/storcli64";
  EXPECT_EQ(ToolPathWithBackup(tool), tool + ".bak");
  Touch("storcli64");
  EXPECT_EQ(ToolPathWithBackup(tool), tool);
  // A path that cannot be examined for another reason (a file used as a
  // directory) keeps the primary, unless any error selects the backup.
  const std::string odd = tool + "/sub";
  EXPECT_EQ(ToolPathWithBackup(odd), odd);
  EXPECT_EQ(ToolPathWithBackup(odd, /*any_error=*/true), odd + ".bak");
}

}  // namespace
}  // namespace omra::hardware
