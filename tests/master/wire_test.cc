// The agent-master messages on the wire: what the agent sends and what it
// accepts, checked against hand-written proto3 encodings.
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kivoagentmaster/service.pb.h"
#include "master/requests.h"

namespace omra::master {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Field numbers of the top-level tags of an encoded message.
std::vector<int> FieldNumbers(const std::string& wire) {
  std::vector<int> fields;
  std::size_t i = 0;
  auto varint = [&] {
    std::uint64_t v = 0;
    for (int shift = 0; i < wire.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(wire[i++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  while (i < wire.size()) {
    const std::uint64_t tag = varint();
    fields.push_back(static_cast<int>(tag >> 3));
    switch (tag & 7) {
      case 0: varint(); break;
      case 2: i += varint(); break;
      default: ADD_FAILURE() << "unexpected wire type " << (tag & 7); return fields;
    }
  }
  return fields;
}

TEST(AgentMasterWire, HeartbeatCarriesHostIpAndVersionOnly) {
  const std::string wire = NewHeartbeatReq("10.1.2.3", "0.0.10").SerializeAsString();
  EXPECT_THAT(FieldNumbers(wire), ElementsAre(1, 2));
  EXPECT_EQ(wire, std::string("\x0a\x08" "10.1.2.3" "\x12\x06" "0.0.10"));
}

TEST(AgentMasterWire, TaskAndRuleRequestsCarryIpAndToken) {
  EXPECT_EQ(NewGetHostTaskReq("10.1.2.3", "tok").SerializeAsString(),
            std::string("\x0a\x08" "10.1.2.3" "\x12\x03" "tok"));
  // SessionID (1) and Timestamp (3) stay absent.
  EXPECT_EQ(NewKernalLogConfRequest("10.1.2.3", "tok").SerializeAsString(),
            std::string("\x12\x08" "10.1.2.3" "\x22\x03" "tok"));
}

TEST(AgentMasterWire, TaskAnswerWithoutPluginsOrPortsGivesEmptyLists) {
  // Field 1: Status{Code=0 absent, Message="ok"}; field 2: ProcessTask{ID=5, Name="sshd"}.
  const std::string wire("\x0a\x04\x12\x02ok" "\x12\x08\x08\x05\x12\x04sshd", 16);
  kivoagentmaster::GetHostTaskResp resp;
  ASSERT_TRUE(resp.ParseFromString(wire));
  ASSERT_EQ(resp.processtaskset_size(), 1);
  EXPECT_EQ(resp.processtaskset(0).id(), 5u);
  EXPECT_EQ(resp.processtaskset(0).name(), "sshd");
  EXPECT_THAT(resp.plugintaskset(), IsEmpty());
  EXPECT_THAT(resp.porttaskset(), IsEmpty());
}

TEST(AgentMasterWire, PortListIsReadPackedOrUnpacked) {
  struct Case {
    const char* name;
    std::string wire;
  };
  const std::vector<Case> cases = {
      // One length-delimited field 4 holding the varints 22, 80 and 8080.
      {"packed", std::string("\x22\x04\x16\x50\x90\x3f", 6)},
      // One varint field 4 per element, as older writers send it.
      {"unpacked", std::string("\x20\x16\x20\x50\x20\x90\x3f", 7)},
      // Both forms mixed in one message are concatenated.
      {"mixed", std::string("\x20\x16\x22\x03\x50\x90\x3f", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivoagentmaster::GetHostTaskResp resp;
    ASSERT_TRUE(resp.ParseFromString(c.wire));
    EXPECT_THAT(resp.porttaskset(), ElementsAre(22u, 80u, 8080u));
  }
}

TEST(AgentMasterWire, UnknownFieldsAreSkipped) {
  // Field 9 (varint) and field 10 (bytes) are unknown; field 2 still reads.
  const std::string wire("\x48\x01" "\x52\x02xy" "\x12\x02\x08\x07", 10);
  kivoagentmaster::GetHostTaskResp resp;
  ASSERT_TRUE(resp.ParseFromString(wire));
  ASSERT_EQ(resp.processtaskset_size(), 1);
  EXPECT_EQ(resp.processtaskset(0).id(), 7u);
}

TEST(AgentMasterWire, PluginAndRuleFieldNumbers) {
  kivoagentmaster::GetHostTaskResp resp;
  // PluginTask{ID=1, Name="a.sh", MetricUuid="m", Timeout=5, Interval=60, MD5="d",
  // DownloadURL="u", Type=Gray}.
  const std::string plugin("\x08\x01\x12\x04" "a.sh" "\x1a\x01m\x20\x05\x28\x3c\x32\x01" "d"
                           "\x3a\x01u\x40\x01", 23);
  ASSERT_TRUE(resp.ParseFromString(std::string("\x1a") + static_cast<char>(plugin.size()) + plugin));
  ASSERT_EQ(resp.plugintaskset_size(), 1);
  const auto& p = resp.plugintaskset(0);
  EXPECT_EQ(p.id(), 1u);
  EXPECT_EQ(p.name(), "a.sh");
  EXPECT_EQ(p.metricuuid(), "m");
  EXPECT_EQ(p.timeout(), 5);
  EXPECT_EQ(p.interval(), 60);
  EXPECT_EQ(p.md5(), "d");
  EXPECT_EQ(p.downloadurl(), "u");
  EXPECT_EQ(p.type(), kivoagentmaster::Gray);

  // KernalLogConfResponse{Confs=[{ID=3, Name="oom", Content="c", ModifyTime=9, ShortName="s"}]}.
  const std::string conf("\x08\x03\x12\x03oom\x1a\x01" "c\x20\x09\x2a\x01s", 15);
  kivoagentmaster::KernalLogConfResponse rules;
  ASSERT_TRUE(rules.ParseFromString(std::string("\x12") + static_cast<char>(conf.size()) + conf));
  ASSERT_EQ(rules.confs_size(), 1);
  EXPECT_EQ(rules.confs(0).id(), 3);
  EXPECT_EQ(rules.confs(0).name(), "oom");
  EXPECT_EQ(rules.confs(0).content(), "c");
  EXPECT_EQ(rules.confs(0).modifytime(), 9);
  EXPECT_EQ(rules.confs(0).shortname(), "s");
}

}  // namespace
}  // namespace omra::master
