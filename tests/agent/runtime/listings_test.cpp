/*
 * Checks the skill, agent and deferred-tool listings that a runtime adds to its conversation,
 * mostly by running queries and reading the recorded messages back. The fixtures install a skill
 * discovery whose entries a test can change, run a prompt and query in one call, and pick out
 * messages by their attachment marker. Repeated passes show that what was delivered is not sent
 * again; changing one input shows that only the difference is. The final tests cover skill results
 * that alter the allowed tools, model and effort for a turn.
 */
#include "agent/runtime/listings.h"
#include "agent/runtime/prompt_sections.h"

#include <gtest/gtest.h>

#include "agent/query/format.h"
#include "agent/runtime/context_usage.h"
#include "agent/runtime/loop_bridge.h"
#include "support/mcp_fakes.h"
#include "support/session/scripted_store.h"
#include "turn_fixture.h"

namespace quarn::runtime {
namespace {

TEST(ListingTextTest, SkillAndAgentLines) {
  // Names and descriptions are trimmed. An entry with a blank name is dropped, and one with a
  // blank description becomes "- b" without a colon.
  EXPECT_EQ(skillListingContent({{" a ", " first "}, {"  ", "x"}, {"b", " "}}), "- a: first\n- b");
  // Parsing splits at the first colon, so "first: part" keeps its own colon. The header is
  // skipped, and so is a name that contains a blank.
  EXPECT_EQ(parseSkillListingContent("The following skills are available for use with the Skill tool:\n\n"
                                     "- a: first: part\n- b\n- two words: no\n"),
            (ListingNameMap{{"a", "first: part"}, {"b", ""}}));
  // An agent line counts only with a colon after a one-word name; anything else yields an empty
  // name.
  EXPECT_EQ(agentListingLineName("- reviewer: Reviews (Tools: All tools)"), "reviewer");
  EXPECT_EQ(agentListingLineName("- no colon here"), "");
  EXPECT_EQ(agentListingLineName("- two words: x"), "");
  EXPECT_EQ(stringSet({" b", "a", "", "a "}), (std::set<std::string, std::less<>>{"a", "b"}));
}

struct ListingTest : TurnFixture {
  std::vector<std::string> listingTexts() {
    std::vector<std::string> out;
    for (const auto& m : runtime->ConversationState()->Snapshot().MutableMessages) {
      if (jsonvalue::StringValue(m.Raw.Get("source_attachment_type")) != "agent_listing_delta") continue;
      // Stringify gives the message as JSON, where a newline appears as a backslash and an n. That
      // is why the searches in the test below look for an escaped newline.
      out.push_back(jsonvalue::Stringify(m.Raw.Get("message")));
      EXPECT_TRUE(m.UUID.starts_with("runtime-agent-listing-")) << m.UUID;
    }
    return out;
  }
  // The flag is passed in the config's own environment map. An empty value is not the same as an
  // absent one: it turns the listing on, whereas a missing variable leaves it off.
  Config listingConfig(std::string_view flag) {
    Config config = BaseConfig();
    config.Env = env::Map{{"QUARN_AGENT_LIST_IN_MESSAGES", std::string(flag)}};
    agent::Definition reviewer;
    reviewer.Description = "Reviews";
    reviewer.Prompt = "p";
    config.AgentDefinitions["reviewer"] = reviewer;
    return config;
  }
  // The assertion leaves only this helper, so a failed query marks the test as failed but does not
  // stop it.
  void query() {
    Prompt();
    auto ran = runtime->RunQuery(platform::Context::Background(), emitter, Query());
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
  }
};

TEST_F(ListingTest, AgentListingOncePerSessionAndOnlyWhenAsked) {
  Build(listingConfig(""));
  query();
  query();
  auto texts = listingTexts();
  // Two queries leave one message: the second finds the agent already listed in the conversation.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("Available agent types for the Agent tool:\\n- reviewer: Reviews"), std::string::npos);
  EXPECT_NE(texts[0].find("\\n\\nLaunch multiple agents concurrently"), std::string::npos);

  // Unsets the process variable as well, so a value in the environment that runs the tests cannot
  // stand in for the one cleared from the map.
  testing::ScopedEnv unset("QUARN_AGENT_LIST_IN_MESSAGES", std::nullopt);
  Config absent = listingConfig("");
  absent.Env.clear();
  Build(std::move(absent));
  query();
  EXPECT_TRUE(listingTexts().empty()) << "absent";
  for (std::string_view off : {"0", "no", "OFF", "false"}) {
    // Each Build starts a new conversation, so a listing from an earlier round cannot be counted
    // here. "OFF" shows that case does not matter.
    Build(listingConfig(off));
    query();
    EXPECT_TRUE(listingTexts().empty()) << off;
  }
}

// A skill discovery whose listing a test changes between queries.
class ChangingSkillListing final : public skill::Discovery {
 public:
  std::vector<skill::ListingEntry> Entries;
  // Returns a copy of whatever the test has put in Entries, so a change takes effect at the next
  // discovery call. The discovery config plays no part.
  std::vector<skill::ListingEntry> ListingEntries(const skill::DiscoverConfig&) override { return Entries; }
};

// The listings of a real runtime, read back from its conversation.
struct ListingRuntimeTest : ListingTest {
  std::shared_ptr<ChangingSkillListing> listed = std::make_shared<ChangingSkillListing>();
  // Runs before a test calls Build, so the runtime picks up this discovery. Both pointers share
  // one object, which lets a test edit the entries later.
  ListingRuntimeTest() { skills = listed; }

  std::vector<protocol::ReceivedMessage> marked(std::string_view source) {
    std::vector<protocol::ReceivedMessage> out;
    for (const auto& m : runtime->ConversationState()->Snapshot().MutableMessages) {
      if (jsonvalue::StringValue(m.Raw.Get("source_attachment_type")) == source) out.push_back(m);
    }
    return out;
  }
  // The reminder texts of the meta messages marked |source|, tags removed.
  std::vector<std::string> reminders(std::string_view source, std::string_view uuidPrefix) {
    std::vector<std::string> out;
    for (const auto& m : marked(source)) {
      EXPECT_TRUE(m.UUID.starts_with(uuidPrefix)) << m.UUID;
      std::string text = jsonvalue::StringValue(m.Raw.Get("message").Get("content"));
      EXPECT_TRUE(text.starts_with("<system-reminder>\n") && text.ends_with("\n</system-reminder>")) << text;
      // Cuts off the tags checked just above: the opening tag with its newline has 18 characters,
      // the closing one with its newline 19.
      out.push_back(text.substr(18, text.size() - 18 - 19));
    }
    return out;
  }
  // The "deferred_tools_delta" attachments: their added and removed names.
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> deferredDeltas() {
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> out;
    for (const auto& m : runtime->ConversationState()->Snapshot().MutableMessages) {
      // Deferred-tool changes are recorded as attachment messages, not as marked user messages, so
      // they are found by message type and attachment type.
      if (m.Type != protocol::kMessageAttachment) continue;
      const jsonvalue::Value& a = m.Raw.Get("attachment");
      if (jsonvalue::StringValue(a.Get("type")) != "deferred_tools_delta") continue;
      EXPECT_TRUE(m.UUID.starts_with("runtime-deferred-tools-")) << m.UUID;
      EXPECT_EQ(jsonvalue::StringValue(m.Raw.Get("session_id")), kTurnSession);
      out.emplace_back(query::StringSliceFromAny(a.Get("addedLines")), query::StringSliceFromAny(a.Get("removedNames")));
    }
    return out;
  }
  // Registers an in-process server under the name "docs" and connects it. Its tools then appear
  // with the prefix mcp__docs__, so "alpha" becomes "mcp__docs__alpha".
  void connectDocs(const std::shared_ptr<testing::DiscoverableLocalServer>& server) {
    server->Instructions = "Search the docs first.";
    runtime->mcpServers().ReplaceMCP(testing::Obj(R"({"docs":{"type":"sdk"}})"), {{"docs", server}});
    auto connected = runtime->mcpServers().ConnectMCPServers(platform::Context::Background());
    ASSERT_TRUE(connected.has_value()) << connected.error().message();
  }
  // Asks the catalog under the permission context that a query's run options carry, so the
  // expected lines match what the runtime lists and the tests need not spell out the text after
  // the description.
  std::vector<std::string> currentAgentLines() {
    return runtime->Tools()->catalog().AgentListingLines(
        ExecutorPermissionContext(RuntimeTestPeer::RunOptions(*runtime, Query()).PermissionContext));
  }
};

constexpr std::string_view kSkillHeader = "The following skills are available for use with the Skill tool:\n\n";

TEST_F(ListingRuntimeTest, ChangedSkillDescriptionsAreListedAgainBlankedOnesNot) {
  listed->Entries = {{" review ", " Reviews code "}, {"deploy", "Ships"}};
  Build(BaseConfig());
  query();
  query();
  // The listing keeps discovery order rather than sorting, and the names and descriptions are
  // trimmed. The second query added nothing.
  EXPECT_EQ(reminders("skill_listing", "runtime-skill-listing-"),
            (std::vector<std::string>{std::string(kSkillHeader) + "- review: Reviews code\n- deploy: Ships"}));

  // A blanked description counts as sent; a new skill is listed alone.
  listed->Entries = {{"review", "Reviews code"}, {"deploy", " "}, {"lint", "Lints"}};
  query();
  // Another non-blank description is listed again; the blanked one coming
  // back as it was is not.
  listed->Entries = {{"review", "Reviews diffs"}, {"deploy", "Ships"}, {"lint", "Lints"}};
  query();
  query();
  // Five queries leave three messages. The repeated query at the end shows that the changed
  // description, once sent, counts as sent.
  EXPECT_EQ(reminders("skill_listing", "runtime-skill-listing-"),
            (std::vector<std::string>{std::string(kSkillHeader) + "- review: Reviews code\n- deploy: Ships",
                                      std::string(kSkillHeader) + "- lint: Lints",
                                      std::string(kSkillHeader) + "- review: Reviews diffs"}));
}

TEST_F(ListingRuntimeTest, AResumedSkillListingAttachmentCountsAsSent) {
  auto scripted = std::make_shared<testing::ScriptedStore>();
  // The stored attachment has no header line, yet its skills are recognised. "two words" is not a
  // valid name and is skipped, so it does not mark the skill "two" as sent.
  scripted->Script(
      "sess-1",
      session::Log{.Messages = {
                       testing::Obj(R"({"type":"user","uuid":"m1","sessionId":"sess-1","message":{"role":"user","content":"hi"}})"),
                       testing::Obj(R"({"type":"attachment","uuid":"m2","sessionId":"sess-1","parentUuid":"m1",
                         "attachment":{"type":"skill_listing","content":"- review: Reviews code\n- two words: x\n- deploy: Ships","skillCount":2}})"),
                   }});
  store = scripted;
  listed->Entries = {{"review", "Reviews code"}, {"deploy", "Ships"}, {"two", "x"}, {"lint", "Lints"}};
  Config config = BaseConfig();
  config.Session.Resume = "sess-1";
  Build(std::move(config));
  query();
  // Only the two skills the resumed attachment did not validly list are announced. The others have
  // the same descriptions as in the log and are left out.
  EXPECT_EQ(reminders("skill_listing", "runtime-skill-listing-"),
            (std::vector<std::string>{std::string(kSkillHeader) + "- two: x\n- lint: Lints"}));
}

TEST_F(ListingRuntimeTest, FirstAndLaterAgentHeaders) {
  Config config = listingConfig("1");
  agent::Definition auditor;
  auditor.Description = "Audits";
  auditor.Prompt = "p";
  config.AgentDefinitions["auditor"] = auditor;
  Build(config);
  // The auditor comes first although it was added to the config second: the lines are in name
  // order.
  const std::vector<std::string> lines = currentAgentLines();
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[0].starts_with("- auditor: Audits")) << lines[0];
  ASSERT_TRUE(lines[1].starts_with("- reviewer: Reviews")) << lines[1];
  query();
  query();
  EXPECT_EQ(reminders("agent_listing_delta", "runtime-agent-listing-"),
            (std::vector<std::string>{"Available agent types for the Agent tool:\n" + lines[0] + "\n" + lines[1] +
                                      "\n\n" + std::string(kAgentConcurrencyNote)}));

  // A conversation that listed the reviewer already, and the auditor with
  // another line, gets the auditor under the later header, without the
  // sentence; a line without ":" is no agent.
  Build(config);
  // The line is spliced unescaped into the JSON text, which works as long as it holds no quote or
  // backslash. The \n sequences in the raw strings are JSON escapes, not C++ ones.
  auto recorded = runtime->ConversationState()->RecordMessage(Decode(
      R"({"type":"user","is_meta":true,"uuid":"old","source_attachment_type":"agent_listing_delta",
          "message":{"role":"user","content":"<system-reminder>\nAvailable agent types for the Agent tool:\n)" +
      lines[1] + R"(\n- auditor: Audited once\n- no colon\n</system-reminder>"}})"));
  ASSERT_TRUE(recorded.has_value());
  query();
  query();
  // No UUID prefix is demanded here, because the hand-recorded message carries the UUID "old".
  auto texts = reminders("agent_listing_delta", "");
  // One text is the recorded message and the other the new listing; the second query added no
  // third.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "New agent types are now available for the Agent tool:\n" + lines[0]);
}

TEST_F(ListingRuntimeTest, DeferredToolsAnnouncedAgainstABaseline) {
  Config config = BaseConfig();
  config.Env = env::Map{{"ENABLE_TOOL_SEARCH", "true"}};
  Build(std::move(config));
  query();
  EXPECT_TRUE(deferredDeltas().empty()) << "the first pass only records a baseline";

  auto server = std::make_shared<testing::DiscoverableLocalServer>();
  server->Tools = {"zeta", "alpha"};
  connectDocs(server);
  query();
  query();
  using Names = std::vector<std::string>;
  auto deltas = deferredDeltas();
  // Both new names arrive in a single delta, sorted although the server reported zeta first, and
  // the repeated query adds nothing.
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].first, (Names{"mcp__docs__alpha", "mcp__docs__zeta"}));
  EXPECT_TRUE(deltas[0].second.empty());

  // The same names in another order are no change.
  server->Tools = {"alpha", "zeta"};
  // Reconnecting makes the runtime take up the server's new tool order, without which the query
  // below would have nothing new to compare.
  ASSERT_TRUE(runtime->mcpServers().ReconnectMCPServer(platform::Context::Background(), "docs").has_value());
  query();
  EXPECT_EQ(deferredDeltas().size(), 1u);

  // Without the tool-search tool every announced name goes.
  Names announced = runtime->contextUsage().ContextUsage("default").Request.DeferredToolNames;  // the built-in ones
  ASSERT_FALSE(announced.empty());
  // The built-in names came in with the baseline and never appeared as added, yet they count as
  // announced. The removal must therefore name them along with the two server tools.
  announced.insert(announced.end(), {"mcp__docs__alpha", "mcp__docs__zeta"});
  // The delta reports names in sorted order, and comparing vectors depends on order.
  std::sort(announced.begin(), announced.end());
  // These rules take ToolSearch away, so deferred tools can no longer be looked up and the whole
  // set is withdrawn.
  runtime->Tools()->permissions().SetPermissionRules({}, {"ToolSearch"}, {}, {});
  query();
  query();
  deltas = deferredDeltas();
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_TRUE(deltas[1].first.empty());
  EXPECT_EQ(deltas[1].second, announced);
}

// After a tool round the query's refresh hook lists what appeared since the
// query began (a file the tools touched revealed a skill), so the request
// carrying the results tells the model; what was sent is not sent again.
TEST_F(ListingRuntimeTest, TheToolRefreshHookListsSkillsThatAppearedMidQuery) {
  listed->Entries = {{"review", "Reviews code"}};
  Build(BaseConfig());
  // Stands for the pass made when a query begins, so the hook obtained next already has a listing
  // to compare against.
  RuntimeTestPeer::SurfaceListings(*runtime, Query());
  loop::RunOptions options = RuntimeTestPeer::RunOptions(*runtime, Query());
  ASSERT_TRUE(options.RefreshTools);
  options.RefreshTools();
  EXPECT_EQ(reminders("skill_listing", "runtime-skill-listing-"),
            (std::vector<std::string>{std::string(kSkillHeader) + "- review: Reviews code"}));
  // The new skill is put in front of the known one, so detection cannot rest on position or on the
  // length of the list.
  listed->Entries = {{"api-helper", "Helps with the api"}, {"review", "Reviews code"}};
  options.RefreshTools();
  options.RefreshTools();
  EXPECT_EQ(reminders("skill_listing", "runtime-skill-listing-"),
            (std::vector<std::string>{std::string(kSkillHeader) + "- review: Reviews code",
                                      std::string(kSkillHeader) + "- api-helper: Helps with the api"}));
  // A query without tools refreshes nothing.
  listed->Entries.push_back({"lint", "Lints"});
  QueryConfig noTools = Query();
  noTools.DisableTools = true;
  // The hook can still be called with tools disabled. "lint" is waiting to be listed, so a refresh
  // would have raised the count to three.
  RuntimeTestPeer::RunOptions(*runtime, noTools).RefreshTools();
  EXPECT_EQ(reminders("skill_listing", "runtime-skill-listing-").size(), 2u);
}

// Nothing is marked as sent until the loop recorded the message: each
// later pass offers it again.
TEST_F(ListingRuntimeTest, AFailedDeliveryIsOfferedAgain) {
  listed->Entries = {{"review", "Reviews code"}};
  Config config = listingConfig("1");
  config.Env.insert_or_assign("ENABLE_TOOL_SEARCH", "true");
  Build(std::move(config));
  // The recorder now rejects received messages, yet they still show up in the conversation state,
  // which lets the test count the attempts.
  recorder->FailOn("RecordReceivedMessage", "disk full");
  RuntimeTestPeer::SurfaceListings(*runtime, Query());  // and the deferred tools' baseline
  auto server = std::make_shared<testing::DiscoverableLocalServer>();
  server->Tools = {"alpha"};
  connectDocs(server);
  RuntimeTestPeer::SurfaceListings(*runtime, Query());
  RuntimeTestPeer::SurfaceListings(*runtime, Query());
  // Three passes give three identical listings, because a failed recording leaves the skill
  // unsent. With working delivery there would be one.
  EXPECT_EQ(reminders("skill_listing", "runtime-skill-listing-"),
            (std::vector<std::string>(3, std::string(kSkillHeader) + "- review: Reviews code")));
  auto agentTexts = reminders("agent_listing_delta", "runtime-agent-listing-");
  ASSERT_EQ(agentTexts.size(), 3u);
  for (const auto& text : agentTexts) {
    EXPECT_TRUE(text.starts_with("Available agent types for the Agent tool:\n- reviewer: Reviews")) << text;
  }
  auto deltas = deferredDeltas();
  // The first pass only set the baseline, so the two passes after connecting account for both
  // deltas. They are equal because the failed first one did not move the baseline forward.
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[1], deltas[0]);
  EXPECT_EQ(deltas[0].first, (std::vector<std::string>{"mcp__docs__alpha"}));
}

}  // namespace
}  // namespace quarn::runtime

namespace quarn::runtime {
namespace {

TEST(SkillModelTest, OneMillionVariant) {
  // When the second model carries the [1m] suffix, the skill's model gains it too, provided it
  // supports that variant; the zadivo-brevo model does not and stays as it is. Without the suffix
  // on the second model nothing is added.
  EXPECT_EQ(resolveSkillModelOverride("zadivo-mezzo-4-6", "zadivo-grando-4-6[1m]"), "zadivo-mezzo-4-6[1m]");
  EXPECT_EQ(resolveSkillModelOverride("zadivo-brevo-4-5-20251001", "zadivo-grando-4-6[1m]"),
            "zadivo-brevo-4-5-20251001");
  EXPECT_EQ(resolveSkillModelOverride("zadivo-mezzo-4-6", "zadivo-grando-4-6"), "zadivo-mezzo-4-6");
  // The suffix is recognised in either case but written as "[1m]", and the skill's model is
  // trimmed first. A model that already ends in it, as in the next check, does not get a second
  // one.
  EXPECT_EQ(resolveSkillModelOverride(" large ", "x[1M]"), "large[1m]");
  EXPECT_EQ(resolveSkillModelOverride("zadivo-mezzo-4-6[1m]", "x[1m]"), "zadivo-mezzo-4-6[1m]");
  EXPECT_TRUE(skillModelSupportsOneMillionContext(" Medium[1m] "));
  EXPECT_FALSE(skillModelSupportsOneMillionContext("small"));
}

struct SkillModifierTest : TurnFixture {
  tool::Result skillResult(std::string_view output, bool error = false) {
    tool::Result r;
    r.IsError = error;
    r.StructuredOutput = testing::Obj(output);
    return r;
  }
  // Hands the result straight to the runtime as if the named tool had just returned it, so no
  // query is needed to test its effect.
  void apply(std::string_view output, std::string_view name = "Skill", bool error = false) {
    tool::Request request;
    request.Name = std::string(name);
    RuntimeTestPeer::ApplySkillResult(*runtime, request, skillResult(output, error));
  }
  // A missing source and an empty list look alike here, so callers learn only that no command
  // rules are in force.
  std::vector<std::string> commandRules() {
    auto table = runtime->HostState()->Snapshot().ToolAllowRules;
    auto it = table.find(hoststate::kCommandSource);
    return it == table.end() ? std::vector<std::string>{} : it->second;
  }
};

TEST_F(SkillModifierTest, ToolsForTheTurnModelAndEffort) {
  Config config = BaseConfig();
  config.Model.Model = "zadivo-grando-4-6[1m]";
  Build(std::move(config));
  // Three results must be ignored: one from a forked skill, one from a tool other than Skill, and
  // one marked as an error. Neither the rules nor the model may change.
  apply(R"({"status":"forked","allowedTools":"Bash","model":"small","effort":"high"})");
  apply(R"({"allowedTools":"Bash"})", "Read");
  apply(R"({"allowedTools":"Bash"})", "Skill", true);
  EXPECT_TRUE(commandRules().empty());
  EXPECT_EQ(runtime->ConversationState()->Model().EffectiveModel(), "zadivo-grando-4-6[1m]");

  // The tool string is split at the comma and stored sorted, giving Grep, Read. The effort comes
  // from effortValue, trimmed to "low", and not from the number in effort. The model gains [1m]
  // because the session's model carries it.
  apply(R"({"allowedTools":"Read, Grep","model":"zadivo-mezzo-4-6","effort":3,"effortValue":" low "})");
  EXPECT_EQ(commandRules(), (std::vector<std::string>{"Grep", "Read"}));
  EXPECT_EQ(runtime->ConversationState()->Model().EffectiveModel(), "zadivo-mezzo-4-6[1m]");
  EXPECT_EQ(runtime->ConversationState()->Model().Effort, "low");

  // The next user turn takes the skill's tools back, and its model.
  Prompt();
  EXPECT_TRUE(commandRules().empty());
  // The session returns to its configured model, suffix included, so the skill's choice lasted for
  // one turn only.
  EXPECT_EQ(runtime->ConversationState()->Model().EffectiveModel(), "zadivo-grando-4-6[1m]");
}

}  // namespace
}  // namespace quarn::runtime
