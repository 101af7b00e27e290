/*
 * Checks how system messages are decoded: the subtype string selects one payload type, held in a
 * variant, and an unknown subtype leaves it empty. Most tests build a message through Sys or
 * Payload from a subtype and a fragment of JSON keys, then look at the typed fields. Many fields
 * accept a snake_case and a camelCase key, and the rule for falling back from one to the other
 * differs between fields, so the tables here spell it out. Bad values lead to defaults or dropped
 * entries, not to errors.
 */
#include "quarn/protocol/system_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "quarn/protocol/message.h"

namespace quarn::protocol {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using testing::Json;
using testing::Obj;

// The keys argument is a piece of JSON without braces, such as "a":1, and the subtype is pasted in
// unescaped, so neither may break the surrounding text.
SystemMessage Sys(const std::string& subtype, const std::string& keys = "") {
  std::string json =
      R"({"type":"system","subtype":")" + subtype + "\"" + (keys.empty() ? "" : ",") + keys + "}";
  return DecodeSystemMessage(Obj(json));
}

// A copy of the payload of type T, which the message must have.
template <class T>
T Payload(const std::string& subtype, const std::string& keys = "") {
  const SystemMessage s = Sys(subtype, keys);
  const T* p = s.Get<T>();
  EXPECT_NE(p, nullptr) << subtype;
  // The pointer leads into the local s, so the payload is copied out before s goes away. ASSERT_NE
  // cannot be used in a function that returns a value; a missing payload therefore records a
  // failure and hands back a default T, which keeps the caller from reading through null.
  return p ? *p : T{};
}

TEST(DecodeSystemMessage, SubtypeSelectsOnePayload) {
  struct Case {
    const char* subtype;
    size_t index;  // variant alternative; 0 is none
  };
  // The indexes depend on the order of the alternatives in the variant, so inserting or moving one
  // means renumbering the rows. api_retry and api_error share a payload type. Subtypes are
  // compared exactly: "Init" and " init" select nothing, yet Subtype keeps the text as received.
  const Case cases[] = {
      {"init", 1},
      {"status", 2},
      {"informational", 3},
      {"post_turn_summary", 4},
      {"api_retry", 5},
      {"api_error", 5},
      {"local_command_output", 6},
      {"hook_started", 7},
      {"hook_progress", 8},
      {"hook_response", 9},
      {"hook_response_ack", 10},
      {"task_started", 11},
      {"task_progress", 12},
      {"task_notification", 13},
      {"task_updated", 14},
      {"compact_boundary", 15},
      {"microcompact_boundary", 16},
      {"snip_boundary", 17},
      {"context_collapse", 18},
      {"files_persisted", 19},
      {"memory_saved", 20},
      {"session_state_changed", 21},
      {"elicitation_complete", 22},
      {"Init", 0},
      {" init", 0},
      {"local_command", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subtype);
    const SystemMessage s = Sys(c.subtype);
    EXPECT_EQ(s.Subtype, c.subtype);
    EXPECT_EQ(s.Payload.index(), c.index);
    EXPECT_EQ(s.HasPayload(), c.index != 0);
    // The raw data stays available for unknown subtypes too.
    EXPECT_EQ(s.Data.Get("type"), Value("system"));
  }
}

TEST(DecodeSystemMessage, Init) {
  const Object in =
      Obj(R"({"type":"system","subtype":"init","permissionMode":"plan",)"
          R"("apiKeySource":"env","zudoza_zuzo_version":"1.2.3","cwd":"/w",)"
          R"("tools":["Bash","",7],"mcp_servers":["x",{},{"name":"m","status":"ok"}],)"
          R"("plugins":[{"name":"p","path":"/p","source":"s"},null],)"
          R"("slash_commands":["/a"],"skills":["s1"],"agents":["g"],"betas":["b"],)"
          R"("model":"mx","output_style":"o","fast_mode_state":"off"})");
  const SystemMessage s = DecodeSystemMessage(in);
  const auto* i = s.Init();
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->PermissionMode, "plan");
  EXPECT_EQ(i->APIKeySource, "env");
  // One key feeds both version fields when runtime_version is missing.
  EXPECT_EQ(i->RuntimeVersion, "1.2.3");
  EXPECT_EQ(i->RodavaZoreVersion, "1.2.3");
  EXPECT_EQ(i->CWD, "/w");
  // As in other string lists of these messages, "" is dropped and the number 7 becomes "7".
  EXPECT_EQ(i->Tools, (std::vector<std::string>{"Bash", "7"}));
  // "x" and {} are left out, so only the server with a name remains. The null plugin below is
  // dropped in the same way.
  ASSERT_EQ(i->MCPServers.size(), 1u);
  EXPECT_EQ(i->MCPServers[0].Name, "m");
  EXPECT_EQ(i->MCPServers[0].Status, "ok");
  ASSERT_EQ(i->Plugins.size(), 1u);
  EXPECT_EQ(i->Plugins[0].Path, "/p");
  EXPECT_EQ(i->SlashCommands, std::vector<std::string>{"/a"});
  EXPECT_EQ(i->FastModeState, "off");
  // Both the payload's extra data and the message's Data share the one input object.
  EXPECT_TRUE(i->Additional.SharesWith(in));
  EXPECT_TRUE(s.Data.SharesWith(in));

  struct Alt {
    const char* keys;
    std::string permissionMode, runtimeVersion;
  };
  // For these strings an empty value counts as missing, so "" falls through to the other key, and
  // a non-empty snake_case value wins. The number 5 is read as the text "5".
  const Alt alts[] = {
      {R"("permission_mode":"default","permissionMode":"plan")", "default", ""},
      {R"("permission_mode":"","permissionMode":"plan")", "plan", ""},
      {R"("permission_mode":5)", "5", ""},
      {R"("runtime_version":"2","zudoza_zuzo_version":"1")", "", "2"},
      {R"("runtime_version":"","zudoza_zuzo_version":"1")", "", "1"},
  };
  for (const auto& a : alts) {
    SCOPED_TRACE(a.keys);
    const SystemMessage alt = Sys("init", a.keys);
    EXPECT_EQ(alt.Init()->PermissionMode, a.permissionMode);
    EXPECT_EQ(alt.Init()->RuntimeVersion, a.runtimeVersion);
  }
  EXPECT_TRUE(Payload<InitSystemMessage>("init", R"("mcp_servers":["a",{}])").MCPServers.empty());
  EXPECT_EQ(
      Payload<StatusSystemMessage>("status", R"("status":"compacting","permissionMode":"plan")")
          .PermissionMode,
      "plan");
}

TEST(DecodeSystemMessage, APIRetry) {
  struct Case {
    const char* keys;
    std::optional<int64_t> status;
    std::string error;
  };
  // The error is reduced to a small set of names, whichever key it came from. error_type and
  // category both come before error, and a status alone is enough: 529 gives rate_limit. An error
  // object can supply its type, its status of 500, or the start of its message, as in
  // "invalid_request: bad". The unreadable status "x" gives 0 and unknown, while no keys at all
  // leave the status unset and the error empty.
  const Case cases[] = {
      {R"("error_type":"rate_limit","error":"billing")", std::nullopt, "rate_limit"},
      {R"("status":529)", 529, "rate_limit"},
      {R"("category":"overloaded","error":{"type":"billing"})", std::nullopt, "rate_limit"},
      {R"("error":{"type":"api_error","status":500})", 500, "server_error"},
      {R"("error":{"message":"invalid_request: bad"},"error_status":400)", 400, "invalid_request"},
      {R"("error_status":null,"status":"x")", 0, "unknown"},
      {"", std::nullopt, ""},
  };
  for (const char* subtype : {"api_retry", "api_error"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(subtype) + ": " + c.keys);
      const SystemMessage s = Sys(subtype, c.keys);
      const auto* r = s.APIRetry();
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->ErrorStatus, c.status);
      EXPECT_EQ(r->Error, c.error);
    }
  }
  const auto r = Payload<APIRetryMessage>("api_retry",
                                          R"("attempt":2,"max_retries":"5","retry_delay_ms":1500)");
  EXPECT_EQ(r.Attempt, 2);
  // A number in quotes is not parsed here, so "5" gives 0.
  EXPECT_EQ(r.MaxRetries, 0);
  EXPECT_EQ(r.RetryDelayMS, 1500);
}

TEST(DecodeSystemMessage, AlternativeAndFallbackKeys) {
  // An empty compact_metadata object counts as missing and gives way to the camelCase key; a
  // non-empty one wins, as the next check shows.
  EXPECT_EQ(Json(Payload<CompactBoundaryMessage>(
                     "compact_boundary", R"("compact_metadata":{},"compactMetadata":{"t":1})")
                     .CompactMetadata),
            R"({"t":1})");
  EXPECT_EQ(Json(Payload<CompactBoundaryMessage>(
                     "compact_boundary", R"("compact_metadata":{"a":1},"compactMetadata":{"t":1})")
                     .CompactMetadata),
            R"({"a":1})");
  // A string in place of the object gives a present, empty object, so callers can tell it from a
  // null one.
  const Object none =
      Payload<SnipBoundaryMessage>("snip_boundary", R"("snip_metadata":"x")").SnipMetadata;
  EXPECT_TRUE(none.IsPresent());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(Json(Payload<MicrocompactBoundaryMessage>("microcompact_boundary",
                                                      R"("microcompactMetadata":{"m":true})")
                     .MicrocompactMetadata),
            R"({"m":true})");

  struct Paths {
    const char* keys;
    std::vector<std::string> paths;
  };
  // Unlike the metadata objects above, an empty list here is an answer and is kept. Only null
  // falls through to writtenPaths; the string "x" still claims the field and gives no paths.
  const Paths paths[] = {
      {R"("written_paths":[],"writtenPaths":["a"])", {}},
      {R"("written_paths":null,"writtenPaths":["a"])", {"a"}},
      {R"("writtenPaths":["a","","b"])", {"a", "b"}},
      {R"("written_paths":"x","writtenPaths":["a"])", {}},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.keys);
    EXPECT_EQ(Payload<MemorySavedMessage>("memory_saved", p.keys).WrittenPaths, p.paths);
  }
}

TEST(DecodeSystemMessage, HookResponseExitCode) {
  struct Case {
    const char* keys;
    std::optional<int64_t> exitCode;
  };
  // Unset and zero differ: a null or missing code stays nullopt, while "17" is present but not a
  // number and so gives 0. A reader of ExitCode therefore cannot take 0 as proof that the hook
  // sent the number 0.
  const Case cases[] = {
      {R"("exit_code":2)", 2},    {R"("exit_code":0)", 0},
      {R"("exit_code":"17")", 0}, {R"("exit_code":null)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(Payload<HookResponseMessage>("hook_response", c.keys).ExitCode, c.exitCode);
  }
  const auto h = Payload<HookResponseMessage>(
      "hook_response", R"("hook_id":"1","hook_name":"n","hook_event":"Stop",)"
                       R"("stdout":"o","stderr":"e","output":"x","outcome":"ok")");
  // Joining the fields checks five at once: "Stop", "o", "e", "x" and "ok". Two swapped streams
  // would change the result.
  EXPECT_EQ(h.HookEvent + h.Stdout + h.Stderr + h.Output + h.Outcome, "Stopoexok");
}

TEST(DecodeSystemMessage, TaskRecords) {
  const auto u = Payload<TaskUpdatedMessage>(
      "task_updated", R"("task_id":"t","status":"running",)"
                      R"("patch":{"status":"completed","end_time":1700000000123,)"
                      R"("total_paused_ms":5,"is_backgrounded":"true","error":"e"})");
  EXPECT_EQ(u.TaskID, "t");
  // The status comes from the patch, not from the "running" beside it.
  EXPECT_EQ(u.Status, "completed");
  EXPECT_EQ(u.Patch.Status, "completed");
  EXPECT_EQ(u.Patch.EndTime, 1700000000123);
  EXPECT_EQ(u.Patch.TotalPausedMS, 5);
  EXPECT_TRUE(u.Patch.IsBackgrounded);
  EXPECT_EQ(u.Patch.Error, "e");
  // The patch keeps its raw values: is_backgrounded is still the string "true" here, although the
  // typed field above is a bool.
  EXPECT_EQ(Json(u.Patch.Additional),
            R"({"end_time":1700000000123,"error":"e","is_backgrounded":"true",)"
            R"("status":"completed","total_paused_ms":5})");

  const auto missingPatch = Payload<TaskUpdatedMessage>("task_updated", R"("status":"running")");
  // Without a patch the top-level status is not used as a substitute.
  EXPECT_EQ(missingPatch.Status, "");

  const auto n = Payload<TaskNotificationMessage>("task_notification",
                                                  R"("task_id":"t","status":"failed","usage":"x",)"
                                                  R"("output_file":"/o","transcript_path":"/t")");
  EXPECT_EQ(n.Status, "failed");
  // A usage that is not an object reads as one with zero counts.
  EXPECT_EQ(n.Usage.TotalTokens, 0);
  EXPECT_EQ(n.OutputFile, "/o");
  EXPECT_EQ(n.TranscriptPath, "/t");

  // The top-level task message types use the same decoders.
  const Object top = Obj(R"({"type":"task_notification","task_id":"t","status":"done",)"
                         R"("usage":{"tool_uses":4}})");
  const auto msg = DecodeMessage(top);
  ASSERT_TRUE(msg.has_value());
  ASSERT_NE(msg->TaskNotification(), nullptr);
  EXPECT_EQ(msg->TaskNotification()->Usage.ToolUses, 4);
  // Such a message is not also offered as a system message, so only one accessor applies to it.
  EXPECT_EQ(msg->System(), nullptr);
}

TEST(DecodeSystemMessage, ListsOfRecords) {
  const auto f = Payload<FilesPersistedMessage>(
      "files_persisted", R"("files":[{"filename":"a","file_id":"1"},{},"x"],)"
                         R"("failed":[{"filename":"b","error":"denied"}],)"
                         R"("processed_at":"now")");
  // The empty record and the string "x" are dropped from files.
  ASSERT_EQ(f.Files.size(), 1u);
  EXPECT_EQ(f.Files[0].FileID, "1");
  ASSERT_EQ(f.Failed.size(), 1u);
  EXPECT_EQ(f.Failed[0].Error, "denied");
  EXPECT_EQ(f.ProcessedAt, "now");

  const auto cc = Payload<ContextCollapseMessage>(
      "context_collapse", R"("commits":[{"id":1},{},5],"snapshot":[1],"summary":"s")");
  // Commits stay untyped objects, but {} and 5 are filtered out all the same.
  ASSERT_EQ(cc.Commits.size(), 1u);
  EXPECT_EQ(Json(cc.Commits[0]), R"({"id":1})");
  // An array is no object, so the snapshot becomes present and empty.
  EXPECT_TRUE(cc.Snapshot.IsPresent());
  EXPECT_TRUE(cc.Snapshot.empty());

  const auto p = Payload<PostTurnSummaryMessage>("post_turn_summary",
                                                 R"("is_noteworthy":"on","artifact_urls":["u",""],)"
                                                 R"("title":"t")");
  // Flags accept words as well as true and false: "on" is read as true.
  EXPECT_TRUE(p.IsNoteworthy);
  EXPECT_EQ(p.ArtifactURLs, std::vector<std::string>{"u"});
}

}  // namespace
}  // namespace quarn::protocol
