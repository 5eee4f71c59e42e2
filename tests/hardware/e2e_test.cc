// Runs the hardware collector with the real command runner against small
// stand-in scripts for lspci, dmidecode, the MegaRAID tool and smartctl
// (tests/fixtures/hardware/e2e), switching the scripts to broken outputs
// between cycles.
#include <stdlib.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hardware/collector.h"

namespace omra::hardware {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One cycle's samples as "metric{tags}=value" lines.
using Cycle = std::vector<std::string>;

std::string Line(const metric::MetricSample& s) {
  std::string out = s.Metric + "{";
  for (auto it = s.Tags.begin(); it != s.Tags.end(); ++it) {
    if (it != s.Tags.begin()) out += ",";
    out += it->first + "=" + it->second;
  }
  std::ostringstream value;
  value << s.Samples.at(0).Value;
  return out + "}=" + value.str();
}

class HardwareEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/omra-hw-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string copy =
        "cp -R '" + std::string(OMRA_FIXTURES_DIR) + "/hardware/e2e/.' '" + dir_ + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);

    ToolPaths tools;
    tools.lspci = dir_ + "/lspci";
    tools.dmidecode = dir_ + "/dmidecode";
    tools.lsscsi = dir_ + "/lsscsi";
    tools.storcli = dir_ + "/storcli64";
    tools.perccli = dir_ + "/storcli64";
    tools.smartctl = dir_ + "/smartctl";
    DiskHWOptions options;
    options.tools = tools;
    options.period = 50ms;
    options.command_timeout = 700ms;
    options.out = &out_;
    collector_ = NewDiskHWCollector("192.168.7.9", log::Log(sink_, log::Level::kDebug), 60,
                                    std::move(options));
    emitter_ = std::thread([this] { collector_->Collect(queue_); });
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "agent log:\n" << sink_->Text();
    collector_->Stop();
    queue_.Close();
    emitter_.join();
    collector_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void Mode(const std::string& mode) { std::ofstream(dir_ + "/mode") << mode; }

  // The next cycle: the samples from one "hw_host_disk_tool_health" sample up
  // to the next (this host has one controller, whose cycle starts with it).
  Cycle NextCycle() {
    Cycle cycle;
    if (pending_.empty()) {
      std::optional<metric::MetricSample> first = queue_.ReceiveFor(20s);
      if (!first) {
        ADD_FAILURE() << "no samples";
        return cycle;
      }
      pending_ = Line(*first);
    }
    cycle.push_back(std::exchange(pending_, ""));
    while (true) {
      std::optional<metric::MetricSample> s = queue_.ReceiveFor(20s);
      if (!s) {
        ADD_FAILURE() << "cycle did not end";
        return cycle;
      }
      EXPECT_EQ(s->UUID, "192.168.7.9");
      if (s->Metric == "hw_host_disk_tool_health") {
        pending_ = Line(*s);
        return cycle;
      }
      cycle.push_back(Line(*s));
    }
  }

  // Reads cycles until `accept` holds for one (the loader may have been in
  // the middle of a cycle when the scripts changed); gives up after 6.
  Cycle CycleWhere(const std::function<bool(const Cycle&)>& accept) {
    Cycle cycle;
    for (int i = 0; i < 6; ++i) {
      cycle = NextCycle();
      if (accept(cycle)) return cycle;
    }
    ADD_FAILURE() << "no matching cycle; last one:\n" << ::testing::PrintToString(cycle);
    return cycle;
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::string dir_;
  std::ostringstream out_;
  metric::SampleQueue queue_{1000};
  std::unique_ptr<DiskDWCollector> collector_;
  std::thread emitter_;
  std::string pending_;
};

const std::string kCtrl = "{ctrl_id=0,ctrl_type=lsi_raid}=";
const std::string kSsd =
    "{ctrl_id=0,ctrl_type=lsi_raid,manufacture=Samsung,pd_location=252:0,pd_type=SSD,"
    "protocol=SATA}=";
const std::string kHdd =
    "{ctrl_id=0,ctrl_type=lsi_raid,manufacture=Seagate,pd_location=252:1,pd_type=HDD,"
    "protocol=SAS}=";

const Cycle kHealthyCycle = {
    "hw_host_disk_tool_health" + kCtrl + "1",
    "hw_host_disk_raid_back_power" + kCtrl + "1",  // capacitor unit, "Optimal"
    "hw_host_disk_raid_controller_stat" + kCtrl + "1",
    "hw_host_disk_raid_logical{ctrl_id=0,ctrl_type=lsi_raid,vd_type=RAID1,vid=0}=0",  // Dgrd
    "hw_host_disk_raid_physical" + kSsd + "1",
    "hw_host_disk_kernal_log" + kSsd + "0",  // the error was followed by "to ONLINE"
    "hw_host_disk_pd_temperature" + kSsd + "31",
    "hw_host_disk_smart_status" + kSsd + "1",
    "hw_host_disk_raid_ssd_lifetime" + kSsd + "97",
    "hw_host_disk_raid_ssd_crc" + kSsd + "95",
    "hw_host_disk_raid_ssd_reallocated_sector" + kSsd + "98",
    "hw_host_disk_raid_ssd_damaged_block" + kSsd + "96",
    "hw_host_disk_raid_physical" + kHdd + "0",  // Failed
    "hw_host_disk_kernal_log" + kHdd + "1",     // Command timeout
};

TEST_F(HardwareEndToEndTest, RealCommandsThroughBrokenOutputsAndBack) {
  EXPECT_EQ(NextCycle(), kHealthyCycle);
  EXPECT_EQ(out_.str(),
            "types [lsi_raid unknown SCSI controller]\n"
            "get type unknown SCSI controller board failed\n");

  // A drive list cut off mid-document: the controller stays, reports the
  // tool as unhealthy and carries no drives; the cycle completes.
  Mode("broken-drives");
  EXPECT_EQ(CycleWhere([](const Cycle& c) { return c.size() != kHealthyCycle.size(); }),
            (Cycle{"hw_host_disk_tool_health" + kCtrl + "0",
                   "hw_host_disk_raid_back_power" + kCtrl + "1",
                   "hw_host_disk_raid_controller_stat" + kCtrl + "1"}));

  // smartctl hangs: it is killed at the time limit, the drive's SMART data
  // counts as unread and the cycle still completes.
  Mode("slow-smart");
  EXPECT_EQ(CycleWhere([](const Cycle& c) { return c.size() == 8; }),
            (Cycle{"hw_host_disk_tool_health" + kCtrl + "1",
                   "hw_host_disk_raid_back_power" + kCtrl + "1",
                   "hw_host_disk_raid_controller_stat" + kCtrl + "1",
                   "hw_host_disk_raid_logical{ctrl_id=0,ctrl_type=lsi_raid,vd_type=RAID1,vid=0}=0",
                   "hw_host_disk_raid_physical" + kSsd + "1",
                   "hw_host_disk_kernal_log" + kSsd + "0",
                   "hw_host_disk_raid_physical" + kHdd + "0",
                   "hw_host_disk_kernal_log" + kHdd + "1"}));

  Mode("");
  EXPECT_EQ(CycleWhere([](const Cycle& c) { return c.size() == kHealthyCycle.size(); }),
            kHealthyCycle);
  EXPECT_THAT(sink_->Text(), HasSubstr("[CmdRunWithTimeout] timeout"));
}

}  // namespace
}  // namespace omra::hardware
