#include "hardware/detection.h"

#include <sstream>

#include "fake_runner.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace omra::hardware {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeRunner;
using testing::ReadFixture;

class DetectionTest : public ::testing::Test {
 protected:
  DetectionTest()
      : sink_(std::make_shared<log::MemorySink>()), logger_(sink_, log::Level::kDebug) {
    runner_ = std::make_shared<FakeRunner>();
    context_.runner = runner_;
    context_.logger = logger_;
  }

  void Lspci(const std::string& fixture) { runner_->On("lspci", ReadFixture(fixture)); }
  void Dmi(const std::string& fixture) { runner_->On("dmidecode -t1", ReadFixture(fixture)); }

  std::vector<std::string> Types() {
    absl::StatusOr<std::vector<std::string>> kinds = GetTypes(logger_, context_, out_);
    EXPECT_TRUE(kinds.ok()) << kinds.status();
    return kinds.ok() ? *kinds : std::vector<std::string>{};
  }

  std::shared_ptr<log::MemorySink> sink_;
  log::Log logger_;
  std::shared_ptr<FakeRunner> runner_;
  BoardContext context_;
  std::ostringstream out_;
};

TEST_F(DetectionTest, MegaRaidSas3008AndNvmeInLineOrder) {
  Lspci("lspci_megaraid_sas3008_nvme.txt");
  Dmi("dmidecode_t1_supermicro.txt");
  // Two NVMe devices still give "nvme" once.
  EXPECT_THAT(Types(), ElementsAre("lsi_raid", "lsi_sas3", "nvme"));
  EXPECT_EQ(out_.str(), "types [lsi_raid lsi_sas3 nvme]\n");
}

TEST_F(DetectionTest, DellSystemGetsThePercBoard) {
  Lspci("lspci_megaraid_sas3008_nvme.txt");
  Dmi("dmidecode_t1_dell.txt");
  EXPECT_THAT(Types(), ElementsAre("dell_raid", "lsi_sas3", "nvme"));
}

TEST_F(DetectionTest, IntelRaidAndHuaweiSasYieldNothing) {
  Lspci("lspci_intel_raid_huawei_sas.txt");
  EXPECT_THAT(Types(), IsEmpty());
  EXPECT_EQ(out_.str(), "types []\n");
  EXPECT_THAT(runner_->Calls(), ElementsAre("lspci"));  // no dmidecode for non-LSI lines
}

TEST_F(DetectionTest, EveryVendorRuleAndTheWholeOutputKinds) {
  Lspci("lspci_mixed_vendors.txt");
  EXPECT_THAT(Types(), ElementsAre("hp", "pmc", "lsi_sas2", "unknown LSI SCSI controller", "pmc",
                                   "unknown RAID controller", "shannon"));
  runner_->On("lspci", ReadFixture("lspci_marvell_sas.txt"));
  EXPECT_THAT(Types(), ElementsAre("unknown SCSI controller"));
}

TEST_F(DetectionTest, EachMatchingLineCountsAndKeepsItsLine) {
  Lspci("lspci_two_megaraid.txt");
  Dmi("dmidecode_t1_supermicro.txt");
  absl::StatusOr<std::vector<DetectedController>> found =
      DetectControllers(logger_, context_, out_);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].kind, "lsi_raid");
  EXPECT_THAT((*found)[0].line, ::testing::StartsWith("18:00.0 RAID bus controller"));
  EXPECT_THAT((*found)[1].line, ::testing::StartsWith("86:00.0 RAID bus controller"));
}

TEST_F(DetectionTest, FailingDmidecodeSkipsOnlyTheLsiRaidLine) {
  Lspci("lspci_megaraid_sas3008_nvme.txt");
  runner_->On("dmidecode -t1", "", absl::PermissionDeniedError("exit status 1"));
  EXPECT_THAT(Types(), ElementsAre("lsi_sas3", "nvme"));
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("level":"error")"));
  EXPECT_THAT(sink_->Text(),
              HasSubstr(R"("msg":"cmd exec dmidecode -t1 failed","error":"exit status 1")"));
}

TEST_F(DetectionTest, FailingLspciIsAnErrorAndPrintsNoTypes) {
  runner_->On("lspci", "partial", absl::InternalError("signal: killed"));
  absl::StatusOr<std::vector<std::string>> kinds = GetTypes(logger_, context_, out_);
  EXPECT_EQ(kinds.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("msg":"cmd exec lspci failed","error":"signal: killed")"));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(DetectionTest, ToolPathsComeFromTheContext) {
  context_.tools.lspci = "/opt/fake/lspci";
  context_.tools.dmidecode = "/opt/fake/dmidecode";
  runner_->On("/opt/fake/lspci", ReadFixture("lspci_two_megaraid.txt"));
  runner_->On("/opt/fake/dmidecode -t1", ReadFixture("dmidecode_t1_dell.txt"));
  EXPECT_THAT(Types(), ElementsAre("dell_raid", "dell_raid"));
}

}  // namespace
}  // namespace omra::hardware
