/*
 * Tests how an agent type resolves to its limits and reminder, and when a running agent's progress
 * gets summarised, without building an executor. The resolvers take a definitions map and a type
 * and answer nullopt when there is nothing usable. The fixture drives runAgentProgressSummary with
 * a runner that stores the request in requests_ and returns answer_. A test therefore changes the
 * task, the run, answer_ or runner_ first, then calls summarise, then looks at the summary and at
 * what was asked.
 */
#include "tool/executor/agent_adapter_rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "observability/agentprogress/progress.h"

namespace quarn::executor {
namespace {

// Indexing creates the entry, so zero and negative are known types even though neither gives a
// turn limit.
agent::Definitions definitions() {
  agent::Definitions d;
  d["x"].MaxTurns = 7;
  d["x"].CriticalSystemReminderExperimental = "  stay in scope \n";
  d["zero"].MaxTurns = 0;
  d["zero"].CriticalSystemReminderExperimental = " \t ";
  d["negative"].MaxTurns = -3;
  return d;
}

TEST(AgentAdapterRulesTest, ResolversTrimTheTypeAndLookItUpExactly) {
  agent::Definitions d = definitions();
  // Only the requested type is trimmed, and case counts: " x " finds the key x, while X further
  // down does not. The reminder that comes back is trimmed too.
  for (const char* type : {"x", " x ", "\tx\n"}) {
    EXPECT_TRUE(agentTypeAvailable(d, type)) << type;
    EXPECT_EQ(resolveAgentMaxTurns(d, type), 7) << type;
    EXPECT_EQ(resolveAgentCriticalSystemReminder(d, type), "stay in scope") << type;
  }
  for (const char* type : {"", "  ", "X", "y"}) {
    EXPECT_FALSE(agentTypeAvailable(d, type)) << type;
    EXPECT_EQ(resolveAgentMaxTurns(d, type), std::nullopt) << type;
    EXPECT_EQ(resolveAgentCriticalSystemReminder(d, type), std::nullopt) << type;
  }
  EXPECT_TRUE(agentTypeAvailable(d, "zero"));
  // Being known and having a value are separate questions. A limit of 0 or -3 resolves to none,
  // and so does a reminder of blanks.
  EXPECT_EQ(resolveAgentMaxTurns(d, "zero"), std::nullopt);
  EXPECT_EQ(resolveAgentMaxTurns(d, "negative"), std::nullopt);
  EXPECT_EQ(resolveAgentCriticalSystemReminder(d, "zero"), std::nullopt);
  EXPECT_FALSE(agentTypeAvailable({}, "x"));
}

// Bad JSON marks the test as failed but yields a null value, so the caller can go on without
// reading an empty result.
jsonvalue::Value message(std::string_view json) {
  auto v = jsonvalue::DecodeStrict(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : jsonvalue::Value();
}

// The type is spliced in unescaped, so it must not hold quotes or backslashes.
jsonvalue::Value textBlock(std::string_view type) {
  return message(std::string(R"({"type":")") + std::string(type) +
                 R"(","message":{"content":"hi"}})");
}

// No result for t1 follows this call. With it in the middle, three messages give no summary, where
// three plain ones do.
jsonvalue::Value unansweredToolUse() {
  return message(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read"}]}})");
}

class ProgressSummaryTest : public ::testing::Test {
 protected:
  std::optional<AgentProgressSummary> summarise(const jsonvalue::Object& task,
                                                const protocol::AgentRunResult& run) {
    return runAgentProgressSummary(platform::Context::Background(), runner_, "task-1", task, run);
  }
  static protocol::AgentRunResult runWith(std::vector<jsonvalue::Value> messages) {
    protocol::AgentRunResult r;
    r.Messages = jsonvalue::List(std::move(messages));
    return r;
  }

  std::vector<protocol::AgentSummaryRequest> requests_;
  // The padding shows whether the summary is trimmed on its way back.
  platform::Result<protocol::AgentSummaryResult> answer_ =
      protocol::AgentSummaryResult{.Metadata = {}, .Summary = "  Reading parser.cpp \n"};
  // Captures this, so answer_ is read when the runner is called and a test can replace it after
  // set-up.
  AgentSummaryRunner runner_ = [this](const platform::Context&,
                                      const protocol::AgentSummaryRequest& r) {
    requests_.push_back(r);
    return answer_;
  };
  // The id and the earlier summary are padded so that the request shows whether they were trimmed.
  jsonvalue::Object task_{{"enable_summarization", true},
                          {"agent_id", "  agent-7 "},
                          {"agentSummary", " Editing a.cpp "}};
  // Three messages are enough for a summary; NothingToReport shows that two are not.
  protocol::AgentRunResult three_ = runWith({textBlock("user"), textBlock("assistant"), textBlock("user")});
};

TEST_F(ProgressSummaryTest, SummaryAndExactMetadata) {
  auto s = summarise(task_, three_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Summary, "Reading parser.cpp");
  // The whole object is compared, so an extra key fails as a missing one does.
  EXPECT_EQ(s->Metadata, (jsonvalue::Object{{"forkLabel", "agent_summary"},
                                            {"messageCount", int64_t{3}},
                                            {"querySource", "agent_summary"}}));

  ASSERT_EQ(requests_.size(), 1u);
  const protocol::AgentSummaryRequest& r = requests_[0];
  EXPECT_EQ(r.TaskID, "task-1");
  EXPECT_EQ(r.AgentID, "agent-7");
  EXPECT_EQ(r.PreviousSummary, "Editing a.cpp");
  EXPECT_EQ(r.Prompt, agentprogress::BuildSummaryPrompt("Editing a.cpp"));
  EXPECT_TRUE(r.NoTools);
  EXPECT_EQ(r.Messages.size(), 3u);
}

TEST_F(ProgressSummaryTest, RunnerMetadataIsCopiedAndOverridden) {
  jsonvalue::Object mine{{"model", "small"}, {"forkLabel", "other"}};
  answer_ = protocol::AgentSummaryResult{.Metadata = mine, .Summary = "Fixing b.cpp"};
  auto s = summarise(task_, three_);
  ASSERT_TRUE(s);
  // The runner's model key survives, but on a clash the fixed value wins: other becomes
  // agent_summary.
  EXPECT_EQ(s->Metadata, (jsonvalue::Object{{"forkLabel", "agent_summary"},
                                            {"messageCount", int64_t{3}},
                                            {"model", "small"},
                                            {"querySource", "agent_summary"}}));
  // The merge has to work on its own copy, or the runner's object would change under its owner.
  EXPECT_EQ(mine, (jsonvalue::Object{{"model", "small"}, {"forkLabel", "other"}}));
}

TEST_F(ProgressSummaryTest, TaskFallbacks) {
  // No agent id: the task id; messages from the task when the run has none.
  jsonvalue::Object task{{"coordinator_mode", true},
                         {"messages", jsonvalue::List{textBlock("user"), textBlock("assistant"), textBlock("user")}}};
  // coordinator_mode turns summaries on without enable_summarization being present.
  ASSERT_TRUE(summarise(task, protocol::AgentRunResult{}));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].AgentID, "task-1");
  EXPECT_EQ(requests_[0].PreviousSummary, "");
  EXPECT_EQ(requests_[0].Prompt, agentprogress::BuildSummaryPrompt(""));
}

TEST_F(ProgressSummaryTest, NothingToReport) {
  auto none = [&](const jsonvalue::Object& task, const protocol::AgentRunResult& run) {
    return !summarise(task, run).has_value();
  };
  EXPECT_TRUE(none(task_, runWith({textBlock("user"), textBlock("assistant")})));
  EXPECT_TRUE(none(task_, runWith({textBlock("user"), unansweredToolUse(), textBlock("user")})));
  EXPECT_TRUE(none(jsonvalue::Object{}, three_));
  EXPECT_TRUE(none(jsonvalue::Object{{"enable_summarization", false}}, three_));
  // The switch has to be a JSON boolean; the string "true" does not turn it on.
  EXPECT_TRUE(none(jsonvalue::Object{{"enable_summarization", "true"}}, three_));
  // A messages entry of the wrong type counts as no messages and raises no error.
  EXPECT_TRUE(none(jsonvalue::Object{{"coordinator_mode", true}, {"messages", "not a list"}},
                   protocol::AgentRunResult{}));
  // All the cases above are turned down before the runner is asked, so they cost no request.
  EXPECT_TRUE(requests_.empty());

  answer_ = protocol::AgentSummaryResult{.Metadata = {}, .Summary = "  "};
  EXPECT_TRUE(none(task_, three_));
  answer_ = std::unexpected(platform::Error("summary: failed"));
  EXPECT_TRUE(none(task_, three_));
  // A blank answer and a failed one both end as no summary, but each has used up a request, which
  // makes two.
  EXPECT_EQ(requests_.size(), 2u);

  runner_ = nullptr;
  EXPECT_TRUE(none(task_, three_));
}

}  // namespace
}  // namespace quarn::executor
