// Agent task files: safe names, the file's content, atomic writes, and the
// executor's store writing, removing and restoring them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "executor_harness.h"
#include "platform/crypto/crypto.h"
#include "protocol/jsonvalue/value.h"
#include "support/temp_dir.h"
#include "tool/executor/agent_persistence.h"

namespace quarn::executor {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file fails the caller's
// comparison instead of throwing.
std::string metaReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorting is needed because directory iteration has no fixed order. The error code overload turns
// a missing directory into an empty list rather than an exception.
std::vector<std::string> metaEntries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Mixes keys that are kept with the run keys "messages" and "active_run_id", which both encoding
// and restoring drop. The two flags start as the opposite of what restoring a live record sets, so
// a restore that left them alone would be noticed.
jsonvalue::Object persistedAgentRecord(std::string_view id, std::string_view status) {
  return jsonvalue::Object{{"id", id},          {"agent_id", id},  {"type", "local_agent"},
                           {"status", status},  {"prompt", "p"},   {"messages", jsonvalue::List{jsonvalue::Value("m")}},
                           {"active_run_id", "run-1"}, {"is_backgrounded", true}, {"notified", false},
                           {"description", "<b>&</b>"}};
}

TEST(AgentPersistenceTest, SafeIDs) {
  const std::string longID(120, 'a');
  // The digest covers the whole id, so long ids that share their first 80 characters still get
  // different names. The length is 80 + 1 + 16 = 97, while an id of exactly 96 characters passes
  // unchanged.
  const auto digest = platform::SHA256Hex(longID).substr(0, 16);
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"agent-0123", "agent-0123"},
      {"  a/b.c d_e  ", "a-b-c-d_e"},
      {"../x", "x"},
      {"/.. ", "agent"},
      {"", "agent"},
      {"ä-b", "b"},  // one dash for the two-byte letter, then trimmed
      {"xäy", "x-y"},
      {"日本", "agent"},
      {longID, std::string(80, 'a') + "-" + digest},
      {std::string(96, 'b'), std::string(96, 'b')},
  };
  // In the second case the outer spaces go, the slash, dot and inner space each become a dash, and
  // the underscore stays. Dashes left at the ends are trimmed, and an id with nothing left falls
  // back to "agent".
  for (const auto& c : cases) {
    EXPECT_EQ(safeAgentTaskID(c.in), c.want) << c.in;
  }
  EXPECT_EQ(safeAgentTaskID(longID).size(), 97u);
}

TEST(AgentPersistenceTest, FileContent) {
  const platform::Time at = platform::Date(2026, 1, 2, 3, 4, 5, 120000000, 0);
  // The record's own ids are empty, so "agent-x" can only come from the first argument, with its
  // spaces trimmed.
  auto encoded = encodePersistentAgentTask(" agent-x ", persistedAgentRecord("", "running"), at);
  // There are two layers: the outer one is empty for a task that is not to be persisted, the inner
  // one carries an encoding error.
  ASSERT_TRUE(encoded.has_value());
  ASSERT_TRUE(encoded->has_value()) << encoded->error().message();
  const std::string& text = **encoded;
  EXPECT_FALSE(text.ends_with("\n"));
  // Pins the two-space indent and the sorted keys: "agent_id" leads although the record lists "id"
  // first.
  EXPECT_TRUE(text.starts_with("{\n  \"task\": {\n    \"agent_id\": \"agent-x\",")) << text;
  // Angle brackets and the ampersand are written as escapes; the decoded description further down
  // shows that the text survives the round trip.
  EXPECT_NE(text.find("\\u003cb\\u003e\\u0026\\u003c/b\\u003e"), std::string::npos) << text;
  EXPECT_EQ(text.find("messages"), std::string::npos) << "run keys are not kept: " << text;
  EXPECT_EQ(text.find("active_run_id"), std::string::npos) << text;
  auto decoded = jsonvalue::DecodeStrict(text);
  ASSERT_TRUE(decoded);
  const jsonvalue::Object file = decoded->AsObject();
  EXPECT_EQ(jsonvalue::IntValue(file.Get("version")), 1);
  // The 120000000 nanoseconds of the input appear as ".12", without trailing zeros.
  EXPECT_EQ(jsonvalue::StringValue(file.Get("updatedAt")), "2026-01-02T03:04:05.12Z");
  const jsonvalue::Object task = file.Get("task").AsObject();
  EXPECT_EQ(jsonvalue::StringValue(task.Get("id")), "agent-x");
  EXPECT_EQ(jsonvalue::StringValue(task.Get("type")), "local_agent");
  EXPECT_EQ(jsonvalue::StringValue(task.Get("description")), "<b>&</b>");
  // The three keys in the table's order.
  EXPECT_LT(text.find("\"task\""), text.find("\"updatedAt\""));
  EXPECT_LT(text.find("\"updatedAt\""), text.find("\"version\""));

  // A shell task and a record without a type give no value at all, which is distinct from an
  // error.
  EXPECT_FALSE(encodePersistentAgentTask("bash-1", jsonvalue::Object{{"type", "local_shell"}}, at).has_value());
  EXPECT_FALSE(encodePersistentAgentTask("x", jsonvalue::Object(), at).has_value());
}

TEST(AgentPersistenceTest, RestoredRecordsAreNormalised) {
  // No run stands behind a restored record, so both live statuses turn into "stopped", and the
  // record is marked as notified.
  for (std::string_view status : {"running", "pending"}) {
    auto restored = normalizeRestoredAgentTask(persistedAgentRecord("a", status));
    ASSERT_TRUE(restored);
    EXPECT_EQ(jsonvalue::StringValue(restored->Get("status")), "stopped");
    EXPECT_TRUE(restored->Get("notified").AsBool());
    EXPECT_FALSE(restored->Get("is_backgrounded").AsBool());
    EXPECT_FALSE(restored->Has("messages"));
    EXPECT_FALSE(restored->Has("active_run_id"));
  }
  auto done = normalizeRestoredAgentTask(persistedAgentRecord("a", "completed"));
  ASSERT_TRUE(done);
  EXPECT_EQ(jsonvalue::StringValue(done->Get("status")), "completed");
  EXPECT_FALSE(done->Get("notified").AsBool()) << "a finished record keeps its keys";
  EXPECT_TRUE(done->Get("is_backgrounded").AsBool());
  // A record of another type is refused, not passed through unchanged.
  EXPECT_FALSE(normalizeRestoredAgentTask(jsonvalue::Object{{"type", "local_shell"}}));
}

TEST(AgentPersistenceTest, AtomicWriteLeavesNoTemporary) {
  const testing::TempDir dir("agent-meta-");
  const std::string path = dir.Join("sub/deeper/agent-a.meta.json").string();
  // Neither "sub" nor "deeper" exists yet, so the first write also has to create the directories,
  // with the mode checked below.
  ASSERT_TRUE(writeAgentTaskMetadata(path, "{}", 0700, 0600));
  // The second write goes over an existing file, and the content read back must be the new one.
  ASSERT_TRUE(writeAgentTaskMetadata(path, "{\"v\":2}", 0700, 0600));
  EXPECT_EQ(metaReadAll(path), "{\"v\":2}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat keeps in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("sub/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(metaEntries(dir.Join("sub/deeper")), std::vector<std::string>{"agent-a.meta.json"});

  // A directory where the file should go: the rename fails, the temporary goes.
  fs::create_directories(dir.Join("sub/deeper/agent-b.meta.json/x"));
  // The error prefix names the step that failed. The listing after it shows that the failed write
  // left nothing beside the two expected entries.
  auto failed = writeAgentTaskMetadata(dir.Join("sub/deeper/agent-b.meta.json").string(), "{}", 0700, 0600);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("replace agent metadata: ")) << failed.error().message();
  EXPECT_EQ(metaEntries(dir.Join("sub/deeper")), (std::vector<std::string>{"agent-a.meta.json", "agent-b.meta.json"}));
  // A file where the directory should go.
  auto noDir = writeAgentTaskMetadata(dir.Join("sub/deeper/agent-a.meta.json/c.json").string(), "{}", 0700, 0600);
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().message().starts_with("create agent metadata directory: ")) << noDir.error().message();
}

// An executor of a session with an id and a configuration directory.
struct PersistingSession {
  testing::TempDir home{"agent-persist-home-"};
  testing::TempDir project{"agent-persist-project-"};
  // A fixed id makes each executor built from config() use the same directory, which is what lets
  // a second one find the first one's files.
  std::string sessionID = "9d1c3a52-7a0e-4c61-9a55-0f2c1d4b6e11";
  Config config() const {
    Config c;
    c.Workspace.ConfigDir = home.Join(".quarn").string();
    c.Workspace.WorkingDirectory = project.str();
    c.Workspace.SessionIDGetter = [id = sessionID] { return id; };
    return c;
  }
  fs::path dir() const {
    // Asks the code under test for the directory, so the tests do not repeat its layout.
    AgentTaskFiles files(config().Workspace, {});
    return files.agentTaskMetadataDir();
  }
};

TEST(AgentPersistenceTest, StoreWritesRemovesAndRestores) {
  PersistingSession s;
  ASSERT_TRUE(s.dir().string().ends_with("/" + s.sessionID + "/subagents")) << s.dir();
  {
    // The inner scope destroys this executor before the second is built, so the second can learn
    // of the tasks only from disk.
    Harness h(s.config());
    h.rt->tasks().put("agent-1", persistedAgentRecord("agent-1", "running"));
    h.rt->tasks().put("agent-2", persistedAgentRecord("agent-2", "completed"));
    h.rt->tasks().put("bash-1", jsonvalue::Object{{"id", "bash-1"}, {"type", "local_shell"}, {"status", "running"}});
    h.rt->tasks().put("agent-gone", persistedAgentRecord("agent-gone", "completed"));
    h.rt->tasks().remove("agent-gone");
    // The name is "agent-", the safe id and ".meta.json", hence the doubled prefix. The shell task
    // got no file, and the removed agent's file is gone again.
    EXPECT_EQ(metaEntries(s.dir()), (std::vector<std::string>{"agent-agent-1.meta.json", "agent-agent-2.meta.json"}));
    struct stat st {};
    ASSERT_EQ(::stat((s.dir() / "agent-agent-1.meta.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A newer version and a broken file beside them.
  std::ofstream(s.dir() / "agent-v2.meta.json") << R"({"task":{"id":"v2","type":"local_agent"},"version":2})";
  // Both streams are temporaries, closed at the end of their statements, so the content is on disk
  // before the next executor looks.
  std::ofstream(s.dir() / "agent-broken.meta.json") << "{not json";
  Harness h(s.config());
  // This executor was never given the task; finding it proves the restore.
  auto running = h.rt->tasks().snapshot("agent-1");
  ASSERT_TRUE(running);
  EXPECT_EQ(jsonvalue::StringValue(running->Get("status")), "stopped");
  EXPECT_TRUE(running->Get("notified").AsBool());
  EXPECT_FALSE(running->Has("messages"));
  auto completed = h.rt->tasks().snapshot("agent-2");
  ASSERT_TRUE(completed);
  EXPECT_EQ(jsonvalue::StringValue(completed->Get("status")), "completed");
  EXPECT_FALSE(h.rt->tasks().snapshot("v2"));
  // The shell task lived only in the first executor's memory.
  EXPECT_FALSE(h.rt->tasks().snapshot("bash-1"));
  size_t restoreErrors = 0;
  for (const auto& e : h.diagnostics.Take()) {
    // Diagnostics of other components are passed over, so they cannot disturb the count.
    if (e.Component == kAgentPersistenceComponent) {
      EXPECT_EQ(e.Event, "restore_error");
      ++restoreErrors;
    }
  }
  EXPECT_EQ(restoreErrors, 1u) << "the broken file only; the newer version is skipped silently";
}

TEST(AgentPersistenceTest, OffWithoutSessionOrConfigDirectory) {
  PersistingSession s;
  // The variants are no session getter, a blank session id and a blank configuration directory.
  // Blank text counts as missing.
  for (int variant = 0; variant < 3; ++variant) {
    Config c = s.config();
    if (variant == 0) c.Workspace.SessionIDGetter = nullptr;
    if (variant == 1) c.Workspace.SessionIDGetter = [] { return std::string("  "); };
    if (variant == 2) c.Workspace.ConfigDir = " ";
    Harness h(c);
    h.rt->tasks().put("agent-1", persistedAgentRecord("agent-1", "running"));
  }
  // Variants 0 and 1 keep a usable configuration directory, so a stray write of theirs would show
  // up here.
  EXPECT_FALSE(fs::exists(s.home.Join(".quarn/projects"))) << "nothing is written";
}

}  // namespace
}  // namespace quarn::executor
