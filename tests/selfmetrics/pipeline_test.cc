#include "selfmetrics/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace omra::selfmetrics {
namespace {

using ::testing::HasSubstr;

TEST(PipelineMetricsTest, OnePerKeyAndRegistryRenderedWithTheIndexLabel) {
  Registry registry;
  std::shared_ptr<PipelineMetrics> zero = ForPipeline("0", registry);
  EXPECT_EQ(ForPipeline("0", registry), zero);  // a rebuilt reporter keeps counting
  std::shared_ptr<PipelineMetrics> plugin = ForPipeline("plugin", registry);
  EXPECT_NE(plugin, zero);
  Registry other;
  EXPECT_NE(ForPipeline("0", other), zero);

  zero->collected->Add(5);
  zero->posted->Add(3);
  zero->queued->Add(2);
  plugin->dropped->Inc();
  plugin->posts_failed->Inc();
  zero->last_post_seconds->Set(0.25);
  const std::string text = registry.Render();
  EXPECT_THAT(text, HasSubstr("# TYPE omra_agent_samples_collected_total counter\n"));
  EXPECT_THAT(text, HasSubstr("omra_agent_samples_collected_total{index=\"0\"} 5\n"));
  EXPECT_THAT(text, HasSubstr("omra_agent_samples_posted_total{index=\"0\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("omra_agent_samples_queued_total{index=\"0\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("omra_agent_samples_dropped_total{index=\"plugin\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("omra_agent_posts_failed_total{index=\"plugin\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE omra_agent_last_post_duration_seconds gauge\n"));
  EXPECT_THAT(text, HasSubstr("omra_agent_last_post_duration_seconds{index=\"0\"} 0.25\n"));
  EXPECT_EQ(other.Value("omra_agent_samples_collected_total", {{"index", "0"}}), 0);
}

TEST(PipelineMetricsTest, NameTakenByAnotherKindStillGivesWorkingCounters) {
  Registry registry;
  ASSERT_TRUE(registry.NewGauge("omra_agent_samples_posted_total", {{"index", "1"}}).ok());
  std::shared_ptr<PipelineMetrics> m = ForPipeline("1", registry);
  m->posted->Add(4);
  EXPECT_EQ(m->posted->Value(), 4u);
  EXPECT_EQ(registry.Value("omra_agent_samples_posted_total", {{"index", "1"}}), 0);
}

}  // namespace
}  // namespace omra::selfmetrics
