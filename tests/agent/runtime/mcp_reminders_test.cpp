/*
 * Checks the reminders that tell the model about MCP server instructions and invoked skills. The
 * first tests call the builder functions directly and compare their order, size limits and text.
 * The table test drives one conversation state through a chain of edits and compares the announced
 * names computed from scratch with those kept between calls. The fixture tests run prompts on a
 * built runtime and read the results back from the conversation, the recorder or the compaction
 * state. What counts as already announced is worked out from the messages themselves, so editing
 * the conversation changes what the next turn says.
 */
#include "agent/runtime/mcp_reminders.h"
#include "agent/context/state.h"
#include "agent/query/format.h"
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include "support/json.h"
#include "support/mcp_fakes.h"
#include "turn_fixture.h"

namespace quarn::runtime {
namespace {

// The body is one repeated letter, so a test that checks the content size sees directly how much
// of it was cut. The third argument is the invocation time, which decides the order.
bootstrap::InvokedSkillInfo skillOf(std::string name, size_t bytes, int64_t at, std::string path = "") {
  return {.Content = std::string(bytes, 'c'), .InvokedAt = at, .SkillName = std::move(name), .SkillPath = std::move(path)};
}

// Selection returns the newest first. With six skills of equal size the one invoked first, s0, is
// the one dropped, leaving s5 down to s1.
TEST(InvokedSkillsCompactTest, CapsAndOrder) {
  std::vector<bootstrap::InvokedSkillInfo> six;
  for (int i = 0; i < 6; ++i) six.push_back(skillOf("s" + std::to_string(i), 20000, i));
  auto kept = selectedInvokedSkillsForCompact(six);
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept.front().SkillName, "s5");
  EXPECT_EQ(kept.back().SkillName, "s1");

  // The input runs oldest first and comes back reversed. Each body is cut to 20000 bytes by
  // itself: new goes from 25000 to 20000, mid from 30000 to 20000, and old stays at 8000 because
  // it is under the limit.
  auto three = selectedInvokedSkillsForCompact(
      {skillOf("old", 8000, 1), skillOf("mid", 30000, 2), skillOf("new", 25000, 3)});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].Content.size(), 20000u);
  EXPECT_EQ(three[1].Content.size(), 20000u);
  EXPECT_EQ(three[2].Content.size(), 8000u);

  // This skill has the latest time, so it would lead the list if whitespace-only content were not
  // skipped.
  auto blank = skillOf("blank", 0, 5);
  blank.Content = " \n ";
  // The path is trimmed before it is printed, and a skill without a path gets no Path line at all.
  // Skill b comes first because its time, 2, is later than 1.
  auto sections = invokedSkillReminderSections({blank, skillOf("a", 4, 1, " /s/a.md "), skillOf("b", 4, 2)});
  EXPECT_EQ(sections, (std::vector<std::string>{"### Skill: b\n\ncccc", "### Skill: a\nPath: /s/a.md\n\ncccc"}));
  auto payloads = buildInvokedSkillsCompactMessages(" s ", {skillOf("b", 4, 2)});
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(payloads[0].Get("source_attachment_type")), "invoked_skills");
  EXPECT_EQ(jsonvalue::StringValue(payloads[0].Get("session_id")), "s");
  // When blank skills are all there is, no message is built, rather than one with an empty list.
  EXPECT_TRUE(buildInvokedSkillsCompactMessages("s", {blank}).empty());
}

// The instruction blocks are passed ready-made, apart from the names they belong to. The text puts
// them under the heading with a blank line between, and the withdrawn names follow in a paragraph
// of their own.
TEST(MCPInstructionsReminderTest, DeltaTextAndAnnouncedNames) {
  auto payloads = buildMCPInstructionsDeltaMessages("s", {"## a\nuse a", "## b\nuse b"}, {"a", "b"}, {"gone"});
  ASSERT_EQ(payloads.size(), 1u);
  std::string text = jsonvalue::StringValue(payloads[0].Get("message").AsObject().Get("content"));
  EXPECT_TRUE(text.starts_with("<system-reminder>\n# MCP Server Instructions\n\nThe following MCP servers have"));
  EXPECT_NE(text.find(":\n\n## a\nuse a\n\n## b\nuse b\n\nThe following MCP servers have disconnected"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(":\ngone\n</system-reminder>"));
  // With nothing added and nothing removed there is no message, so an unchanged turn adds nothing
  // to the conversation.
  EXPECT_TRUE(buildMCPInstructionsDeltaMessages("s", {}, {}, {}).empty());

  auto decode = [](std::string_view json) {
    auto m = protocol::DecodeMessage(testing::Obj(json));
    EXPECT_TRUE(m.has_value()) << json;
    return m ? *m : protocol::ReceivedMessage{};
  };
  // The second message is deliberately irregular: its attachment type has spaces around it, and
  // its removal uses the key removedNames with a plain string instead of a list. It must still
  // count, so a and b are announced, a is withdrawn, and b remains.
  std::vector<protocol::ReceivedMessage> messages = {
      decode(R"({"type":"user","is_meta":true,"source_attachment_type":"mcp_instructions_delta",
        "mcp_instructions_added_names":["a","b"],"mcp_instructions_removed_names":[],
        "message":{"role":"user","content":"x"}})"),
      decode(R"({"type":"user","is_meta":true,"source_attachment_type":" mcp_instructions_delta ",
        "removedNames":"a","message":{"role":"user","content":"y"}})"),
  };
  EXPECT_EQ(announcedMCPInstructionNames(messages), (std::set<std::string, std::less<>>{"b"}));
}

// The announced set kept by message answers as the whole fold of the
// conversation after every kind of change: appends, an announcement replaced
// in the middle and put back, a withdrawal replaced, a middle one removed, the
// list replaced or emptied.
TEST(MCPInstructionsReminderTest, KeptChangesAnswerAsTheWholeFold) {
  auto decode = [](std::string_view json) {
    auto m = protocol::DecodeMessage(testing::Obj(json));
    EXPECT_TRUE(m.has_value()) << json;
    return m ? *m : protocol::ReceivedMessage{};
  };
  // The added and removed arguments are pasted in as raw JSON, so callers pass whole arrays such
  // as ["a"] with their quotes, or [] for none.
  auto delta = [&decode](std::string_view uuid, std::string_view added, std::string_view removed) {
    return decode(R"({"type":"user","uuid":")" + std::string(uuid) +
                  R"(","is_meta":true,"source_attachment_type":"mcp_instructions_delta",)"
                  R"("mcp_instructions_added_names":)" + std::string(added) +
                  R"(,"mcp_instructions_removed_names":)" + std::string(removed) +
                  R"(,"message":{"role":"user","content":"x"}})");
  };
  // The text is pasted in without escaping, so it must not contain quotes or backslashes.
  auto user = [&decode](std::string_view uuid, std::string_view text) {
    return decode(R"({"type":"user","uuid":")" + std::string(uuid) + R"(","message":{"role":"user","content":")" +
                  std::string(text) + R"("}})");
  };
  const std::shared_ptr<context::State> state = context::New(context::Config{});
  const auto append = [&](std::initializer_list<protocol::ReceivedMessage> messages) {
    for (const auto& m : messages) state->AppendMutableMessage(m);
  };
  // The message to replace is found by UUID, so the new one has to carry the same UUID as the old.
  // A failed assertion here leaves only this lambda, not the test.
  const auto replace = [&](const protocol::ReceivedMessage& m) {
    ASSERT_TRUE(state->ReplaceMessagesByUUID(std::vector<protocol::ReceivedMessage>{m}).has_value());
  };
  using Names = std::set<std::string, std::less<>>;
  // The steps build on each other over one state, so their order matters and each expected set
  // holds only after the steps before it. For example, putting d1 back announces a again, but d3
  // stands later in the list and still withdraws it, so the answer stays at b.
  struct Step {
    const char* name;
    std::function<void()> change;
    Names want;
  } steps[] = {
      {"first", [&] { append({user("u1", "one"), delta("d1", R"(["a"])", "[]"), user("u2", "two")}); }, {"a"}},
      {"appended", [&] { append({delta("d2", R"(["b"])", "[]")}); }, {"a", "b"}},
      {"unchanged", [] {}, {"a", "b"}},
      {"an announcement replaced in the middle", [&] { replace(user("d1", "three")); }, {"b"}},
      {"a withdrawal appended", [&] { append({delta("d3", "[]", R"(["a"])")}); }, {"b"}},
      {"the announcement put back before it", [&] { replace(delta("d1", R"(["a"])", "[]")); }, {"b"}},
      {"the withdrawal replaced by an announcement", [&] { replace(delta("d3", R"(["a"])", "[]")); }, {"a", "b"}},
      {"a middle one removed",
       [&] { ASSERT_TRUE(state->RemoveMessagesByUUIDs(std::vector<std::string>{"d2"}).has_value()); }, {"a"}},
      {"the list replaced",
       [&] {
         // Withdrawing a name that was not announced before it, as d4 does here, leaves no trace,
         // and d5 then adds b.
         state->ReplaceMutableMessages(std::vector<protocol::ReceivedMessage>{
             delta("d4", "[]", R"(["a"])"), delta("d5", R"(["b"])", "[]"), user("u3", "four")});
       },
       {"b"}},
      {"emptied", [&] { state->ReplaceMutableMessages(std::vector<protocol::ReceivedMessage>{}); }, {}},
      {"appended after", [&] { append({delta("d6", R"(["a","c"])", R"(["c"])")}); }, {"a"}},
  };
  // Declared outside the loop so that it carries its kept result from one step to the next. A new
  // one for each step would start from nothing and never exercise the update after a change.
  MCPInstructionChanges changes;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The whole fold is asserted first, so a wrong expectation ends the test before the kept
    // answer is measured against it. In the last step d6 both adds and removes c, and c is absent:
    // within one message the removals win.
    ASSERT_EQ(announcedMCPInstructionNames(state->MutableMessages()), step.want);
    EXPECT_EQ(announcedMCPInstructionNames(changes, *state), step.want);
  }
}

// The reminders of a real runtime: the per-turn MCP instructions and the
// compaction group of the invoked skills.
struct ReminderRuntimeTest : TurnFixture {
  struct Delta {
    std::string text;
    std::vector<std::string> added, removed;
  };
  // Reads the announcements from the live conversation in order, and checks on the way that each
  // has a UUID and is a meta user message.
  std::vector<Delta> mcpDeltas() {
    std::vector<Delta> out;
    for (const auto& m : runtime->ConversationState()->Snapshot().MutableMessages) {
      if (jsonvalue::StringValue(m.Raw.Get("source_attachment_type")) != "mcp_instructions_delta") continue;
      EXPECT_FALSE(platform::IsBlank(m.UUID));
      EXPECT_TRUE(m.User() != nullptr && m.User()->IsMeta);
      out.push_back({jsonvalue::StringValue(m.Raw.Get("message").Get("content")),
                     query::StringSliceFromAny(m.Raw.Get("mcp_instructions_added_names")),
                     query::StringSliceFromAny(m.Raw.Get("mcp_instructions_removed_names"))});
    }
    return out;
  }
  // Counts the announcements handed to the recorder, separately from those in the conversation.
  // The comparison adds 1 or 0 for each recorded call.
  size_t transcriptDeltas() {
    size_t n = 0;
    for (const auto& call : recorder->CallsOf("RecordReceivedMessage")) {
      n += jsonvalue::StringValue(call.Raw.Get("source_attachment_type")) == "mcp_instructions_delta";
    }
    return n;
  }
};

// An announcement is made once for each change. With docs and web connected, two prompts yield one
// message, and after docs is switched off two more prompts yield one withdrawal that does not
// mention web again.
TEST_F(ReminderRuntimeTest, AServerConnectingBetweenTurnsAndOneDisabled) {
  Prompt();
  EXPECT_TRUE(mcpDeltas().empty());

  auto docs = std::make_shared<testing::DiscoverableLocalServer>();
  docs->Instructions = "  Search the docs first.  ";
  auto web = std::make_shared<testing::DiscoverableLocalServer>();
  web->Instructions = "Fetch politely.";
  auto quiet = std::make_shared<testing::DiscoverableLocalServer>();  // no instructions
  // The servers are listed out of order on purpose: the announcement names docs before web. The
  // quiet server connects too but has no instructions, so it appears neither in the text nor among
  // the added names.
  runtime->mcpServers().ReplaceMCP(testing::Obj(R"({"web":{"type":"sdk"},"docs":{"type":"sdk"},"quiet":{"type":"sdk"}})"),
                      {{"web", web}, {"docs", docs}, {"quiet", quiet}});
  ASSERT_TRUE(runtime->mcpServers().ConnectMCPServers(platform::Context::Background()).has_value());
  Prompt();
  Prompt();
  auto deltas = mcpDeltas();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].text,
            "<system-reminder>\n# MCP Server Instructions\n\nThe following MCP servers have provided instructions for "
            "how to use their tools and resources:\n\n## docs\nSearch the docs first.\n\n## web\nFetch politely.\n"
            "</system-reminder>");
  EXPECT_EQ(deltas[0].added, (std::vector<std::string>{"docs", "web"}));
  EXPECT_TRUE(deltas[0].removed.empty());
  EXPECT_EQ(transcriptDeltas(), 1u);

  runtime->mcpServers().ToggleMCPServer("docs", false);
  Prompt();
  Prompt();
  deltas = mcpDeltas();
  ASSERT_EQ(deltas.size(), 2u);
  // A withdrawal on its own carries no instructions heading, only the notice and the name.
  EXPECT_EQ(deltas[1].text,
            "<system-reminder>\nThe following MCP servers have disconnected and their instructions above no longer "
            "apply:\ndocs\n</system-reminder>");
  EXPECT_TRUE(deltas[1].added.empty());
  EXPECT_EQ(deltas[1].removed, (std::vector<std::string>{"docs"}));
  EXPECT_EQ(transcriptDeltas(), 2u);
}

// The turn after the announcement left the conversation announces again.
TEST_F(ReminderRuntimeTest, AnAnnouncementRemovedIsMadeAgain) {
  auto docs = std::make_shared<testing::DiscoverableLocalServer>();
  docs->Instructions = "Search the docs first.";
  runtime->mcpServers().ReplaceMCP(testing::Obj(R"({"docs":{"type":"sdk"}})"), {{"docs", docs}});
  ASSERT_TRUE(runtime->mcpServers().ConnectMCPServers(platform::Context::Background()).has_value());
  Prompt();
  // The second prompt shows that the announcement is not repeated while it is still in the
  // conversation, so the later one can only come from its removal.
  Prompt();
  ASSERT_EQ(mcpDeltas().size(), 1u);
  std::vector<std::string> uuids;
  for (const auto& m : runtime->ConversationState()->Snapshot().MutableMessages) {
    if (jsonvalue::StringValue(m.Raw.Get("source_attachment_type")) == "mcp_instructions_delta") uuids.push_back(m.UUID);
  }
  // The server stays connected throughout. Only the message goes, and that alone makes docs count
  // as not yet announced.
  ASSERT_TRUE(runtime->ConversationState()->RemoveMessagesByUUIDs(uuids).has_value());
  EXPECT_TRUE(mcpDeltas().empty());
  Prompt();
  auto deltas = mcpDeltas();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].added, (std::vector<std::string>{"docs"}));
}

TEST_F(ReminderRuntimeTest, SixInvokedSkillsKeepTheFiveNewest) {
  platform::FakeClock clock;
  Config config = BaseConfig();
  config.Bootstrap.Clock = &clock;
  Build(std::move(config));
  for (int i = 0; i < 6; ++i) {
    // Moving the clock before each skill gives them distinct times, so newest first has a single
    // answer.
    clock.Advance(platform::Millisecond);
    runtime->Bootstrap()->AddInvokedSkill("s" + std::to_string(i), "/skills/s" + std::to_string(i) + ".md",
                                          std::string(20000, static_cast<char>('a' + i)), "");
  }
  // The hook is taken from the run options and called directly, so the test needs no conversation
  // long enough to trigger compaction.
  loop::RunOptions options = RuntimeTestPeer::RunOptions(*runtime, Query());
  ASSERT_TRUE(options.PreCompactHook);
  auto hooked = options.PreCompactHook(platform::Context::Background(),
                                       loop::PreCompactHookRequest{.SessionID = kTurnSession, .Trigger = "auto"});
  ASSERT_TRUE(hooked.has_value()) << hooked.error().message();
  std::vector<std::string> texts;
  // The hook leaves its messages in the compaction state's attachments, not in the conversation.
  for (const auto& p : runtime->ConversationState()->CompactState()->Snapshot().Attachments) {
    if (jsonvalue::StringValue(p.Get("source_attachment_type")) == "invoked_skills") {
      texts.push_back(jsonvalue::StringValue(p.Get("message").Get("content")));
    }
  }
  ASSERT_EQ(texts.size(), 1u);
  std::string want =
      "<system-reminder>\nThe following skills were invoked in this session. Continue to follow these guidelines:";
  // Counts down from s5 to s1, leaving out s0. The first section follows the introduction after a
  // blank line, and later ones are set apart by a rule. Each skill has its own letter, so s5 is
  // 20000 times f, and a body under the wrong heading would show. The bodies are exactly at the
  // size limit and come through whole.
  for (int i = 5; i >= 1; --i) {
    want += std::string(i == 5 ? "\n\n" : "\n\n---\n\n") + "### Skill: s" + std::to_string(i) + "\nPath: /skills/s" +
            std::to_string(i) + ".md\n\n" + std::string(20000, static_cast<char>('a' + i));
  }
  want += "\n</system-reminder>";
  EXPECT_EQ(texts[0], want);
}

}  // namespace
}  // namespace quarn::runtime
