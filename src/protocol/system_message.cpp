/*
 * Turns the JSON object of a system message into a SystemMessage with a typed payload, and back.
 * DecodeSystemMessage takes the subtype, DecodePayload finds the variant alternative that answers
 * to it, and Decode runs one Read per entry of that type's Schema. ToMap visits the payload and
 * runs one Write per entry of the same Schema. The overload of Read or Write is picked by the
 * member's type, so nested records recurse through the same two functions. A subtype with no match
 * leaves the payload empty, while Data still holds the whole message.
 */
#include "quarn/protocol/system_message.h"

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "protocol/internal.h"
#include "protocol/lenient/readers.h"

// Every record here maps its members one to one onto keys of the message
// object, so each record lists its keys once and that list drives both the
// decoder and the record's own JSON form.

namespace quarn::protocol {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace internal {

// An empty list writes no key at all, so a reader of the result cannot tell empty from missing.
MapWriter& MapWriter::Texts(std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return *this;
  List l = List::New(v.size());
  for (const auto& s : v) l.Append(Value(s));
  obj_.Set(key, Value(std::move(l)));
  return *this;
}

// The same rule for lists of objects: the key appears once there is at least one item.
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
  // The member pointer carries the member's type, which is how the right Read and Write overloads
  // are found at compile time.
  M T::*member;
  std::string_view alt;
};

// Lets the compiler deduce T and M from the member pointer, so a schema row needs just the key and
// the member.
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

// True for types whose Schema is specialised. The primary template is declared without a body, so
// for other types, such as Object, the test is false and they stay out of the Record overloads
// below. Specialise a Schema before anything tests its type, because the answer must not change
// later in the program.
template <class T>
concept Record = requires { Schema<T>::fields; };

// Looks for a member with exactly this name; having one is enough for Decode and Encode to handle
// it, without a schema row.
template <class T>
concept HasAdditional = requires(T t) { t.Additional; };

// Declared ahead because the Read and Write overloads for nested records call Decode and Encode,
// which in turn call Read and Write.
template <Record T>
T Decode(const Object& m);
template <Record T>
Object Encode(const T& t);

// First of one overload per member type. Strings, string lists and plain objects honour |alt|. The
// overloads that leave that parameter unnamed ignore it, so a second spelling given to a number, a
// bool or a nested record has no effect.
void Read(const Object& m, std::string_view key, std::string_view alt, std::string& out) {
  out = alt.empty() ? Str(m, key) : FirstText(m, {key, alt});
}
void Read(const Object& m, std::string_view key, std::string_view alt,
          std::vector<std::string>& out) {
  // An empty list under |key| still wins over a filled one under |alt|.
  out = Strings(m, alt.empty() || HasValue(m, key) ? key : alt);
}
// The output is a non-const reference, so a member of another integer type fails to compile
// instead of being converted.
void Read(const Object& m, std::string_view key, std::string_view, int64_t& out) {
  out = Int(m, key);
}
// Kept apart from the plain integer so that a missing number can be told from zero.
void Read(const Object& m, std::string_view key, std::string_view, std::optional<int64_t>& out) {
  out = IntIfSet(m, key);
}
void Read(const Object& m, std::string_view key, std::string_view, bool& out) {
  out = lenient::MessageBool(m.Get(key));
}
void Read(const Object& m, std::string_view key, std::string_view alt, Object& out) {
  out = alt.empty() ? Map(m, key) : FirstFilledMap(m, key, alt);
}
void Read(const Object& m, std::string_view key, std::string_view, std::vector<Object>& out) {
  out = jsonvalue::MapSliceValue(m.Get(key));
}
// Decodes even when the key is missing, from whatever Map gives for it, so the nested record's
// Adjust, if it has one, runs as well.
template <Record R>
void Read(const Object& m, std::string_view key, std::string_view, R& out) {
  out = Decode<R>(Map(m, key));
}
// Appends without clearing, which relies on |out| belonging to the fresh record that Decode has
// just made.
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
  // Always would write the key even for an empty list, so the empty case has to leave before it.
  if (v.empty()) return;
  List l = List::New(v.size());
  for (const R& r : v) l.Append(Value(Encode(r)));
  w.Always(key, Value(std::move(l)));
}

// Expands the field tuple into one Read per row, run from left to right. For StatusSystemMessage
// that is a Read of "status" into Status, then a Read of "permission_mode" or "permissionMode"
// into PermissionMode.
template <Record T>
T Decode(const Object& m) {
  T t;
  std::apply([&](const auto&... f) { (Read(m, f.key, f.alt, t.*f.member), ...); },
             Schema<T>::fields);
  // Holds the whole message, including the keys already read into members, not just the unknown
  // ones.
  if constexpr (HasAdditional<T>) t.Additional = m;
  // Runs last because it may replace what the rows have read. It is found by trying the call, so
  // an Adjust whose parameters do not fit is skipped without a compile error.
  if constexpr (requires { Schema<T>::Adjust(t, m); }) Schema<T>::Adjust(t, m);
  return t;
}

template <Record T>
Object Encode(const T& t) {
  // Counts the rows at compile time to size the writer: HookStartedMessage has three rows, giving
  // 3, or 4 if the record has an Additional member.
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;
  MapWriter w(n + (HasAdditional<T> ? 1 : 0));
  std::apply([&](const auto&... f) { (Write(w, f.key, t.*f.member), ...); }, Schema<T>::fields);
  if constexpr (HasAdditional<T>) w.Map("additional", t.Additional);
  return w.Done();
}

// The payload under its own key.
template <Record T>
void Put(MapWriter& out, const T& m) {
  // Written even if the payload's members are all empty, so the key still shows which kind of
  // payload it was.
  out.Always(Schema<T>::key, Value(Encode(m)));
}

template <>
struct Schema<InitMCPServerStatus> {
  using T = InitMCPServerStatus;
  // With no |key|, this record can be nested in others but cannot be a payload, since Put and
  // SubtypeOf both need one.
  static constexpr auto fields = std::tuple{F("name", &T::Name), F("status", &T::Status)};
};

template <>
struct Schema<InitPlugin> {
  using T = InitPlugin;
  static constexpr auto fields =
      std::tuple{F("name", &T::Name), F("path", &T::Path), F("source", &T::Source)};
};

template <>
struct Schema<InitSystemMessage> {
  using T = InitSystemMessage;
  static constexpr std::string_view key = kSystemInit;
  // One key can feed two members. A message with just "zudoza_zuzo_version" fills RuntimeVersion
  // through the second spelling and RodavaZoreVersion directly, so removing either row changes
  // what is read from such a message.
  static constexpr auto fields = std::tuple{
      F("agents", &T::Agents),
      F("api_key_source", &T::APIKeySource, "apiKeySource"),
      F("betas", &T::Betas),
      F("runtime_version", &T::RuntimeVersion, "zudoza_zuzo_version"),
      F("zudoza_zuzo_version", &T::RodavaZoreVersion),
      F("cwd", &T::CWD),
      F("tools", &T::Tools),
      F("mcp_servers", &T::MCPServers),
      F("model", &T::Model),
      F("permission_mode", &T::PermissionMode, "permissionMode"),
      F("slash_commands", &T::SlashCommands),
      F("output_style", &T::OutputStyle),
      F("skills", &T::Skills),
      F("plugins", &T::Plugins),
      F("fast_mode_state", &T::FastModeState),
  };
};

template <>
struct Schema<StatusSystemMessage> {
  using T = StatusSystemMessage;
  static constexpr std::string_view key = kSystemStatus;
  // {"permissionMode": "plan"} is read into PermissionMode and written back as "permission_mode",
  // so the output does not keep the spelling of the input.
  static constexpr auto fields = std::tuple{
      F("status", &T::Status), F("permission_mode", &T::PermissionMode, "permissionMode")};
};

template <>
struct Schema<InformationalSystemMessage> {
  using T = InformationalSystemMessage;
  static constexpr std::string_view key = kSystemInformational;
  static constexpr auto fields =
      std::tuple{F("content", &T::Content), F("level", &T::Level), F("tool_use_id", &T::ToolUseID),
                 F("prevent_continuation", &T::PreventContinuation)};
};

template <>
struct Schema<PostTurnSummaryMessage> {
  using T = PostTurnSummaryMessage;
  static constexpr std::string_view key = kSystemPostTurnSummary;
  static constexpr auto fields = std::tuple{
      F("summarizes_uuid", &T::SummarizesUUID), F("status_category", &T::StatusCategory),
      F("status_detail", &T::StatusDetail),     F("is_noteworthy", &T::IsNoteworthy),
      F("title", &T::Title),                    F("description", &T::Description),
      F("recent_action", &T::RecentAction),     F("needs_action", &T::NeedsAction),
      F("artifact_urls", &T::ArtifactURLs),
  };
};

// Both "api_retry" and "api_error" read as this record.
template <>
struct Schema<APIRetryMessage> {
  using T = APIRetryMessage;
  static constexpr std::string_view key = kSystemAPIRetry;
  // The rows for "error_status" and "error" are needed for writing. What they read is replaced by
  // Adjust.
  static constexpr auto fields =
      std::tuple{F("attempt", &T::Attempt), F("max_retries", &T::MaxRetries),
                 F("retry_delay_ms", &T::RetryDelayMS), F("error_status", &T::ErrorStatus),
                 F("error", &T::Error)};

  // The status and the error text each come from the first of several places;
  // the text is then reduced to an error category.
  static void Adjust(T& r, const Object& m) {
    // "error" may be plain text or an object with its own status, type and message, so it is
    // looked at both ways. The named copy also has to outlive the pointers taken in the loop
    // below.
    const Object errorObject = Map(m, "error");
    // Drops what the row read, so the status stays unset if none of the three places has a value.
    r.ErrorStatus.reset();
    // Order decides: {"status": 503, "error": {"status": 500}} gives 503. The first value present
    // ends the search, whatever its type.
    for (const Value* v : {&m.Get("error_status"), &m.Get("status"), &errorObject.Get("status")}) {
      if (v->IsPresent()) {
        r.ErrorStatus = jsonvalue::IntValue(*v);
        break;
      }
    }
    std::string text = FirstText(m, {"error_type", "category", "error"});
    // The error object is a fallback for when the top-level keys give no text, and its type is
    // preferred to its message.
    if (text.empty()) text = FirstText(errorObject, {"type", "message"});
    // Takes the status as well as the text, so it has to come after the loop that settles the
    // status.
    r.Error = NormalizeAssistantError(text, r.ErrorStatus);
  }
};

template <>
struct Schema<LocalCommandOutputMessage> {
  using T = LocalCommandOutputMessage;
  // The one payload whose key differs from its subtype: it is matched by |subtype| but written
  // under "local_command".
  static constexpr std::string_view key = "local_command";
  static constexpr std::string_view subtype = kSystemLocalCommandOutput;
  static constexpr auto fields = std::tuple{F("content", &T::Content)};
};

template <>
struct Schema<HookStartedMessage> {
  using T = HookStartedMessage;
  static constexpr std::string_view key = kSystemHookStarted;
  static constexpr auto fields = std::tuple{F("hook_id", &T::HookID), F("hook_name", &T::HookName),
                                            F("hook_event", &T::HookEvent)};
};

template <>
struct Schema<HookProgressMessage> {
  using T = HookProgressMessage;
  static constexpr std::string_view key = kSystemHookProgress;
  static constexpr auto fields =
      std::tuple{F("hook_id", &T::HookID), F("hook_name", &T::HookName),
                 F("hook_event", &T::HookEvent), F("stdout", &T::Stdout),
                 F("stderr", &T::Stderr), F("output", &T::Output)};
};

template <>
struct Schema<HookResponseMessage> {
  using T = HookResponseMessage;
  static constexpr std::string_view key = kSystemHookResponse;
  static constexpr auto fields = std::tuple{
      F("hook_id", &T::HookID), F("hook_name", &T::HookName), F("hook_event", &T::HookEvent),
      F("output", &T::Output),  F("stdout", &T::Stdout),      F("stderr", &T::Stderr),
      F("exit_code", &T::ExitCode), F("outcome", &T::Outcome)};
};

template <>
struct Schema<HookResponseAckMessage> {
  using T = HookResponseAckMessage;
  static constexpr std::string_view key = kSystemHookResponseAck;
  static constexpr auto fields =
      std::tuple{F("control_request_id", &T::ControlRequestID),
                 F("hook_event_name", &T::HookEventName), F("tool_use_id", &T::ToolUseID)};
};

template <>
struct Schema<TaskUsage> {
  using T = TaskUsage;
  // Has no |key| because it is not a payload of its own.
  static constexpr auto fields = std::tuple{F("total_tokens", &T::TotalTokens),
                                            F("tool_uses", &T::ToolUses),
                                            F("duration_ms", &T::DurationMS)};
};

// The keys every task record starts with.
template <class T>
constexpr auto TaskHeader() {
  // A template because member pointers are tied to the record type, so one shared constant would
  // not do. T must have all five members or the schema does not compile.
  return std::tuple{F("task_id", &T::TaskID), F("tool_use_id", &T::ToolUseID),
                    F("agent_id", &T::AgentID), F("agent_type", &T::AgentType),
                    F("child_session_id", &T::ChildSessionID)};
}

template <>
struct Schema<TaskStartedMessage> {
  using T = TaskStartedMessage;
  static constexpr std::string_view key = kSystemTaskStarted;
  // tuple_cat gives one flat tuple, here five header rows and six more, so Decode and Encode see
  // eleven rows and no nesting.
  static constexpr auto fields = std::tuple_cat(
      TaskHeader<T>(),
      std::tuple{F("description", &T::Description), F("task_type", &T::TaskType),
                 F("workflow_name", &T::WorkflowName), F("output_file", &T::OutputFile),
                 F("parent_task_id", &T::ParentTaskID), F("prompt", &T::Prompt)});
};

template <>
struct Schema<TaskProgressMessage> {
  using T = TaskProgressMessage;
  static constexpr std::string_view key = kSystemTaskProgress;
  static constexpr auto fields = std::tuple_cat(
      TaskHeader<T>(),
      std::tuple{F("description", &T::Description), F("task_type", &T::TaskType),
                 F("last_tool_name", &T::LastToolName), F("parent_task_id", &T::ParentTaskID),
                 F("summary", &T::Summary), F("usage", &T::Usage)});
};

template <>
struct Schema<TaskNotificationMessage> {
  using T = TaskNotificationMessage;
  static constexpr std::string_view key = kSystemTaskNotification;
  // A task's status appears in this record and in TaskUpdatedMessage; the started and progress
  // records have no such row.
  static constexpr auto fields = std::tuple_cat(
      TaskHeader<T>(),
      std::tuple{F("parent_task_id", &T::ParentTaskID), F("status", &T::Status),
                 F("output_file", &T::OutputFile), F("summary", &T::Summary),
                 F("transcript_path", &T::TranscriptPath), F("usage", &T::Usage)});
};

template <>
struct Schema<TaskUpdatedPatch> {
  using T = TaskUpdatedPatch;
  // Read as a nested record under "patch" of the update message, whose Adjust then uses the status
  // found here.
  static constexpr auto fields =
      std::tuple{F("status", &T::Status),      F("description", &T::Description),
                 F("end_time", &T::EndTime),   F("total_paused_ms", &T::TotalPausedMS),
                 F("error", &T::Error),        F("is_backgrounded", &T::IsBackgrounded)};
};

template <>
struct Schema<TaskUpdatedMessage> {
  using T = TaskUpdatedMessage;
  static constexpr std::string_view key = kSystemTaskUpdated;
  // "status" is listed so that it gets written. {"status": "a", "patch": {"status": "b"}} ends
  // with Status "b", and Adjust can rely on Patch because the rows are read before it runs.
  static constexpr auto fields =
      std::tuple{F("task_id", &T::TaskID), F("patch", &T::Patch), F("status", &T::Status)};

  // The status is the patch's; the top-level "status" is not read.
  static void Adjust(T& t, const Object&) { t.Status = t.Patch.Status; }
};

template <>
struct Schema<CompactBoundaryMessage> {
  using T = CompactBoundaryMessage;
  static constexpr std::string_view key = kSystemCompactBoundary;
  static constexpr auto fields =
      std::tuple{F("uuid", &T::UUID), F("compact_metadata", &T::CompactMetadata, "compactMetadata"),
                 F("summary", &T::Summary)};
};

template <>
struct Schema<MicrocompactBoundaryMessage> {
  using T = MicrocompactBoundaryMessage;
  static constexpr std::string_view key = kSystemMicrocompactBoundary;
  static constexpr auto fields = std::tuple{
      F("uuid", &T::UUID), F("content", &T::Content), F("level", &T::Level),
      F("microcompact_metadata", &T::MicrocompactMetadata, "microcompactMetadata")};
};

template <>
struct Schema<SnipBoundaryMessage> {
  using T = SnipBoundaryMessage;
  static constexpr std::string_view key = kSystemSnipBoundary;
  static constexpr auto fields =
      std::tuple{F("uuid", &T::UUID), F("snip_metadata", &T::SnipMetadata, "snipMetadata"),
                 F("summary", &T::Summary)};
};

template <>
struct Schema<ContextCollapseMessage> {
  using T = ContextCollapseMessage;
  static constexpr std::string_view key = kSystemContextCollapse;
  static constexpr auto fields = std::tuple{F("uuid", &T::UUID), F("commits", &T::Commits),
                                            F("snapshot", &T::Snapshot), F("summary", &T::Summary)};
};

template <>
struct Schema<PersistedFile> {
  using T = PersistedFile;
  static constexpr auto fields = std::tuple{F("filename", &T::Filename), F("file_id", &T::FileID)};
};

template <>
struct Schema<PersistedFileFailure> {
  using T = PersistedFileFailure;
  static constexpr auto fields = std::tuple{F("filename", &T::Filename), F("error", &T::Error)};
};

template <>
struct Schema<FilesPersistedMessage> {
  using T = FilesPersistedMessage;
  static constexpr std::string_view key = kSystemFilesPersisted;
  static constexpr auto fields = std::tuple{F("files", &T::Files), F("failed", &T::Failed),
                                            F("processed_at", &T::ProcessedAt)};
};

template <>
struct Schema<MemorySavedMessage> {
  using T = MemorySavedMessage;
  static constexpr std::string_view key = kSystemMemorySaved;
  static constexpr auto fields =
      std::tuple{F("verb", &T::Verb), F("written_paths", &T::WrittenPaths, "writtenPaths")};
};

template <>
struct Schema<SessionStateChangedMessage> {
  using T = SessionStateChangedMessage;
  static constexpr std::string_view key = kSystemSessionStateChanged;
  static constexpr auto fields = std::tuple{F("state", &T::State)};
};

template <>
struct Schema<ElicitationCompleteMessage> {
  using T = ElicitationCompleteMessage;
  static constexpr std::string_view key = kSystemElicitationComplete;
  static constexpr auto fields = std::tuple{F("mcp_server_name", &T::MCPServerName),
                                            F("elicitation_id", &T::ElicitationID)};
};

using Payload = SystemMessage::PayloadVariant;
// DecodePayload starts at alternative 1, and a default-made variant holds alternative 0. Both
// depend on the empty state coming first.
static_assert(std::is_same_v<std::variant_alternative_t<0, Payload>, std::monostate>);

template <class T>
constexpr std::string_view SubtypeOf() {
  // Tests for the optional |subtype| at compile time. LocalCommandOutputMessage takes this branch,
  // and a schema without it uses its |key|.
  if constexpr (requires { Schema<T>::subtype; }) {
    return Schema<T>::subtype;
  } else {
    return Schema<T>::key;
  }
}

// Fills |out| with the payload whose subtype is |subtype|, if any.
template <size_t I = 1>
void DecodePayload(std::string_view subtype, const Object& m, Payload& out) {
  // Ends the recursion after the last alternative. If nothing matched, |out| is left as it came
  // in, which for a new SystemMessage is the empty state.
  if constexpr (I < std::variant_size_v<Payload>) {
    using T = std::variant_alternative_t<I, Payload>;
    // The first match wins, so two payloads sharing a subtype would leave the later one
    // unreachable. A new alternative in the variant needs a Schema with a key, or this does not
    // compile.
    if (subtype == SubtypeOf<T>()) {
      out.emplace<I>(Decode<T>(m));
      return;
    }
    DecodePayload<I + 1>(subtype, m, out);
  }
}

// The list is kept by hand: a new task payload that is not added here is passed over by
// PutSystemTask without an error.
template <class T>
constexpr bool kIsTask = std::is_same_v<T, TaskStartedMessage> ||
                         std::is_same_v<T, TaskProgressMessage> ||
                         std::is_same_v<T, TaskNotificationMessage> ||
                         std::is_same_v<T, TaskUpdatedMessage>;

struct SystemPayloadWriter {
  // A reference, so the writer has to outlive this visitor.
  MapWriter& out;

  // An unknown subtype adds no payload key; the map then has at most "subtype" and "data".
  void operator()(const std::monostate&) const {}
  template <Record T>
  void operator()(const T& m) const {
    Put(out, m);
  }
};

}  // namespace

// These overloads give other code a way to Put a task record, since Put and the schemas are local
// to this unnamed namespace.
void PutTask(MapWriter& out, const TaskStartedMessage& m) { Put(out, m); }
void PutTask(MapWriter& out, const TaskProgressMessage& m) { Put(out, m); }
void PutTask(MapWriter& out, const TaskNotificationMessage& m) { Put(out, m); }

// Writes the payload if it is one of the four task records, and otherwise leaves |out| unchanged.
void PutSystemTask(MapWriter& out, const SystemMessage& s) {
  std::visit(
      [&out](const auto& p) {
        if constexpr (kIsTask<std::remove_cvref_t<decltype(p)>>) Put(out, p);
      },
      s.Payload);
}

}  // namespace internal

// This and the three functions after it do not look at "subtype"; the caller must already know
// which record the message holds.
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
  s.Subtype = internal::Str(m, "subtype");
  s.Data = m;
  // The alias is used for the lookup alone. Subtype keeps the value received, so an "api_error"
  // message is written back with that subtype and its payload under the retry record's key.
  const std::string_view subtype = s.Subtype == kSystemAPIError ? kSystemAPIRetry : s.Subtype;
  internal::DecodePayload(subtype, m, s.Payload);
  return s;
}

Object SystemMessage::ToMap() const {
  // Room for the subtype, one payload and the data.
  internal::MapWriter w(3);
  w.Text("subtype", Subtype);
  std::visit(internal::SystemPayloadWriter{w}, Payload);
  // The source message goes out next to the typed payload, so keys that no schema lists are still
  // there.
  w.Map("data", Data);
  return w.Done();
}

}  // namespace quarn::protocol
