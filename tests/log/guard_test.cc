#include "log/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace omra::log {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class GuardTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Log log_{sink_, Level::kDebug};
};

TEST_F(GuardTest, NormalEndLogsNothing) {
  EXPECT_TRUE(Catch(log_, [] {}));
  bool called = false;
  EXPECT_TRUE(CatchWithFunc(log_, "restart", [] {}, [&] { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_THAT(sink_->Lines(), IsEmpty());
}

TEST_F(GuardTest, PlainValueIsPanicMsgWithValueThenStack) {
  EXPECT_FALSE(Catch(log_, [] { throw PanicMessage{"wrong host ip : 1.2.3"}; }));
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_THAT(sink_->Lines()[0],
              MatchesRegex(R"(\{"level":"error","ts":"[^"]+","msg":"panic msg","panic":"wrong host ip : 1\.2\.3","panic":".+"\})"
                           "\n"));
}

TEST_F(GuardTest, LibraryErrorIsPanicErrWithErrorAndStack) {
  EXPECT_FALSE(Catch(log_, [] { throw std::out_of_range("vector index 9"); }));
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_THAT(sink_->Lines()[0],
              MatchesRegex(R"(\{"level":"error","ts":"[^"]+","msg":"panic err","error":"vector index 9","panic":".+"\})"
                           "\n"));
}

TEST_F(GuardTest, StackTraceIsReadable) {
  const std::string trace = StackTrace();
  EXPECT_THAT(trace, HasSubstr("\n"));
  // Demangled C++ names of the calling functions, not _ZN... symbols.
  EXPECT_THAT(trace, HasSubstr("omra::log::"));
  EXPECT_THAT(trace, ::testing::Not(HasSubstr("(_ZN")));
}

TEST_F(GuardTest, CatchWithFuncLogsTheMessageThenCallsTheFunction) {
  int restarts = 0;
  EXPECT_FALSE(CatchWithFunc(log_, "[klog] loop failed", [] { throw std::runtime_error("io"); },
                             [&] { ++restarts; }));
  EXPECT_FALSE(CatchWithFunc(log_, "[klog] loop failed", [] { throw 42; }, [&] { ++restarts; }));
  EXPECT_EQ(restarts, 2);
  ASSERT_EQ(sink_->Lines().size(), 2u);
  EXPECT_THAT(sink_->Lines()[0], HasSubstr(R"("msg":"[klog] loop failed","error":"io"})"));
  EXPECT_THAT(sink_->Lines()[1], HasSubstr(R"("msg":"[klog] loop failed"})"));
}

TEST_F(GuardTest, GoRunsTheBodyOnItsOwnThreadUnderTheGuard) {
  std::promise<void> done;
  Go(log_, [&] {
    done.set_value();
    throw PanicMessage{"late"};
  });
  done.get_future().wait();
  for (int i = 0; i < 500 && sink_->Lines().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_THAT(sink_->Lines()[0], HasSubstr(R"("panic":"late")"));
}

}  // namespace
}  // namespace omra::log
