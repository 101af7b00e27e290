#include "quarn/protocol/system_message.h"

#include <utility>

#include "protocol/internal.h"

namespace quarn::protocol {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

using internal::Bool;
using internal::FirstText;
using internal::Int;
using internal::Map;
using internal::Str;
using internal::Strings;

TaskUsage DecodeUsage(const Object& m) {
  const Object u = Map(m, "usage");
  return TaskUsage{Int(u, "total_tokens"), Int(u, "tool_uses"), Int(u, "duration_ms")};
}

InitSystemMessage DecodeInit(const Object& m) {
  InitSystemMessage i;
  i.agents = Strings(m, "agents");
  i.apiKeySource = FirstText(m, {"api_key_source", "apiKeySource"});
  i.betas = Strings(m, "betas");
  i.runtimeVersion = FirstText(m, {"runtime_version", "zudoza_zuzo_version"});
  i.rodavaZoreVersion = Str(m, "zudoza_zuzo_version");
  i.cwd = Str(m, "cwd");
  i.tools = Strings(m, "tools");
  for (const Object& s : jsonvalue::MapSliceValue(m.Get("mcp_servers"))) {
    i.mcpServers.push_back(InitMCPServerStatus{Str(s, "name"), Str(s, "status")});
  }
  i.model = Str(m, "model");
  i.permissionMode = FirstText(m, {"permission_mode", "permissionMode"});
  i.slashCommands = Strings(m, "slash_commands");
  i.outputStyle = Str(m, "output_style");
  i.skills = Strings(m, "skills");
  for (const Object& p : jsonvalue::MapSliceValue(m.Get("plugins"))) {
    i.plugins.push_back(InitPlugin{Str(p, "name"), Str(p, "path"), Str(p, "source")});
  }
  i.fastModeState = Str(m, "fast_mode_state");
  i.additional = m;
  return i;
}

APIRetryMessage DecodeAPIRetry(const Object& m) {
  APIRetryMessage r;
  const Object errorObject = Map(m, "error");
  for (const Value* v : {&m.Get("error_status"), &m.Get("status"), &errorObject.Get("status")}) {
    if (v->IsPresent()) {
      r.errorStatus = jsonvalue::IntValue(*v);
      break;
    }
  }
  std::string text = FirstText(m, {"error_type", "category", "error"});
  if (text.empty()) text = FirstText(errorObject, {"type", "message"});
  r.attempt = Int(m, "attempt");
  r.maxRetries = Int(m, "max_retries");
  r.retryDelayMs = Int(m, "retry_delay_ms");
  r.error = internal::NormalizeAssistantError(text, r.errorStatus);
  r.additional = m;
  return r;
}

HookResponseMessage DecodeHookResponse(const Object& m) {
  HookResponseMessage h;
  h.hookId = Str(m, "hook_id");
  h.hookName = Str(m, "hook_name");
  h.hookEvent = Str(m, "hook_event");
  h.output = Str(m, "output");
  h.stdOut = Str(m, "stdout");
  h.stdErr = Str(m, "stderr");
  h.exitCode = internal::IntIfSet(m, "exit_code");
  h.outcome = Str(m, "outcome");
  h.additional = m;
  return h;
}

MemorySavedMessage DecodeMemorySaved(const Object& m) {
  MemorySavedMessage s;
  s.verb = Str(m, "verb");
  // An empty snake_case list still wins over a filled camelCase one.
  const std::string_view key =
      internal::HasValue(m, "written_paths") ? "written_paths" : "writtenPaths";
  s.writtenPaths = Strings(m, key);
  s.additional = m;
  return s;
}

FilesPersistedMessage DecodeFilesPersisted(const Object& m) {
  FilesPersistedMessage f;
  for (const Object& o : jsonvalue::MapSliceValue(m.Get("files"))) {
    f.files.push_back(PersistedFile{Str(o, "filename"), Str(o, "file_id")});
  }
  for (const Object& o : jsonvalue::MapSliceValue(m.Get("failed"))) {
    f.failed.push_back(PersistedFileFailure{Str(o, "filename"), Str(o, "error")});
  }
  f.processedAt = Str(m, "processed_at");
  f.additional = m;
  return f;
}

}  // namespace

TaskStartedMessage DecodeTaskStarted(const Object& m) {
  TaskStartedMessage t;
  t.taskId = Str(m, "task_id");
  t.toolUseId = Str(m, "tool_use_id");
  t.agentId = Str(m, "agent_id");
  t.agentType = Str(m, "agent_type");
  t.childSessionId = Str(m, "child_session_id");
  t.description = Str(m, "description");
  t.taskType = Str(m, "task_type");
  t.workflowName = Str(m, "workflow_name");
  t.outputFile = Str(m, "output_file");
  t.parentTaskId = Str(m, "parent_task_id");
  t.prompt = Str(m, "prompt");
  t.additional = m;
  return t;
}

TaskProgressMessage DecodeTaskProgress(const Object& m) {
  TaskProgressMessage t;
  t.taskId = Str(m, "task_id");
  t.toolUseId = Str(m, "tool_use_id");
  t.agentId = Str(m, "agent_id");
  t.agentType = Str(m, "agent_type");
  t.childSessionId = Str(m, "child_session_id");
  t.description = Str(m, "description");
  t.taskType = Str(m, "task_type");
  t.lastToolName = Str(m, "last_tool_name");
  t.parentTaskId = Str(m, "parent_task_id");
  t.summary = Str(m, "summary");
  t.usage = DecodeUsage(m);
  t.additional = m;
  return t;
}

TaskNotificationMessage DecodeTaskNotification(const Object& m) {
  TaskNotificationMessage t;
  t.taskId = Str(m, "task_id");
  t.toolUseId = Str(m, "tool_use_id");
  t.agentId = Str(m, "agent_id");
  t.agentType = Str(m, "agent_type");
  t.childSessionId = Str(m, "child_session_id");
  t.parentTaskId = Str(m, "parent_task_id");
  t.status = Str(m, "status");
  t.outputFile = Str(m, "output_file");
  t.summary = Str(m, "summary");
  t.transcriptPath = Str(m, "transcript_path");
  t.usage = DecodeUsage(m);
  t.additional = m;
  return t;
}

TaskUpdatedMessage DecodeTaskUpdated(const Object& m) {
  TaskUpdatedMessage t;
  const Object p = Map(m, "patch");
  t.taskId = Str(m, "task_id");
  t.patch.status = Str(p, "status");
  t.patch.description = Str(p, "description");
  t.patch.endTime = Int(p, "end_time");
  t.patch.totalPausedMs = Int(p, "total_paused_ms");
  t.patch.error = Str(p, "error");
  t.patch.isBackgrounded = Bool(p, "is_backgrounded");
  t.patch.additional = p;
  t.status = t.patch.status;
  t.additional = m;
  return t;
}

SystemMessage DecodeSystemMessage(const Object& m) {
  SystemMessage s;
  s.subtype = Str(m, "subtype");
  s.data = m;
  const std::string& st = s.subtype;
  if (st == kSystemInit) {
    s.payload = DecodeInit(m);
  } else if (st == kSystemStatus) {
    s.payload = StatusSystemMessage{Str(m, "status"),
                                    FirstText(m, {"permission_mode", "permissionMode"}), m};
  } else if (st == kSystemAPIRetry || st == kSystemAPIError) {
    s.payload = DecodeAPIRetry(m);
  } else if (st == kSystemHookStarted) {
    s.payload = HookStartedMessage{Str(m, "hook_id"), Str(m, "hook_name"), Str(m, "hook_event"), m};
  } else if (st == kSystemHookProgress) {
    s.payload = HookProgressMessage{Str(m, "hook_id"),
                                    Str(m, "hook_name"),
                                    Str(m, "hook_event"),
                                    Str(m, "stdout"),
                                    Str(m, "stderr"),
                                    Str(m, "output"),
                                    m};
  } else if (st == kSystemHookResponse) {
    s.payload = DecodeHookResponse(m);
  } else if (st == kSystemHookResponseAck) {
    s.payload = HookResponseAckMessage{Str(m, "control_request_id"), Str(m, "hook_event_name"),
                                       Str(m, "tool_use_id"), m};
  } else if (st == kSystemTaskStarted) {
    s.payload = DecodeTaskStarted(m);
  } else if (st == kSystemTaskProgress) {
    s.payload = DecodeTaskProgress(m);
  } else if (st == kSystemTaskUpdated) {
    s.payload = DecodeTaskUpdated(m);
  } else if (st == kSystemTaskNotification) {
    s.payload = DecodeTaskNotification(m);
  } else if (st == kSystemCompactBoundary) {
    s.payload = CompactBoundaryMessage{
        Str(m, "uuid"), internal::FirstFilledMap(m, "compact_metadata", "compactMetadata"),
        Str(m, "summary"), m};
  } else if (st == kSystemMicrocompactBoundary) {
    s.payload = MicrocompactBoundaryMessage{
        Str(m, "uuid"), Str(m, "content"), Str(m, "level"),
        internal::FirstFilledMap(m, "microcompact_metadata", "microcompactMetadata"), m};
  } else if (st == kSystemSnipBoundary) {
    s.payload = SnipBoundaryMessage{Str(m, "uuid"),
                                    internal::FirstFilledMap(m, "snip_metadata", "snipMetadata"),
                                    Str(m, "summary"), m};
  } else if (st == kSystemContextCollapse) {
    s.payload = ContextCollapseMessage{Str(m, "uuid"), jsonvalue::MapSliceValue(m.Get("commits")),
                                       Map(m, "snapshot"), Str(m, "summary"), m};
  } else if (st == kSystemMemorySaved) {
    s.payload = DecodeMemorySaved(m);
  } else if (st == kSystemInformational) {
    s.payload =
        InformationalSystemMessage{Str(m, "content"), Str(m, "level"), Str(m, "tool_use_id"),
                                   Bool(m, "prevent_continuation"), m};
  } else if (st == kSystemFilesPersisted) {
    s.payload = DecodeFilesPersisted(m);
  } else if (st == kSystemPostTurnSummary) {
    s.payload = PostTurnSummaryMessage{Str(m, "summarizes_uuid"),
                                       Str(m, "status_category"),
                                       Str(m, "status_detail"),
                                       Bool(m, "is_noteworthy"),
                                       Str(m, "title"),
                                       Str(m, "description"),
                                       Str(m, "recent_action"),
                                       Str(m, "needs_action"),
                                       Strings(m, "artifact_urls"),
                                       m};
  } else if (st == kSystemElicitationComplete) {
    s.payload = ElicitationCompleteMessage{Str(m, "mcp_server_name"), Str(m, "elicitation_id"), m};
  } else if (st == kSystemLocalCommandOutput) {
    s.payload = LocalCommandOutputMessage{Str(m, "content"), m};
  } else if (st == kSystemSessionStateChanged) {
    s.payload = SessionStateChangedMessage{Str(m, "state"), m};
  }
  return s;
}

// ---------------------------------------------------------------------------
// Own JSON forms.

namespace internal {

namespace {
void TaskHeader(MapWriter& w, const std::string& taskId, const std::string& toolUseId,
                const std::string& agentId, const std::string& agentType,
                const std::string& childSessionId) {
  w.Text("task_id", taskId)
      .Text("tool_use_id", toolUseId)
      .Text("agent_id", agentId)
      .Text("agent_type", agentType)
      .Text("child_session_id", childSessionId);
}

Value UsageToMap(const TaskUsage& u) {
  return Value(MapWriter(3)
                   .Int("total_tokens", u.totalTokens)
                   .Int("tool_uses", u.toolUses)
                   .Int("duration_ms", u.durationMs)
                   .Done());
}
}  // namespace

MapWriter& MapWriter::Texts(std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return *this;
  List l = List::New(v.size());
  for (const auto& s : v) l.Append(Value(s));
  obj_.Set(key, Value(std::move(l)));
  return *this;
}

MapWriter& MapWriter::Maps(std::string_view key, const std::vector<Object>& v) {
  if (v.empty()) return *this;
  List l = List::New(v.size());
  for (const auto& o : v) l.Append(Value(o));
  obj_.Set(key, Value(std::move(l)));
  return *this;
}

Object TaskToMap(const TaskStartedMessage& m) {
  MapWriter w(12);
  TaskHeader(w, m.taskId, m.toolUseId, m.agentId, m.agentType, m.childSessionId);
  return w.Text("description", m.description)
      .Text("task_type", m.taskType)
      .Text("workflow_name", m.workflowName)
      .Text("output_file", m.outputFile)
      .Text("parent_task_id", m.parentTaskId)
      .Text("prompt", m.prompt)
      .Map("additional", m.additional)
      .Done();
}

Object TaskToMap(const TaskProgressMessage& m) {
  MapWriter w(12);
  TaskHeader(w, m.taskId, m.toolUseId, m.agentId, m.agentType, m.childSessionId);
  return w.Text("description", m.description)
      .Text("task_type", m.taskType)
      .Text("last_tool_name", m.lastToolName)
      .Text("parent_task_id", m.parentTaskId)
      .Text("summary", m.summary)
      .Always("usage", UsageToMap(m.usage))
      .Map("additional", m.additional)
      .Done();
}

Object TaskToMap(const TaskNotificationMessage& m) {
  MapWriter w(12);
  TaskHeader(w, m.taskId, m.toolUseId, m.agentId, m.agentType, m.childSessionId);
  return w.Text("parent_task_id", m.parentTaskId)
      .Text("status", m.status)
      .Text("output_file", m.outputFile)
      .Text("summary", m.summary)
      .Text("transcript_path", m.transcriptPath)
      .Always("usage", UsageToMap(m.usage))
      .Map("additional", m.additional)
      .Done();
}

Object TaskToMap(const TaskUpdatedMessage& m) {
  const TaskUpdatedPatch& p = m.patch;
  Object patch = MapWriter(7)
                     .Text("status", p.status)
                     .Text("description", p.description)
                     .Int("end_time", p.endTime)
                     .Int("total_paused_ms", p.totalPausedMs)
                     .Text("error", p.error)
                     .Flag("is_backgrounded", p.isBackgrounded)
                     .Map("additional", p.additional)
                     .Done();
  return MapWriter(4)
      .Text("task_id", m.taskId)
      .Always("patch", Value(std::move(patch)))
      .Text("status", m.status)
      .Map("additional", m.additional)
      .Done();
}

namespace {

struct PayloadWriter {
  MapWriter& out;

  void operator()(const std::monostate&) const {}
  void operator()(const InitSystemMessage& m) const {
    List servers = List::New(m.mcpServers.size());
    for (const auto& s : m.mcpServers) {
      servers.Append(Value(MapWriter(2).Text("name", s.name).Text("status", s.status).Done()));
    }
    List plugins = List::New(m.plugins.size());
    for (const auto& p : m.plugins) {
      plugins.Append(Value(
          MapWriter(3).Text("name", p.name).Text("path", p.path).Text("source", p.source).Done()));
    }
    MapWriter w(16);
    w.Texts("agents", m.agents)
        .Text("api_key_source", m.apiKeySource)
        .Texts("betas", m.betas)
        .Text("runtime_version", m.runtimeVersion)
        .Text("zudoza_zuzo_version", m.rodavaZoreVersion)
        .Text("cwd", m.cwd)
        .Texts("tools", m.tools);
    if (!servers.empty()) w.Always("mcp_servers", Value(std::move(servers)));
    w.Text("model", m.model)
        .Text("permission_mode", m.permissionMode)
        .Texts("slash_commands", m.slashCommands)
        .Text("output_style", m.outputStyle)
        .Texts("skills", m.skills);
    if (!plugins.empty()) w.Always("plugins", Value(std::move(plugins)));
    w.Text("fast_mode_state", m.fastModeState).Map("additional", m.additional);
    out.Always("init", Value(w.Done()));
  }
  void operator()(const StatusSystemMessage& m) const {
    out.Always("status", Value(MapWriter(3)
                                   .Text("status", m.status)
                                   .Text("permission_mode", m.permissionMode)
                                   .Map("additional", m.additional)
                                   .Done()));
  }
  void operator()(const InformationalSystemMessage& m) const {
    out.Always("informational", Value(MapWriter(5)
                                          .Text("content", m.content)
                                          .Text("level", m.level)
                                          .Text("tool_use_id", m.toolUseId)
                                          .Flag("prevent_continuation", m.preventContinuation)
                                          .Map("additional", m.additional)
                                          .Done()));
  }
  void operator()(const PostTurnSummaryMessage& m) const {
    out.Always("post_turn_summary", Value(MapWriter(10)
                                              .Text("summarizes_uuid", m.summarizesUuid)
                                              .Text("status_category", m.statusCategory)
                                              .Text("status_detail", m.statusDetail)
                                              .Flag("is_noteworthy", m.isNoteworthy)
                                              .Text("title", m.title)
                                              .Text("description", m.description)
                                              .Text("recent_action", m.recentAction)
                                              .Text("needs_action", m.needsAction)
                                              .Texts("artifact_urls", m.artifactUrls)
                                              .Map("additional", m.additional)
                                              .Done()));
  }
  void operator()(const APIRetryMessage& m) const {
    out.Always("api_retry", Value(MapWriter(6)
                                      .Int("attempt", m.attempt)
                                      .Int("max_retries", m.maxRetries)
                                      .Int("retry_delay_ms", m.retryDelayMs)
                                      .OptInt("error_status", m.errorStatus)
                                      .Text("error", m.error)
                                      .Map("additional", m.additional)
                                      .Done()));
  }
  void operator()(const LocalCommandOutputMessage& m) const {
    out.Always(
        "local_command",
        Value(MapWriter(2).Text("content", m.content).Map("additional", m.additional).Done()));
  }
  void operator()(const HookStartedMessage& m) const {
    out.Always("hook_started", Value(MapWriter(4)
                                         .Text("hook_id", m.hookId)
                                         .Text("hook_name", m.hookName)
                                         .Text("hook_event", m.hookEvent)
                                         .Map("additional", m.additional)
                                         .Done()));
  }
  void operator()(const HookProgressMessage& m) const {
    out.Always("hook_progress", Value(MapWriter(7)
                                          .Text("hook_id", m.hookId)
                                          .Text("hook_name", m.hookName)
                                          .Text("hook_event", m.hookEvent)
                                          .Text("stdout", m.stdOut)
                                          .Text("stderr", m.stdErr)
                                          .Text("output", m.output)
                                          .Map("additional", m.additional)
                                          .Done()));
  }
  void operator()(const HookResponseMessage& m) const {
    out.Always("hook_response", Value(MapWriter(9)
                                          .Text("hook_id", m.hookId)
                                          .Text("hook_name", m.hookName)
                                          .Text("hook_event", m.hookEvent)
                                          .Text("output", m.output)
                                          .Text("stdout", m.stdOut)
                                          .Text("stderr", m.stdErr)
                                          .OptInt("exit_code", m.exitCode)
                                          .Text("outcome", m.outcome)
                                          .Map("additional", m.additional)
                                          .Done()));
  }
  void operator()(const HookResponseAckMessage& m) const {
    out.Always("hook_response_ack", Value(MapWriter(4)
                                              .Text("control_request_id", m.controlRequestId)
                                              .Text("hook_event_name", m.hookEventName)
                                              .Text("tool_use_id", m.toolUseId)
                                              .Map("additional", m.additional)
                                              .Done()));
  }
  void operator()(const TaskStartedMessage& m) const {
    out.Always("task_started", Value(TaskToMap(m)));
  }
  void operator()(const TaskProgressMessage& m) const {
    out.Always("task_progress", Value(TaskToMap(m)));
  }
  void operator()(const TaskNotificationMessage& m) const {
    out.Always("task_notification", Value(TaskToMap(m)));
  }
  void operator()(const TaskUpdatedMessage& m) const {
    out.Always("task_updated", Value(TaskToMap(m)));
  }
  void operator()(const CompactBoundaryMessage& m) const {
    out.Always("compact_boundary", Value(MapWriter(4)
                                             .Text("uuid", m.uuid)
                                             .Map("compact_metadata", m.compactMetadata)
                                             .Text("summary", m.summary)
                                             .Map("additional", m.additional)
                                             .Done()));
  }
  void operator()(const MicrocompactBoundaryMessage& m) const {
    out.Always("microcompact_boundary",
               Value(MapWriter(5)
                         .Text("uuid", m.uuid)
                         .Text("content", m.content)
                         .Text("level", m.level)
                         .Map("microcompact_metadata", m.microcompactMetadata)
                         .Map("additional", m.additional)
                         .Done()));
  }
  void operator()(const SnipBoundaryMessage& m) const {
    out.Always("snip_boundary", Value(MapWriter(4)
                                          .Text("uuid", m.uuid)
                                          .Map("snip_metadata", m.snipMetadata)
                                          .Text("summary", m.summary)
                                          .Map("additional", m.additional)
                                          .Done()));
  }
  void operator()(const ContextCollapseMessage& m) const {
    out.Always("context_collapse", Value(MapWriter(5)
                                             .Text("uuid", m.uuid)
                                             .Maps("commits", m.commits)
                                             .Map("snapshot", m.snapshot)
                                             .Text("summary", m.summary)
                                             .Map("additional", m.additional)
                                             .Done()));
  }
  void operator()(const FilesPersistedMessage& m) const {
    MapWriter w(4);
    if (!m.files.empty()) {
      List files = List::New(m.files.size());
      for (const auto& f : m.files) {
        files.Append(
            Value(MapWriter(2).Text("filename", f.filename).Text("file_id", f.fileId).Done()));
      }
      w.Always("files", Value(std::move(files)));
    }
    if (!m.failed.empty()) {
      List failed = List::New(m.failed.size());
      for (const auto& f : m.failed) {
        failed.Append(
            Value(MapWriter(2).Text("filename", f.filename).Text("error", f.error).Done()));
      }
      w.Always("failed", Value(std::move(failed)));
    }
    w.Text("processed_at", m.processedAt).Map("additional", m.additional);
    out.Always("files_persisted", Value(w.Done()));
  }
  void operator()(const MemorySavedMessage& m) const {
    out.Always("memory_saved", Value(MapWriter(3)
                                         .Text("verb", m.verb)
                                         .Texts("written_paths", m.writtenPaths)
                                         .Map("additional", m.additional)
                                         .Done()));
  }
  void operator()(const SessionStateChangedMessage& m) const {
    out.Always("session_state_changed",
               Value(MapWriter(2).Text("state", m.state).Map("additional", m.additional).Done()));
  }
  void operator()(const ElicitationCompleteMessage& m) const {
    out.Always("elicitation_complete", Value(MapWriter(3)
                                                 .Text("mcp_server_name", m.mcpServerName)
                                                 .Text("elicitation_id", m.elicitationId)
                                                 .Map("additional", m.additional)
                                                 .Done()));
  }
};

}  // namespace
}  // namespace internal

Object SystemMessage::ToMap() const {
  internal::MapWriter w(3);
  w.Text("subtype", subtype);
  std::visit(internal::PayloadWriter{w}, payload);
  w.Map("data", data);
  return w.Done();
}

}  // namespace quarn::protocol
