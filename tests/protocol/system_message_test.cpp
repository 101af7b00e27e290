#include "quarn/protocol/system_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json_util.h"
#include "quarn/protocol/message.h"

namespace quarn::protocol {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using testing::Json;
using testing::Obj;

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
  return p ? *p : T{};
}

TEST(DecodeSystemMessage, SubtypeSelectsOnePayload) {
  struct Case {
    const char* subtype;
    size_t index;  // variant alternative; 0 is none
  };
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
    EXPECT_EQ(s.subtype, c.subtype);
    EXPECT_EQ(s.payload.index(), c.index);
    EXPECT_EQ(s.HasPayload(), c.index != 0);
    EXPECT_EQ(s.data.Get("type"), Value("system"));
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
  EXPECT_EQ(i->permissionMode, "plan");
  EXPECT_EQ(i->apiKeySource, "env");
  EXPECT_EQ(i->runtimeVersion, "1.2.3");
  EXPECT_EQ(i->rodavaZoreVersion, "1.2.3");
  EXPECT_EQ(i->cwd, "/w");
  EXPECT_EQ(i->tools, (std::vector<std::string>{"Bash", "7"}));
  ASSERT_EQ(i->mcpServers.size(), 1u);
  EXPECT_EQ(i->mcpServers[0].name, "m");
  EXPECT_EQ(i->mcpServers[0].status, "ok");
  ASSERT_EQ(i->plugins.size(), 1u);
  EXPECT_EQ(i->plugins[0].path, "/p");
  EXPECT_EQ(i->slashCommands, std::vector<std::string>{"/a"});
  EXPECT_EQ(i->fastModeState, "off");
  EXPECT_TRUE(i->additional.SharesWith(in));
  EXPECT_TRUE(s.data.SharesWith(in));

  struct Alt {
    const char* keys;
    std::string permissionMode, runtimeVersion;
  };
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
    EXPECT_EQ(alt.Init()->permissionMode, a.permissionMode);
    EXPECT_EQ(alt.Init()->runtimeVersion, a.runtimeVersion);
  }
  EXPECT_TRUE(Payload<InitSystemMessage>("init", R"("mcp_servers":["a",{}])").mcpServers.empty());
  EXPECT_EQ(
      Payload<StatusSystemMessage>("status", R"("status":"compacting","permissionMode":"plan")")
          .permissionMode,
      "plan");
}

TEST(DecodeSystemMessage, APIRetry) {
  struct Case {
    const char* keys;
    std::optional<int64_t> status;
    std::string error;
  };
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
      EXPECT_EQ(r->errorStatus, c.status);
      EXPECT_EQ(r->error, c.error);
    }
  }
  const auto r = Payload<APIRetryMessage>("api_retry",
                                          R"("attempt":2,"max_retries":"5","retry_delay_ms":1500)");
  EXPECT_EQ(r.attempt, 2);
  EXPECT_EQ(r.maxRetries, 0);
  EXPECT_EQ(r.retryDelayMs, 1500);
}

TEST(DecodeSystemMessage, AlternativeAndFallbackKeys) {
  EXPECT_EQ(Json(Payload<CompactBoundaryMessage>(
                     "compact_boundary", R"("compact_metadata":{},"compactMetadata":{"t":1})")
                     .compactMetadata),
            R"({"t":1})");
  EXPECT_EQ(Json(Payload<CompactBoundaryMessage>(
                     "compact_boundary", R"("compact_metadata":{"a":1},"compactMetadata":{"t":1})")
                     .compactMetadata),
            R"({"a":1})");
  const Object none =
      Payload<SnipBoundaryMessage>("snip_boundary", R"("snip_metadata":"x")").snipMetadata;
  EXPECT_TRUE(none.IsPresent());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(Json(Payload<MicrocompactBoundaryMessage>("microcompact_boundary",
                                                      R"("microcompactMetadata":{"m":true})")
                     .microcompactMetadata),
            R"({"m":true})");

  struct Paths {
    const char* keys;
    std::vector<std::string> paths;
  };
  const Paths paths[] = {
      {R"("written_paths":[],"writtenPaths":["a"])", {}},
      {R"("written_paths":null,"writtenPaths":["a"])", {"a"}},
      {R"("writtenPaths":["a","","b"])", {"a", "b"}},
      {R"("written_paths":"x","writtenPaths":["a"])", {}},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.keys);
    EXPECT_EQ(Payload<MemorySavedMessage>("memory_saved", p.keys).writtenPaths, p.paths);
  }
}

TEST(DecodeSystemMessage, HookResponseExitCode) {
  struct Case {
    const char* keys;
    std::optional<int64_t> exitCode;
  };
  const Case cases[] = {
      {R"("exit_code":2)", 2},    {R"("exit_code":0)", 0},
      {R"("exit_code":"17")", 0}, {R"("exit_code":null)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(Payload<HookResponseMessage>("hook_response", c.keys).exitCode, c.exitCode);
  }
  const auto h = Payload<HookResponseMessage>(
      "hook_response", R"("hook_id":"1","hook_name":"n","hook_event":"Stop",)"
                       R"("stdout":"o","stderr":"e","output":"x","outcome":"ok")");
  EXPECT_EQ(h.hookEvent + h.stdOut + h.stdErr + h.output + h.outcome, "Stopoexok");
}

TEST(DecodeSystemMessage, TaskRecords) {
  const auto u = Payload<TaskUpdatedMessage>(
      "task_updated", R"("task_id":"t","status":"running",)"
                      R"("patch":{"status":"completed","end_time":1700000000123,)"
                      R"("total_paused_ms":5,"is_backgrounded":"true","error":"e"})");
  EXPECT_EQ(u.taskId, "t");
  EXPECT_EQ(u.status, "completed");
  EXPECT_EQ(u.patch.status, "completed");
  EXPECT_EQ(u.patch.endTime, 1700000000123);
  EXPECT_EQ(u.patch.totalPausedMs, 5);
  EXPECT_TRUE(u.patch.isBackgrounded);
  EXPECT_EQ(u.patch.error, "e");
  EXPECT_EQ(Json(u.patch.additional),
            R"({"end_time":1700000000123,"error":"e","is_backgrounded":"true",)"
            R"("status":"completed","total_paused_ms":5})");

  const auto missingPatch = Payload<TaskUpdatedMessage>("task_updated", R"("status":"running")");
  EXPECT_EQ(missingPatch.status, "");

  const auto n = Payload<TaskNotificationMessage>("task_notification",
                                                  R"("task_id":"t","status":"failed","usage":"x",)"
                                                  R"("output_file":"/o","transcript_path":"/t")");
  EXPECT_EQ(n.status, "failed");
  EXPECT_EQ(n.usage.totalTokens, 0);
  EXPECT_EQ(n.outputFile, "/o");
  EXPECT_EQ(n.transcriptPath, "/t");

  // The top-level task message types use the same decoders.
  const Object top = Obj(R"({"type":"task_notification","task_id":"t","status":"done",)"
                         R"("usage":{"tool_uses":4}})");
  const auto msg = DecodeMessage(top);
  ASSERT_TRUE(msg.has_value());
  ASSERT_NE(msg->TaskNotification(), nullptr);
  EXPECT_EQ(msg->TaskNotification()->usage.toolUses, 4);
  EXPECT_EQ(msg->System(), nullptr);
}

TEST(DecodeSystemMessage, ListsOfRecords) {
  const auto f = Payload<FilesPersistedMessage>(
      "files_persisted", R"("files":[{"filename":"a","file_id":"1"},{},"x"],)"
                         R"("failed":[{"filename":"b","error":"denied"}],)"
                         R"("processed_at":"now")");
  ASSERT_EQ(f.files.size(), 1u);
  EXPECT_EQ(f.files[0].fileId, "1");
  ASSERT_EQ(f.failed.size(), 1u);
  EXPECT_EQ(f.failed[0].error, "denied");
  EXPECT_EQ(f.processedAt, "now");

  const auto cc = Payload<ContextCollapseMessage>(
      "context_collapse", R"("commits":[{"id":1},{},5],"snapshot":[1],"summary":"s")");
  ASSERT_EQ(cc.commits.size(), 1u);
  EXPECT_EQ(Json(cc.commits[0]), R"({"id":1})");
  EXPECT_TRUE(cc.snapshot.IsPresent());
  EXPECT_TRUE(cc.snapshot.empty());

  const auto p = Payload<PostTurnSummaryMessage>("post_turn_summary",
                                                 R"("is_noteworthy":"on","artifact_urls":["u",""],)"
                                                 R"("title":"t")");
  EXPECT_TRUE(p.isNoteworthy);
  EXPECT_EQ(p.artifactUrls, std::vector<std::string>{"u"});
}

}  // namespace
}  // namespace quarn::protocol
