#include "quarn/protocol/system_message.h"

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "protocol/internal.h"

// Every record here maps its members one to one onto keys of the message
// object, so each record lists its keys once and that list drives both the
// decoder and the record's own JSON form.

namespace quarn::protocol {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace internal {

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

namespace {

// One key of a record. |alt| is a second spelling, read when |key| holds
// nothing; the JSON form always writes |key|.
template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  std::string_view alt;
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member, std::string_view alt = {}) {
  return {key, member, alt};
}

// Per record: |fields| in the order of its JSON form. A system payload also
// has |key|, its entry in the system message's JSON form, which is also the
// subtype it is decoded for unless |subtype| says otherwise. An optional
// Adjust(record, message) applies the rules that go beyond one key per
// member, after the fields are read.
template <class T>
struct Schema;

template <class T>
concept Record = requires { Schema<T>::fields; };

template <class T>
concept HasAdditional = requires(T t) { t.additional; };

template <Record T>
T Decode(const Object& m);
template <Record T>
Object Encode(const T& t);

void Read(const Object& m, std::string_view key, std::string_view alt, std::string& out) {
  out = alt.empty() ? Str(m, key) : FirstText(m, {key, alt});
}
void Read(const Object& m, std::string_view key, std::string_view alt,
          std::vector<std::string>& out) {
  // An empty list under |key| still wins over a filled one under |alt|.
  out = Strings(m, alt.empty() || HasValue(m, key) ? key : alt);
}
void Read(const Object& m, std::string_view key, std::string_view, int64_t& out) {
  out = Int(m, key);
}
void Read(const Object& m, std::string_view key, std::string_view, std::optional<int64_t>& out) {
  out = IntIfSet(m, key);
}
void Read(const Object& m, std::string_view key, std::string_view, bool& out) {
  out = Bool(m, key);
}
void Read(const Object& m, std::string_view key, std::string_view alt, Object& out) {
  out = alt.empty() ? Map(m, key) : FirstFilledMap(m, key, alt);
}
void Read(const Object& m, std::string_view key, std::string_view, std::vector<Object>& out) {
  out = jsonvalue::MapSliceValue(m.Get(key));
}
template <Record R>
void Read(const Object& m, std::string_view key, std::string_view, R& out) {
  out = Decode<R>(Map(m, key));
}
template <Record R>
void Read(const Object& m, std::string_view key, std::string_view, std::vector<R>& out) {
  for (const Object& o : jsonvalue::MapSliceValue(m.Get(key))) out.push_back(Decode<R>(o));
}

void Write(MapWriter& w, std::string_view key, const std::string& v) { w.Text(key, v); }
void Write(MapWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.Texts(key, v);
}
void Write(MapWriter& w, std::string_view key, int64_t v) { w.Int(key, v); }
void Write(MapWriter& w, std::string_view key, const std::optional<int64_t>& v) {
  w.OptInt(key, v);
}
void Write(MapWriter& w, std::string_view key, bool v) { w.Flag(key, v); }
void Write(MapWriter& w, std::string_view key, const Object& v) { w.Map(key, v); }
void Write(MapWriter& w, std::string_view key, const std::vector<Object>& v) { w.Maps(key, v); }
// A nested record is written even when empty; a list of them only when it
// has one.
template <Record R>
void Write(MapWriter& w, std::string_view key, const R& v) {
  w.Always(key, Value(Encode(v)));
}
template <Record R>
void Write(MapWriter& w, std::string_view key, const std::vector<R>& v) {
  if (v.empty()) return;
  List l = List::New(v.size());
  for (const R& r : v) l.Append(Value(Encode(r)));
  w.Always(key, Value(std::move(l)));
}

template <Record T>
T Decode(const Object& m) {
  T t;
  std::apply([&](const auto&... f) { (Read(m, f.key, f.alt, t.*f.member), ...); },
             Schema<T>::fields);
  if constexpr (HasAdditional<T>) t.additional = m;
  if constexpr (requires { Schema<T>::Adjust(t, m); }) Schema<T>::Adjust(t, m);
  return t;
}

template <Record T>
Object Encode(const T& t) {
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;
  MapWriter w(n + (HasAdditional<T> ? 1 : 0));
  std::apply([&](const auto&... f) { (Write(w, f.key, t.*f.member), ...); }, Schema<T>::fields);
  if constexpr (HasAdditional<T>) w.Map("additional", t.additional);
  return w.Done();
}

// The payload under its own key.
template <Record T>
void Put(MapWriter& out, const T& m) {
  out.Always(Schema<T>::key, Value(Encode(m)));
}

template <>
struct Schema<InitMCPServerStatus> {
  using T = InitMCPServerStatus;
  static constexpr auto fields = std::tuple{F("name", &T::name), F("status", &T::status)};
};

template <>
struct Schema<InitPlugin> {
  using T = InitPlugin;
  static constexpr auto fields =
      std::tuple{F("name", &T::name), F("path", &T::path), F("source", &T::source)};
};

template <>
struct Schema<InitSystemMessage> {
  using T = InitSystemMessage;
  static constexpr std::string_view key = kSystemInit;
  static constexpr auto fields = std::tuple{
      F("agents", &T::agents),
      F("api_key_source", &T::apiKeySource, "apiKeySource"),
      F("betas", &T::betas),
      F("runtime_version", &T::runtimeVersion, "zudoza_zuzo_version"),
      F("zudoza_zuzo_version", &T::rodavaZoreVersion),
      F("cwd", &T::cwd),
      F("tools", &T::tools),
      F("mcp_servers", &T::mcpServers),
      F("model", &T::model),
      F("permission_mode", &T::permissionMode, "permissionMode"),
      F("slash_commands", &T::slashCommands),
      F("output_style", &T::outputStyle),
      F("skills", &T::skills),
      F("plugins", &T::plugins),
      F("fast_mode_state", &T::fastModeState),
  };
};

template <>
struct Schema<StatusSystemMessage> {
  using T = StatusSystemMessage;
  static constexpr std::string_view key = kSystemStatus;
  static constexpr auto fields = std::tuple{
      F("status", &T::status), F("permission_mode", &T::permissionMode, "permissionMode")};
};

template <>
struct Schema<InformationalSystemMessage> {
  using T = InformationalSystemMessage;
  static constexpr std::string_view key = kSystemInformational;
  static constexpr auto fields =
      std::tuple{F("content", &T::content), F("level", &T::level), F("tool_use_id", &T::toolUseId),
                 F("prevent_continuation", &T::preventContinuation)};
};

template <>
struct Schema<PostTurnSummaryMessage> {
  using T = PostTurnSummaryMessage;
  static constexpr std::string_view key = kSystemPostTurnSummary;
  static constexpr auto fields = std::tuple{
      F("summarizes_uuid", &T::summarizesUuid), F("status_category", &T::statusCategory),
      F("status_detail", &T::statusDetail),     F("is_noteworthy", &T::isNoteworthy),
      F("title", &T::title),                    F("description", &T::description),
      F("recent_action", &T::recentAction),     F("needs_action", &T::needsAction),
      F("artifact_urls", &T::artifactUrls),
  };
};

// Both "api_retry" and "api_error" read as this record.
template <>
struct Schema<APIRetryMessage> {
  using T = APIRetryMessage;
  static constexpr std::string_view key = kSystemAPIRetry;
  static constexpr auto fields =
      std::tuple{F("attempt", &T::attempt), F("max_retries", &T::maxRetries),
                 F("retry_delay_ms", &T::retryDelayMs), F("error_status", &T::errorStatus),
                 F("error", &T::error)};

  // The status and the error text each come from the first of several places;
  // the text is then reduced to an error category.
  static void Adjust(T& r, const Object& m) {
    const Object errorObject = Map(m, "error");
    r.errorStatus.reset();
    for (const Value* v : {&m.Get("error_status"), &m.Get("status"), &errorObject.Get("status")}) {
      if (v->IsPresent()) {
        r.errorStatus = jsonvalue::IntValue(*v);
        break;
      }
    }
    std::string text = FirstText(m, {"error_type", "category", "error"});
    if (text.empty()) text = FirstText(errorObject, {"type", "message"});
    r.error = NormalizeAssistantError(text, r.errorStatus);
  }
};

template <>
struct Schema<LocalCommandOutputMessage> {
  using T = LocalCommandOutputMessage;
  static constexpr std::string_view key = "local_command";
  static constexpr std::string_view subtype = kSystemLocalCommandOutput;
  static constexpr auto fields = std::tuple{F("content", &T::content)};
};

template <>
struct Schema<HookStartedMessage> {
  using T = HookStartedMessage;
  static constexpr std::string_view key = kSystemHookStarted;
  static constexpr auto fields = std::tuple{F("hook_id", &T::hookId), F("hook_name", &T::hookName),
                                            F("hook_event", &T::hookEvent)};
};

template <>
struct Schema<HookProgressMessage> {
  using T = HookProgressMessage;
  static constexpr std::string_view key = kSystemHookProgress;
  static constexpr auto fields =
      std::tuple{F("hook_id", &T::hookId), F("hook_name", &T::hookName),
                 F("hook_event", &T::hookEvent), F("stdout", &T::stdOut),
                 F("stderr", &T::stdErr), F("output", &T::output)};
};

template <>
struct Schema<HookResponseMessage> {
  using T = HookResponseMessage;
  static constexpr std::string_view key = kSystemHookResponse;
  static constexpr auto fields = std::tuple{
      F("hook_id", &T::hookId), F("hook_name", &T::hookName), F("hook_event", &T::hookEvent),
      F("output", &T::output),  F("stdout", &T::stdOut),      F("stderr", &T::stdErr),
      F("exit_code", &T::exitCode), F("outcome", &T::outcome)};
};

template <>
struct Schema<HookResponseAckMessage> {
  using T = HookResponseAckMessage;
  static constexpr std::string_view key = kSystemHookResponseAck;
  static constexpr auto fields =
      std::tuple{F("control_request_id", &T::controlRequestId),
                 F("hook_event_name", &T::hookEventName), F("tool_use_id", &T::toolUseId)};
};

template <>
struct Schema<TaskUsage> {
  using T = TaskUsage;
  static constexpr auto fields = std::tuple{F("total_tokens", &T::totalTokens),
                                            F("tool_uses", &T::toolUses),
                                            F("duration_ms", &T::durationMs)};
};

// The keys every task record starts with.
template <class T>
constexpr auto TaskHeader() {
  return std::tuple{F("task_id", &T::taskId), F("tool_use_id", &T::toolUseId),
                    F("agent_id", &T::agentId), F("agent_type", &T::agentType),
                    F("child_session_id", &T::childSessionId)};
}

template <>
struct Schema<TaskStartedMessage> {
  using T = TaskStartedMessage;
  static constexpr std::string_view key = kSystemTaskStarted;
  static constexpr auto fields = std::tuple_cat(
      TaskHeader<T>(),
      std::tuple{F("description", &T::description), F("task_type", &T::taskType),
                 F("workflow_name", &T::workflowName), F("output_file", &T::outputFile),
                 F("parent_task_id", &T::parentTaskId), F("prompt", &T::prompt)});
};

template <>
struct Schema<TaskProgressMessage> {
  using T = TaskProgressMessage;
  static constexpr std::string_view key = kSystemTaskProgress;
  static constexpr auto fields = std::tuple_cat(
      TaskHeader<T>(),
      std::tuple{F("description", &T::description), F("task_type", &T::taskType),
                 F("last_tool_name", &T::lastToolName), F("parent_task_id", &T::parentTaskId),
                 F("summary", &T::summary), F("usage", &T::usage)});
};

template <>
struct Schema<TaskNotificationMessage> {
  using T = TaskNotificationMessage;
  static constexpr std::string_view key = kSystemTaskNotification;
  static constexpr auto fields = std::tuple_cat(
      TaskHeader<T>(),
      std::tuple{F("parent_task_id", &T::parentTaskId), F("status", &T::status),
                 F("output_file", &T::outputFile), F("summary", &T::summary),
                 F("transcript_path", &T::transcriptPath), F("usage", &T::usage)});
};

template <>
struct Schema<TaskUpdatedPatch> {
  using T = TaskUpdatedPatch;
  static constexpr auto fields =
      std::tuple{F("status", &T::status),      F("description", &T::description),
                 F("end_time", &T::endTime),   F("total_paused_ms", &T::totalPausedMs),
                 F("error", &T::error),        F("is_backgrounded", &T::isBackgrounded)};
};

template <>
struct Schema<TaskUpdatedMessage> {
  using T = TaskUpdatedMessage;
  static constexpr std::string_view key = kSystemTaskUpdated;
  static constexpr auto fields =
      std::tuple{F("task_id", &T::taskId), F("patch", &T::patch), F("status", &T::status)};

  // The status is the patch's; the top-level "status" is not read.
  static void Adjust(T& t, const Object&) { t.status = t.patch.status; }
};

template <>
struct Schema<CompactBoundaryMessage> {
  using T = CompactBoundaryMessage;
  static constexpr std::string_view key = kSystemCompactBoundary;
  static constexpr auto fields =
      std::tuple{F("uuid", &T::uuid), F("compact_metadata", &T::compactMetadata, "compactMetadata"),
                 F("summary", &T::summary)};
};

template <>
struct Schema<MicrocompactBoundaryMessage> {
  using T = MicrocompactBoundaryMessage;
  static constexpr std::string_view key = kSystemMicrocompactBoundary;
  static constexpr auto fields = std::tuple{
      F("uuid", &T::uuid), F("content", &T::content), F("level", &T::level),
      F("microcompact_metadata", &T::microcompactMetadata, "microcompactMetadata")};
};

template <>
struct Schema<SnipBoundaryMessage> {
  using T = SnipBoundaryMessage;
  static constexpr std::string_view key = kSystemSnipBoundary;
  static constexpr auto fields =
      std::tuple{F("uuid", &T::uuid), F("snip_metadata", &T::snipMetadata, "snipMetadata"),
                 F("summary", &T::summary)};
};

template <>
struct Schema<ContextCollapseMessage> {
  using T = ContextCollapseMessage;
  static constexpr std::string_view key = kSystemContextCollapse;
  static constexpr auto fields = std::tuple{F("uuid", &T::uuid), F("commits", &T::commits),
                                            F("snapshot", &T::snapshot), F("summary", &T::summary)};
};

template <>
struct Schema<PersistedFile> {
  using T = PersistedFile;
  static constexpr auto fields = std::tuple{F("filename", &T::filename), F("file_id", &T::fileId)};
};

template <>
struct Schema<PersistedFileFailure> {
  using T = PersistedFileFailure;
  static constexpr auto fields = std::tuple{F("filename", &T::filename), F("error", &T::error)};
};

template <>
struct Schema<FilesPersistedMessage> {
  using T = FilesPersistedMessage;
  static constexpr std::string_view key = kSystemFilesPersisted;
  static constexpr auto fields = std::tuple{F("files", &T::files), F("failed", &T::failed),
                                            F("processed_at", &T::processedAt)};
};

template <>
struct Schema<MemorySavedMessage> {
  using T = MemorySavedMessage;
  static constexpr std::string_view key = kSystemMemorySaved;
  static constexpr auto fields =
      std::tuple{F("verb", &T::verb), F("written_paths", &T::writtenPaths, "writtenPaths")};
};

template <>
struct Schema<SessionStateChangedMessage> {
  using T = SessionStateChangedMessage;
  static constexpr std::string_view key = kSystemSessionStateChanged;
  static constexpr auto fields = std::tuple{F("state", &T::state)};
};

template <>
struct Schema<ElicitationCompleteMessage> {
  using T = ElicitationCompleteMessage;
  static constexpr std::string_view key = kSystemElicitationComplete;
  static constexpr auto fields = std::tuple{F("mcp_server_name", &T::mcpServerName),
                                            F("elicitation_id", &T::elicitationId)};
};

using Payload = SystemMessage::Payload;
static_assert(std::is_same_v<std::variant_alternative_t<0, Payload>, std::monostate>);

template <class T>
constexpr std::string_view SubtypeOf() {
  if constexpr (requires { Schema<T>::subtype; }) {
    return Schema<T>::subtype;
  } else {
    return Schema<T>::key;
  }
}

// Fills |out| with the payload whose subtype is |subtype|, if any.
template <size_t I = 1>
void DecodePayload(std::string_view subtype, const Object& m, Payload& out) {
  if constexpr (I < std::variant_size_v<Payload>) {
    using T = std::variant_alternative_t<I, Payload>;
    if (subtype == SubtypeOf<T>()) {
      out.emplace<I>(Decode<T>(m));
      return;
    }
    DecodePayload<I + 1>(subtype, m, out);
  }
}

template <class T>
constexpr bool kIsTask = std::is_same_v<T, TaskStartedMessage> ||
                         std::is_same_v<T, TaskProgressMessage> ||
                         std::is_same_v<T, TaskNotificationMessage> ||
                         std::is_same_v<T, TaskUpdatedMessage>;

struct PayloadWriter {
  MapWriter& out;

  void operator()(const std::monostate&) const {}
  template <Record T>
  void operator()(const T& m) const {
    Put(out, m);
  }
};

}  // namespace

void PutTask(MapWriter& out, const TaskStartedMessage& m) { Put(out, m); }
void PutTask(MapWriter& out, const TaskProgressMessage& m) { Put(out, m); }
void PutTask(MapWriter& out, const TaskNotificationMessage& m) { Put(out, m); }

void PutSystemTask(MapWriter& out, const SystemMessage& s) {
  std::visit(
      [&out](const auto& p) {
        if constexpr (kIsTask<std::remove_cvref_t<decltype(p)>>) Put(out, p);
      },
      s.payload);
}

}  // namespace internal

TaskStartedMessage DecodeTaskStarted(const Object& m) {
  return internal::Decode<TaskStartedMessage>(m);
}
TaskProgressMessage DecodeTaskProgress(const Object& m) {
  return internal::Decode<TaskProgressMessage>(m);
}
TaskNotificationMessage DecodeTaskNotification(const Object& m) {
  return internal::Decode<TaskNotificationMessage>(m);
}
TaskUpdatedMessage DecodeTaskUpdated(const Object& m) {
  return internal::Decode<TaskUpdatedMessage>(m);
}

SystemMessage DecodeSystemMessage(const Object& m) {
  SystemMessage s;
  s.subtype = internal::Str(m, "subtype");
  s.data = m;
  const std::string_view subtype = s.subtype == kSystemAPIError ? kSystemAPIRetry : s.subtype;
  internal::DecodePayload(subtype, m, s.payload);
  return s;
}

Object SystemMessage::ToMap() const {
  internal::MapWriter w(3);
  w.Text("subtype", subtype);
  std::visit(internal::PayloadWriter{w}, payload);
  w.Map("data", data);
  return w.Done();
}

}  // namespace quarn::protocol
