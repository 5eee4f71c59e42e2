#include "master/task_registry.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kivoagentmaster/service.pb.h"

namespace omra::master {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

ProcessTask Task(std::uint64_t id, const std::string& name) {
  ProcessTask task;
  task.set_id(id);
  task.set_name(name);
  auto* cond = task.add_conditions();
  cond->set_mode(kivoagentmaster::MatchArgv);
  cond->set_keyword(name);
  return task;
}

// Pairs of (ID, name) for readable expectations.
std::vector<std::pair<std::uint64_t, std::string>> Summary(const std::vector<ProcessTask>& jobs) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const ProcessTask& t : jobs) out.emplace_back(t.id(), t.name());
  return out;
}

// A registry whose "jobs count" lines are captured.
class TaskRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(out_, nullptr); }
  void TearDown() override { std::fclose(out_); }

  std::string Printed() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, out_) != nullptr) text += buf;
    return text;
  }

  std::FILE* out_ = std::tmpfile();
  TaskRegistry registry_{out_};
};

TEST_F(TaskRegistryTest, StartsEmpty) {
  EXPECT_THAT(registry_.GetJobs(), IsEmpty());
  ASSERT_NE(registry_.Ports(), nullptr);
  EXPECT_THAT(*registry_.Ports(), IsEmpty());
}

TEST_F(TaskRegistryTest, UpdateJobsReplacesEverythingAndLaterDuplicateWins) {
  registry_.UpdateJobs({Task(1, "old-a"), Task(2, "old-b")});
  registry_.UpdateJobs({Task(3, "first"), Task(4, "x"), Task(3, "second")});
  EXPECT_THAT(Summary(registry_.GetJobs()), UnorderedElementsAre(Pair(3, "second"), Pair(4, "x")));

  registry_.UpdateJobs(std::vector<ProcessTask>{});
  EXPECT_THAT(registry_.GetJobs(), IsEmpty());
}

TEST_F(TaskRegistryTest, UpdateJobsTakesTheWireListAsReceived) {
  kivoagentmaster::GetHostTaskResp resp;
  *resp.add_processtaskset() = Task(7, "nginx");
  *resp.add_processtaskset() = Task(8, "sshd");
  registry_.UpdateJobs(resp.processtaskset());
  const std::vector<ProcessTask> jobs = registry_.GetJobs();
  EXPECT_THAT(Summary(jobs), UnorderedElementsAre(Pair(7, "nginx"), Pair(8, "sshd")));
  for (const ProcessTask& t : jobs) {
    ASSERT_EQ(t.conditions_size(), 1);
    EXPECT_EQ(t.conditions(0).keyword(), t.name());
  }
}

TEST_F(TaskRegistryTest, UpdateJobActions) {
  struct Case {
    const char* action;
    ProcessTask task;
    std::vector<std::pair<std::uint64_t, std::string>> after;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"delete", Task(1, "a"), {{2, "b"}}, "jobs count after update 1\n"},
      // Only the exact word deletes.
      {"Delete", Task(1, "a2"), {{1, "a2"}, {2, "b"}}, "jobs count after update 2\n"},
      {"", Task(3, "c"), {{1, "a"}, {2, "b"}, {3, "c"}}, "jobs count after update 3\n"},
      {"update", Task(2, "b2"), {{1, "a"}, {2, "b2"}}, "jobs count after update 2\n"},
      // Deleting an absent ID changes nothing and prints the unchanged count.
      {"delete", Task(9, "z"), {{1, "a"}, {2, "b"}}, "jobs count after update 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("action \"") + c.action + "\" on " + c.task.name());
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
      TaskRegistry registry(out);
      registry.UpdateJobs({Task(1, "a"), Task(2, "b")});
      registry.UpdateJob(c.task, c.action);
      auto jobs = Summary(registry.GetJobs());
      std::sort(jobs.begin(), jobs.end());
      EXPECT_EQ(jobs, c.after);
    }
    std::rewind(out);
    char buf[128] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    EXPECT_EQ(std::string(buf, n), c.printed);
    std::fclose(out);
  }
}

TEST_F(TaskRegistryTest, EveryUpdateJobPrintsOneLine) {
  registry_.UpdateJob(Task(1, "a"), "add");
  registry_.UpdateJob(Task(2, "b"), "add");
  registry_.UpdateJob(Task(1, "a"), "delete");
  EXPECT_EQ(Printed(),
            "jobs count after update 1\njobs count after update 2\njobs count after update 1\n");
}

TEST_F(TaskRegistryTest, PortSnapshotIsNotChangedByALaterReplace) {
  registry_.SetPorts({22, 80});
  std::shared_ptr<const PortList> before = registry_.Ports();
  registry_.SetPorts({443});
  EXPECT_THAT(*before, ElementsAre(22, 80));
  EXPECT_THAT(*registry_.Ports(), ElementsAre(443));
  registry_.SetPorts({});
  EXPECT_THAT(*registry_.Ports(), IsEmpty());
}

// Readers racing a writer always see one whole list that was written, never
// a mix; the same for the task map.
TEST_F(TaskRegistryTest, ReadersSeeWholeListsWhileWritersReplaceThem) {
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::shared_ptr<const PortList> ports = registry_.Ports();
        // Every list written below is n, n+1, ..., n+9.
        for (std::size_t i = 1; i < ports->size(); ++i) {
          if ((*ports)[i] != (*ports)[0] + i) bad.fetch_add(1);
        }
        if (!ports->empty() && ports->size() != 10) bad.fetch_add(1);
        const std::vector<ProcessTask> jobs = registry_.GetJobs();
        if (!jobs.empty() && jobs.size() != 5) bad.fetch_add(1);
      }
    });
  }
  for (std::uint32_t n = 0; n < 2000; ++n) {
    PortList ports;
    for (std::uint32_t i = 0; i < 10; ++i) ports.push_back(n + i);
    registry_.SetPorts(std::move(ports));
    std::vector<ProcessTask> tasks;
    for (std::uint64_t i = 0; i < 5; ++i) tasks.push_back(Task(n * 5 + i, "t"));
    registry_.UpdateJobs(tasks);
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ProcessWideRegistry, ShorthandsActOnOneRegistry) {
  kivoagentmaster::GetHostTaskResp resp;
  *resp.add_processtaskset() = Task(42, "agent");
  UpdateJobs(resp.processtaskset());
  EXPECT_THAT(Summary(GetJobs()), ElementsAre(Pair(42, "agent")));
  EXPECT_THAT(Summary(Jobs().GetJobs()), ElementsAre(Pair(42, "agent")));
  Jobs().SetPorts({8080});
  EXPECT_THAT(*Ports(), ElementsAre(8080));
  UpdateJobs(google::protobuf::RepeatedPtrField<ProcessTask>());
  EXPECT_THAT(GetJobs(), IsEmpty());
}

}  // namespace
}  // namespace omra::master
