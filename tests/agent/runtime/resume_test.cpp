#include "agent/runtime/resume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "agent/runtime/runtime.h"
#include "platform/file/file.h"
#include "support/json.h"
#include "support/session/scripted_store.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

using testing::Obj;

// The store is shared with the runtime, so a test can still ask it which sessions were loaded once
// the runtime has been built.
struct Resumed {
  std::shared_ptr<testing::ScriptedStore> store = std::make_shared<testing::ScriptedStore>();
  std::shared_ptr<Runtime> runtime;

  // A runtime resuming "sess-1" from |log|.
  Resumed(const testing::TempDir& dir, session::Log log, std::string resumeAt = "",
          std::function<void(Config&)> tweak = {}) {
    // Must come before Runtime::New, which loads the log while it builds the runtime.
    store->Script("sess-1", std::move(log));
    Config config;
    config.ConfigDir = dir.Join("config").string();
    config.Project.ConfigDir = config.ConfigDir;
    config.Project.CWD = dir.Join("project").string();
    config.Tools.Workspace.WorkingDirectory = dir.str();
    config.Session.Resume = "sess-1";
    config.Session.ResumeAt = std::move(resumeAt);
    // Runs after the defaults are set, so a test can override them, and before the build, so its
    // changes take effect.
    if (tweak) tweak(config);
    Collaborators c;
    // The runtime gets this store whatever argument it passes to the factory.
    c.NewStore = [s = store](std::string_view) { return s; };
    auto built = Runtime::New(std::move(config), std::move(c));
    // An ASSERT macro cannot be used in a constructor, so a failed build is recorded here and
    // leaves |runtime| null. The tests therefore assert the pointer before they use it.
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
    if (built) runtime = *built;
  }
  ~Resumed() {
    if (runtime) runtime->Close();
  }
  // Needs a runtime that was built; there is no null check.
  std::vector<protocol::ReceivedMessage> seeded() const {
    return runtime->ConversationState()->Snapshot().MutableMessages;
  }
};

// Entries in transcript form, with sessionId in camel case. Both m2 and m4 are assistant replies,
// so a conversation that ends at either needs no closing message, and the expected ids list just
// the stored ones.
std::vector<jsonvalue::Object> conversation() {
  return {Obj(R"({"type":"user","uuid":"m1","sessionId":"sess-1","message":{"role":"user","content":"hi"}})"),
          Obj(R"({"type":"assistant","uuid":"m2","sessionId":"sess-1","message":{"id":"a1","role":"assistant","content":[{"type":"text","text":"hello"}]}})"),
          Obj(R"({"type":"user","uuid":"m3","sessionId":"sess-1","message":{"role":"user","content":"more"}})"),
          Obj(R"({"type":"assistant","uuid":"m4","sessionId":"sess-1","message":{"id":"a2","role":"assistant","content":[{"type":"text","text":"sure"}]}})")};
}

TEST(ResumeRestoreTest, ModeIsRestoredOnlyFromTheExactText) {
  testing::TempDir dir;
  // Spaces around the word are ignored, but its case must match.
  for (const auto& [mode, want] : std::vector<std::pair<std::string, bool>>{
           {"coordinator", true}, {" coordinator ", true}, {"Coordinator", false}, {"", false}}) {
    SCOPED_TRACE(mode);
    Resumed r(dir, session::Log{.Mode = mode});
    ASSERT_TRUE(r.runtime);
    EXPECT_EQ(r.runtime->Bootstrap()->Snapshot().CoordinatorMode, want);
    // With |want| false, the tool catalog's flag must be false as well; with |want| true, this
    // line leaves the flag open.
    EXPECT_EQ(r.runtime->Tools()->catalog().effectivePermissionContext({}).CoordinatorMode || want, want);
  }
  // "normal" turns off what the configuration asked for.
  Resumed r(dir, session::Log{.Mode = "normal"}, "", [](Config& c) { c.Bootstrap.CoordinatorMode = true; });
  ASSERT_TRUE(r.runtime);
  EXPECT_FALSE(r.runtime->Bootstrap()->Snapshot().CoordinatorMode);
}

TEST(ResumeRestoreTest, ResumePointCutsTheSeededConversation) {
  testing::TempDir dir;
  struct Case {
    std::string resumeAt;
    std::vector<std::string> uuids;
  };
  // The cut includes the named message: " m2 " is trimmed and keeps m1 and m2. A blank resume
  // point keeps the whole list. An id that is not in the log seeds nothing and does not fall back
  // to the full conversation.
  for (const auto& c : std::vector<Case>{{"", {"m1", "m2", "m3", "m4"}},
                                         {"m4", {"m1", "m2", "m3", "m4"}},
                                         {" m2 ", {"m1", "m2"}},
                                         {"unknown", {}}}) {
    SCOPED_TRACE(c.resumeAt);
    session::Log log{.ContentReplacements = jsonvalue::List{Obj(R"({"kind":"r"})")}, .Messages = conversation()};
    Resumed r(dir, std::move(log), c.resumeAt);
    ASSERT_TRUE(r.runtime);
    std::vector<std::string> got;
    for (const auto& m : r.seeded()) got.push_back(m.UUID);
    EXPECT_EQ(got, c.uuids);
    // The log spells the key sessionId, so the id has to survive the step from transcript entry to
    // message.
    for (const auto& m : r.seeded()) EXPECT_EQ(m.SessionID, "sess-1");
    EXPECT_FALSE(r.store->Loads().empty());
    EXPECT_EQ(r.store->Loads().front().first, "sess-1");
  }
}

TEST(ResumeRestoreTest, PlanSlugAgentAndSkillsReachTheBootstrapState) {
  testing::TempDir dir;
  // The skills come in two shapes: a list inside the attachment, and a content list next to it.
  // Names, contents and paths are trimmed. The entry without content and the bare string are
  // skipped and do not spoil the rest of the list.
  session::Log log{.AgentSetting = " reviewer ",
                   .Messages = {Obj(R"({"type":"attachment","attachment":{"type":"invoked_skills","skills":[
                       {"name":" lint ","content":" run it ","path":" /s/lint ","agent_id":" "},
                       {"name":"nocontent","path":"/x"}, "not an object"]}})"),
                                Obj(R"({"type":"attachment","attachment":{"type":"invoked_skills"},
                       "content":[{"name":"fmt","content":"format"}]})")},
                   .PlanSlug = "a/b"};
  Resumed r(dir, std::move(log), "", [](Config& c) {
    // The agent needs a definition here; without one the name from the log would be ignored.
    c.Tools.Agent.Definitions["reviewer"] = agent::Definition{};
  });
  ASSERT_TRUE(r.runtime);
  bootstrap::Snapshot s = r.runtime->Bootstrap()->Snapshot();
  // The state keeps the slug as given, slash included, but no plans directory may appear on disk.
  EXPECT_EQ(r.runtime->Bootstrap()->PlanSlug("sess-1").value_or(""), "a/b");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("config/plans")));
  EXPECT_EQ(s.MainThreadAgentType, "reviewer");
  // Collected into a map by name, so the order of the skills does not matter.
  std::map<std::string, std::pair<std::string, std::string>> skills;
  for (const auto& skill : s.InvokedSkills) skills[skill.SkillName] = {skill.Content, skill.SkillPath};
  EXPECT_EQ(skills, (std::map<std::string, std::pair<std::string, std::string>>{
                        {"fmt", {"format", ""}}, {"lint", {"run it", "/s/lint"}}}));
}

TEST(ResumeRestoreTest, AgentIsRestoredOnlyWhenItExistsAndNoneIsConfigured) {
  testing::TempDir dir;
  // No definition exists for "gone", so the agent type stays empty.
  Resumed missing(dir, session::Log{.AgentSetting = "gone"});
  ASSERT_TRUE(missing.runtime);
  EXPECT_EQ(missing.runtime->Bootstrap()->Snapshot().MainThreadAgentType, "");
  // Here the logged agent does exist, and the configured planner still wins.
  Resumed configured(dir, session::Log{.AgentSetting = "reviewer"}, "", [](Config& c) {
    c.Tools.Agent.Definitions["reviewer"] = agent::Definition{};
    c.Bootstrap.MainThreadAgentType = "planner";
  });
  ASSERT_TRUE(configured.runtime);
  EXPECT_EQ(configured.runtime->Bootstrap()->Snapshot().MainThreadAgentType, "planner");
}

TEST(ResumeRestoreTest, FailingOrEmptyStoreRestoresNothing) {
  auto store = std::make_shared<testing::ScriptedStore>();
  // The log asks for coordinator mode and the store is then made to fail, so a true flag
  // afterwards would mean that the log was used despite the error.
  store->Script("sess-1", session::Log{.Messages = conversation(), .Mode = "coordinator"});
  store->FailWith("session: broken");
  bootstrap::Options options;
  auto state = bootstrap::New(options);
  session::Config sc{.Resume = "sess-1"};
  auto recorder = session::NewRecorder(sc);
  RestoreResumeLogState(*state, *recorder, {}, [store](std::string_view) { return store; });
  EXPECT_FALSE(state->Snapshot().CoordinatorMode);
  // A new session (no resume id, no configured id) loads nothing at all.
  auto fresh = session::NewRecorder({});
  auto quiet = std::make_shared<testing::ScriptedStore>();
  RestoreResumeLogState(*state, *fresh, {}, [quiet](std::string_view) { return quiet; });
  EXPECT_TRUE(quiet->Loads().empty());
  // A null argument is accepted and gives an empty id.
  EXPECT_EQ(resumableSessionID(nullptr), "");
}

TEST(ResumeRestoreTest, PlanFileIsWrittenOnlyWhereNothingIs) {
  testing::TempDir dir;
  std::string configDir = dir.Join("config").string();
  session::Log log;
  // Offers the same text on each call, so only the slug and an existing file decide whether
  // anything is written.
  PlanRecovery recover = [](const std::vector<jsonvalue::Object>&) { return std::optional<std::string>("# new plan"); };
  // These slugs hold a separator of either kind, name a directory, or are blank, so none is a
  // usable file name. They must be turned away before the plans directory is created.
  for (std::string_view slug : {"a/b", "a\\b", ".", "..", "  "}) {
    restorePlanFileFromLog(configDir, slug, &log, recover);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Join("config/plans")));

  // The slug is trimmed, so the file is fresh.md.
  restorePlanFileFromLog(configDir, " fresh ", &log, recover);
  auto written = platform::ReadFile(dir.Join("config/plans/fresh.md").string());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, "# new plan");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("config/plans/fresh.md").c_str(), &st), 0);
  // st_mode also holds the file type, which the mask removes before the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Comes after the fresh plan, whose write created the plans directory. The existing text "old"
  // must survive although the recovery offers a new plan.
  ASSERT_TRUE(platform::WriteFileAtomic(dir.Join("config/plans/kept.md").string(), "old", 0600));
  restorePlanFileFromLog(configDir, "kept", &log, recover);
  EXPECT_EQ(platform::ReadFile(dir.Join("config/plans/kept.md").string()).value_or(""), "old");
}

TEST(ResumeRestoreTest, TranscriptKeysAreRenamedWithTheCamelCaseValueWinning) {
  // Both spellings of the meta flag are present with opposite values, and the camel-case true
  // wins. The number 1 is carried over as it is and not turned into a boolean. Renaming stops at
  // the top level, so isMeta inside the message keeps its name.
  jsonvalue::Object entry = Obj(R"({"isMeta":true,"is_meta":false,"sessionId":"s","isSynthetic":1,
    "message":{"isMeta":"nested stays"}})");
  jsonvalue::Object out = normalizeTranscriptPayloadForRuntime(entry);
  EXPECT_EQ(testing::Json(out),
            R"({"is_meta":true,"is_synthetic":1,"message":{"isMeta":"nested stays"},"session_id":"s"})");
  EXPECT_TRUE(entry.Has("isMeta"));  // the input is not changed
}

// A message that fails to decode is reported and left out, so the list can be shorter than the
// input.
std::vector<protocol::ReceivedMessage> decodeAll(std::initializer_list<std::string_view> jsons) {
  std::vector<protocol::ReceivedMessage> out;
  for (auto json : jsons) {
    auto m = protocol::DecodeMessage(Obj(json));
    EXPECT_TRUE(m.has_value()) << json;
    if (m) out.push_back(*m);
  }
  return out;
}

TEST(ResumeRestoreTest, TodosComeFromTheNewestUsableTodoWrite) {
  auto tools = executor::NewRuntime(executor::Config{});
  // The newest message is tried first, but its blocks are read from front to back. The lower-case
  // name does not match, "bad" is refused by the normaliser, and "first good" is taken. "second
  // good" and the older message are not used.
  std::vector<protocol::ReceivedMessage> messages = decodeAll({
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"1","name":"TodoWrite","input":{"todos":[{"content":"old"}]}}]}})",
      R"({"type":"assistant","message":{"role":"assistant","content":[
        {"type":"tool_use","id":"2","name":"todowrite","input":{"todos":[{"content":"wrong name"}]}},
        {"type":"tool_use","id":"3","name":"TodoWrite","input":{"todos":[{"content":"bad"}]}},
        {"type":"tool_use","id":"4","name":"TodoWrite","input":{"todos":[{"content":"first good"}]}},
        {"type":"tool_use","id":"5","name":"TodoWrite","input":{"todos":[{"content":"second good"}]}}]}})",
  });
  // Returning nullopt refuses one list, and the search then goes on to the next block.
  TodoNormalizer normalize = [](const jsonvalue::List& todos) -> std::optional<jsonvalue::List> {
    if (jsonvalue::StringValue(jsonvalue::MapValue(todos.At(0)).Get("content")) == "bad") return std::nullopt;
    return todos;
  };
  RestoreTodosFromMessages(tools.get(), messages, normalize);
  EXPECT_EQ(testing::Json(jsonvalue::Value(tools->TodosSnapshot())), R"([{"content":"first good"}])");
  // Without a normaliser that accepts them, nothing is restored.
  auto untouched = executor::NewRuntime(executor::Config{});
  RestoreTodosFromMessages(untouched.get(), messages);
  EXPECT_TRUE(untouched->TodosSnapshot().empty());
}

}  // namespace
}  // namespace quarn::runtime

namespace quarn::runtime {
namespace {

constexpr std::string_view kT1 = "2026-01-02T03:04:05.678Z";
// The value of kT1 in Unix milliseconds: 1767225600 seconds up to the start of 2026, 86400 for one
// day and 11045 for 03:04:05 make 1767323045, followed by the 678 milliseconds.
constexpr int64_t kT1Ms = 1767323045678;
// Later than kT1 by less than a second, and written without a fraction.
constexpr std::string_view kT2 = "2026-01-02T03:04:06Z";

// |input| is pasted as raw JSON, so it has to be a complete object.
std::string useMessage(std::string_view id, std::string_view name, std::string_view input) {
  return fmt::format(
      R"({{"type":"assistant","message":{{"role":"assistant","content":[{{"type":"tool_use","id":"{}","name":"{}","input":{}}}]}}}})",
      id, name, input);
}

// |resultFields| continues the tool_result block, so it is either empty or begins with a comma. An
// empty timestamp gives a result without a usable time.
std::string resultMessage(std::string_view id, std::string_view timestamp, std::string_view resultFields) {
  return fmt::format(
      R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"{}"{}}}]}}}})",
      timestamp, id, resultFields);
}

// The tool runtime works in the fixture's own directory, so a relative path in a tool input can be
// looked up by its absolute path there. |dir| is declared before |tools| and is therefore
// destroyed after it.
struct ReadStateFixture {
  testing::TempDir dir;
  std::shared_ptr<executor::Runtime> tools;
  ReadStateFixture() {
    executor::Config config;
    config.Workspace.WorkingDirectory = dir.str();
    tools = executor::NewRuntime(config);
  }
  std::string path(std::string_view name) const { return dir.Join(name).string(); }
  // With an empty |root|, relative paths are resolved against the workspace directory.
  void restore(const std::vector<std::string>& jsons, std::string_view root = {}) {
    std::vector<protocol::ReceivedMessage> messages;
    for (const auto& json : jsons) {
      auto m = protocol::DecodeMessage(Obj(json));
      EXPECT_TRUE(m.has_value()) << json;
      if (m) messages.push_back(*m);
    }
    RestoreToolReadStateFromMessages(tools.get(), messages, root);
  }
  std::optional<tool::ReadState> state(std::string_view name) const { return tools->readFiles().readFileState(path(name)); }
};

TEST(ReadStateRestoreTest, ReadResultsGiveTheTextTheConversationSaw) {
  struct Case {
    std::string name;
    std::string input;
    std::string result;
    std::optional<std::string> want;
  };
  const std::string file = "{\"file_path\":\"a.txt\"}";
  // Line numbers, with an arrow or a tab, and the closing reminder are stripped from plain
  // content. Structured file content is taken untouched, so its "1→" stays. An offset or limit key
  // marks a partial read, even when the offset is null, and a part must not be recorded as the
  // whole file. Errors and content given as blocks restore nothing.
  std::vector<Case> cases = {
      {"numbered lines and a reminder", file,
       R"(,"content":"     1→alpha\n     2\tbeta\n<system-reminder>\nwatch\n</system-reminder>")", "alpha\nbeta"},
      {"structured content verbatim", file,
       R"(,"content":"1→x","structured_output":{"file":{"content":"  1→raw  "}})", "  1→raw  "},
      {"offset null is a partial read", R"({"file_path":"a.txt","offset":null})", R"(,"content":"x")", std::nullopt},
      {"limit is a partial read", R"({"file_path":"a.txt","limit":5})", R"(,"content":"x")", std::nullopt},
      {"error result", file, R"(,"content":"x","is_error":true)", std::nullopt},
      {"content blocks carry no text", file, R"(,"content":[{"type":"text","text":"x"}])", std::nullopt},
      {"path key", R"({"path":" a.txt "})", R"(,"content":"via path")", "via path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, as a record left by one row could hide a missing one in the
    // next.
    ReadStateFixture f;
    f.restore({useMessage("r1", "Read", c.input), resultMessage("r1", kT1, c.result)});
    auto got = f.state("a.txt");
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Content, *c.want);
    EXPECT_EQ(got->TimestampMs, kT1Ms);
  }
}

TEST(ReadStateRestoreTest, UnchangedResultKeepsTheEarlierRead) {
  ReadStateFixture f;
  // The second result has no file text, just a notice that nothing changed. Recording it would put
  // the notice in place of the content, so both text and time stay those of the first read. The
  // names FileRead and read both count as reads.
  f.restore({useMessage("r1", "FileRead", R"({"file_path":"a.txt"})"), resultMessage("r1", kT1, R"(,"content":"first")"),
             useMessage("r2", "read", R"({"file_path":"a.txt"})"),
             resultMessage("r2", kT2, R"(,"content":"  File unchanged since last read. Refer to it.")")});
  auto got = f.state("a.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Content, "first");
  EXPECT_EQ(got->TimestampMs, kT1Ms);
}

TEST(ReadStateRestoreTest, WritesAndEditsAndTheLastOneWins) {
  ReadStateFixture f;
  std::filesystem::create_directories(f.dir.Join("root"));
  // Must be on disk before the restore, which reads the text of an edit from the file itself.
  ASSERT_TRUE(platform::WriteFileAtomic(f.path("root/b.txt"), "\xEF\xBB\xBFone\r\ntwo\r\n", 0600));
  // A write takes its text from the input, unless the result has structured content, which then
  // wins as for s.txt. The results for late.txt and root/b.txt both lack a time: the write is
  // dropped, but the edit is still recorded.
  f.restore({useMessage("w1", "Write", R"({"file_path":"w.txt","content":"typed"})"), resultMessage("w1", kT1, ""),
             useMessage("w2", "filewrite", R"({"file_path":"s.txt","content":"typed"})"),
             resultMessage("w2", kT1, R"(,"structured_output":{"content":"from result"})"),
             useMessage("w3", "Write", R"({"file_path":"late.txt","content":"x"})"), resultMessage("w3", "", ""),
             useMessage("e1", "Edit", R"({"file_path":"root/b.txt"})"), resultMessage("e1", "", "")},
            f.dir.str());
  ASSERT_TRUE(f.state("w.txt").has_value());
  EXPECT_EQ(f.state("w.txt")->Content, "typed");
  ASSERT_TRUE(f.state("s.txt").has_value());
  EXPECT_EQ(f.state("s.txt")->Content, "from result");
  EXPECT_FALSE(f.state("late.txt").has_value());  // no time, no record

  // The relative edit path is read under the project root (not the test's
  // own working directory), without BOM and CRLF.
  ASSERT_TRUE(f.state("root/b.txt").has_value());
  EXPECT_EQ(f.state("root/b.txt")->Content, "one\ntwo\n");
  // Positive although the result has no timestamp, so the time of an edit does not depend on the
  // message.
  EXPECT_GT(f.state("root/b.txt")->TimestampMs, 0);

  // Read, then write, then edit of one file ends with the edit's text.
  ReadStateFixture g;
  // The text on disk differs from both the read and the written text, so the content shows which
  // of the three steps was recorded last.
  ASSERT_TRUE(platform::WriteFileAtomic(g.path("c.txt"), "on disk", 0600));
  g.restore({useMessage("1", "Read", fmt::format(R"({{"file_path":"{}"}})", g.path("c.txt"))),
             resultMessage("1", kT1, R"(,"content":"read")"),
             useMessage("2", "Write", fmt::format(R"({{"file_path":"{}","content":"written"}})", g.path("c.txt"))),
             resultMessage("2", kT2, ""),
             useMessage("3", "FileEdit", fmt::format(R"({{"file":"{}"}})", g.path("c.txt"))), resultMessage("3", kT1, "")});
  ASSERT_TRUE(g.state("c.txt").has_value());
  EXPECT_EQ(g.state("c.txt")->Content, "on disk");
  // The edit's result is stamped kT1 like the read, so a different value shows that the message
  // time was not used.
  EXPECT_NE(g.state("c.txt")->TimestampMs, kT1Ms);

  // Other tools restore nothing.
  ReadStateFixture h;
  h.restore({useMessage("n", "NotebookEdit", R"({"file_path":"n.txt"})"), resultMessage("n", kT1, "")});
  EXPECT_TRUE(h.tools->readFiles().ReadFilePaths().empty());
}

TEST(ReadStateRestoreTest, TimestampsParseToMilliseconds) {
  EXPECT_EQ(restoredMessageTimestampMs(kT1), kT1Ms);
  // The fraction is cut and not rounded: .678999999 gives 678 milliseconds.
  EXPECT_EQ(restoredMessageTimestampMs(" 2026-01-02T03:04:05.678999999Z "), kT1Ms);
  // 04:04 at an offset of one hour is 03:04 in UTC, the same instant as kT1.
  EXPECT_EQ(restoredMessageTimestampMs("2026-01-02T04:04:05.678+01:00"), kT1Ms);
  // Zero stands for no usable time, whether the text is blank or cannot be parsed.
  EXPECT_EQ(restoredMessageTimestampMs(""), 0);
  EXPECT_EQ(restoredMessageTimestampMs("yesterday"), 0);
}

}  // namespace
}  // namespace quarn::runtime

namespace quarn::runtime {
namespace {

TEST(ResumeRestoreTest, ASkippedTranscriptLineIsReported) {
  testing::TempDir dir;
  // Captured by reference in the sink, so it is declared before |resumed| and outlives it; closing
  // the runtime in the destructor could otherwise report into a dead vector.
  std::vector<observability::DiagnosticEvent> events;
  session::Log log;
  log.SessionID = "sess-1";
  log.FullPath = "/t/sess-1.jsonl";
  log.SkippedLines = {4};
  log.Messages = conversation();
  // The sink is installed through the tweak because the skipped line is reported while the runtime
  // is being built; set any later, it would miss the event.
  Resumed resumed(dir, std::move(log), "", [&events](Config& c) {
    c.Diagnostics = [&events](observability::DiagnosticEvent e) { events.push_back(std::move(e)); };
  });
  ASSERT_TRUE(resumed.runtime);
  const observability::DiagnosticEvent* skipped = nullptr;
  // Building the runtime may report other events too, so the one wanted is found by name and not
  // by position.
  for (const auto& e : events) {
    if (e.Event == "transcript_line_skipped") skipped = &e;
  }
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->Component, "session");
  EXPECT_EQ(jsonvalue::Stringify(skipped->Attributes), R"({"line":4,"path":"/t/sess-1.jsonl"})");
}

}  // namespace
}  // namespace quarn::runtime
