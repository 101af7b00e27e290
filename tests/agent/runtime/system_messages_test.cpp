/*
 * Checks the messages a runtime builds about itself and the ones built locally, both in their
 * typed fields and in the Raw JSON object. The init, status, state and file messages come from the
 * systemMessages() of a real Runtime, which can supply values such as the session id. The
 * decodeLocal functions need no runtime and take the session id and UUID from the caller. Much of
 * the checking concerns blank input: whether it is trimmed, replaced, kept as an empty string or
 * left out.
 */
#include "agent/runtime/system_messages.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/runtime/runtime.h"
#include "agent/runtime/system_messages_internal.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

// The optional mcp object becomes the serialized MCP configuration, from which the init message
// lists its servers. A failed construction gives null, which callers must assert on.
std::shared_ptr<Runtime> newRuntime(const testing::TempDir& dir, jsonvalue::Object mcp = {}) {
  Config config;
  config.ConfigDir = dir.Join("config").string();
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.Join("project").string();
  config.MCPSerialized = std::move(mcp);
  auto runtime = Runtime::New(std::move(config));
  EXPECT_TRUE(runtime.has_value());
  return runtime ? *runtime : nullptr;
}

// The "<absent>" marker separates a missing key from one that holds an empty string, a difference
// the state and error result checks below depend on.
std::string str(const jsonvalue::Object& o, std::string_view key) {
  const jsonvalue::Value* v = o.Find(key);
  return v ? jsonvalue::StringValue(*v) : std::string("<absent>");
}

// In the 36-character form, index 14 holds the version digit and index 19 the variant. The
// variant's top two bits are 10, which leaves only 8, 9, a or b there.
TEST(RandomRuntimeUUIDTest, EveryUUIDIsVersionFourWithTheVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = randomRuntimeUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated UUID would leave fewer than 200 entries.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SystemInitMessageTest, UUIDsDifferBetasAbsentServersSorted) {
  testing::TempDir dir;
  jsonvalue::Object mcp = jsonvalue::Object::New();
  // The names go in as zeta, alpha and are expected back as alpha, zeta.
  for (const char* name : {"zeta", "alpha"}) {
    jsonvalue::Object server = jsonvalue::Object::New();
    server.Set("type", "stdio");
    server.Set("command", "/bin/true");
    mcp.Set(name, std::move(server));
  }
  auto runtime = newRuntime(dir, mcp);
  ASSERT_TRUE(runtime);
  // The padded "  s1 " must come out as "s1". The second message is for the same session, so its
  // differing UUID shows that one is made per message, not per session.
  auto init1 = runtime->systemMessages().BuildSystemInitMessage("  s1 ", "default");
  auto init2 = runtime->systemMessages().BuildSystemInitMessage("s1", "default");
  ASSERT_TRUE(init1);
  ASSERT_TRUE(init2);
  const protocol::ReceivedMessage& first = *init1;
  const protocol::ReceivedMessage& second = *init2;
  EXPECT_EQ(first.Type, "system");
  EXPECT_EQ(first.Subtype, "init");
  EXPECT_EQ(first.SessionID, "s1");
  EXPECT_TRUE(first.UUID.starts_with(kSystemInitUUIDPrefix));
  EXPECT_TRUE(second.UUID.starts_with(kSystemInitUUIDPrefix));
  EXPECT_NE(first.UUID, second.UUID);
  // The key itself must be missing, not present with an empty list.
  EXPECT_FALSE(first.Raw.Has("betas"));
  const jsonvalue::Value* servers = first.Raw.Find("mcp_servers");
  ASSERT_TRUE(servers && servers->IsList());
  const jsonvalue::List& list = servers->AsList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(str(list[0].AsObject(), "name"), "alpha");
  EXPECT_EQ(str(list[1].AsObject(), "name"), "zeta");
  // Built-in commands are listed without a leading slash.
  const jsonvalue::Value* commands = first.Raw.Find("slash_commands");
  ASSERT_TRUE(commands && commands->IsList());
  for (const jsonvalue::Value& c : commands->AsList()) {
    EXPECT_FALSE(jsonvalue::StringValue(c).starts_with("/"));
  }
}

TEST(SystemStatusMessagesTest, BlankFieldsAndTheRecorderSession) {
  testing::TempDir dir;
  auto runtime = newRuntime(dir);
  ASSERT_TRUE(runtime);
  // Both arguments are blank. The session id falls back to that of the runtime's own session, and
  // the permission mode is left out of Raw instead of being written as an empty string.
  auto status = runtime->systemMessages().NewStatusMessage("  ", "  ");
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->Raw.Has("permission_mode"));
  EXPECT_EQ(str(status->Raw, "status"), "permission_mode_changed");
  EXPECT_EQ(status->SessionID, runtime->Session()->SessionID());
  EXPECT_TRUE(str(status->Raw, "timestamp").ends_with("Z"));
  auto withMode = runtime->systemMessages().NewStatusMessage("s", " plan ");
  ASSERT_TRUE(withMode.has_value());
  EXPECT_EQ(str(withMode->Raw, "permission_mode"), "plan");
  EXPECT_EQ(withMode->SessionID, "s");

  // A blank state is trimmed but its key is kept, unlike the blank permission mode above. Were it
  // dropped, str would give "<absent>".
  auto state = runtime->systemMessages().NewSessionStateChangedMessage("s", "  ");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(str(state->Raw, "state"), "");

  // With nothing to report, both keys still hold empty lists, so readers can iterate without
  // testing for absence.
  auto empty = runtime->systemMessages().NewFilesPersistedMessage("s", {}, {});
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->Raw.Find("files")->IsList());
  EXPECT_EQ(empty->Raw.Find("files")->AsList().size(), 0u);
  EXPECT_EQ(empty->Raw.Find("failed")->AsList().size(), 0u);
  // The second member of each entry becomes file_id for a persisted file and error for a failed
  // one, trimmed in both cases.
  auto some = runtime->systemMessages().NewFilesPersistedMessage("s", {{" a.txt ", " f1 "}}, {{"b", " boom "}});
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(str(some->Raw.Find("files")->AsList()[0].AsObject(), "file_id"), "f1");
  EXPECT_EQ(str(some->Raw.Find("failed")->AsList()[0].AsObject(), "error"), "boom");
}

TEST(LocalMessagesTest, ResultsUserAndSystemBuilders) {
  auto ok = decodeLocalResultMessage("s", "u1", "done");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Subtype, "success");
  EXPECT_EQ(ok->Raw.Find("num_turns")->AsInt64(), 1);
  EXPECT_EQ(str(ok->Raw, "result"), "done");

  // A local error counts zero turns where a success counts one. The trimmed text goes into the
  // errors list, while result stays present but empty.
  auto err = decodeLocalErrorResultMessage("s", "u2", "  failed  ");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Subtype, "error_during_execution");
  EXPECT_EQ(err->Raw.Find("num_turns")->AsInt64(), 0);
  EXPECT_EQ(str(err->Raw, "result"), "");
  EXPECT_EQ(jsonvalue::StringValue(err->Raw.Find("errors")->AsList()[0]), "failed");

  // The two flags differ so that swapping is_meta and is_replay would be caught.
  auto user = decodeLocalUserMessage(" s ", " u3 ", "hello", true, false);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->Type, "user");
  EXPECT_TRUE(user->Raw.Find("is_meta")->AsBool());
  EXPECT_FALSE(user->Raw.Find("is_replay")->AsBool());
  EXPECT_EQ(str(user->Raw.Find("message")->AsObject(), "content"), "hello");

  auto command = decodeLocalSystemCommandMessage("s", "u4", "out");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->Subtype, "local_command_output");
  // No level is passed to this builder, so "info" is its own choice. The informational message
  // below takes its level from the caller.
  EXPECT_EQ(str(command->Raw, "level"), "info");

  auto info = decodeLocalInformationalMessage("s", "u5", "note", "warning");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(str(info->Raw, "level"), "warning");

  auto assistant = decodeLocalAssistantMessage("s", "u6", "answer");
  ASSERT_TRUE(assistant.has_value());
  EXPECT_EQ(assistant->Type, "assistant");
  // The assistant message carries no timestamp key, whereas the status message above has one
  // ending in "Z".
  EXPECT_FALSE(assistant->Raw.Has("timestamp"));
}

}  // namespace
}  // namespace quarn::runtime
