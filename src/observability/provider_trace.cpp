/*
 * Turns diagnostic events into JSON lines appended to one file per session id. The handler closure
 * shares one state object, whose mutex is held for the whole of an event. Each event is cut down
 * to the attributes listed for its component and event name, its streamed body is folded,
 * credential headers are blanked, and the result is stamped with the identity of its query.
 * Provider events may lack that identity, so request_start stores it under the diagnostic call id
 * and later events of the call look it up until a terminal event removes it. Events without a key
 * list or a query id leave no line.
 */
#include "observability/provider_trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "observability/provider_trace_internal.h"
#include "platform/env/env.h"
#include "platform/file/descriptor.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::observability {

using jsonvalue::Object;
using jsonvalue::Value;

namespace {

constexpr int kTraceFormatVersion = 2;
// The dot is part of the prefix, so a component named just "provider" does not count as one.
constexpr std::string_view kProviderPrefix = "provider.";
constexpr std::string_view kRedacted = "[redacted]";

using KeyList = std::span<const std::string_view>;

// These lists decide what reaches the trace: an attribute not named in the list for its event is
// dropped, so a new attribute has to be added here before it shows up.
constexpr std::string_view kQueryStartKeys[] = {"runtime_session_id", "model", "max_turns"};
constexpr std::string_view kQueryEndKeys[] = {"duration_ms", "num_turns", "stop_reason",
                                              "is_error", "suppress_result"};
constexpr std::string_view kAPIRetryKeys[] = {"attempt", "max_retries", "retry_delay_ms",
                                              "error_status"};
constexpr std::string_view kToolStartKeys[] = {"tool_name", "tool_use_id", "input_keys"};
constexpr std::string_view kToolEndKeys[] = {"tool_use_id", "duration_ms", "is_error"};
// body_compacted and body_raw_lines pass through when the event already carries them.
// compactProviderDebugAttributes sets the same names later, after the projection, so its values do
// not depend on this list.
constexpr std::string_view kRequestStartKeys[] = {
    "diagnostic_call_id", "model", "endpoint", "body", "body_truncated", "body_compacted",
    "body_raw_lines"};
constexpr std::string_view kResponseErrorKeys[] = {"diagnostic_call_id", "request_id", "status",
                                                   "duration_ms", "error", "response_sections",
                                                   "stop_reason"};
// Besides the two completion events this list serves stream_error, which therefore keeps its body,
// unlike request_error and response_error.
constexpr std::string_view kResponseEndKeys[] = {
    "diagnostic_call_id", "request_id", "status", "duration_ms", "error", "response_sections",
    "stop_reason", "body", "body_truncated", "body_compacted", "body_raw_lines"};
constexpr std::string_view kCompactKeys[] = {
    "runtime_session_id", "boundary_id", "trigger", "reason", "strategy", "tokensBefore",
    "tokensAfter", "messagesBefore", "messagesAfter", "level", "commit_count"};
// Looked up inside the nested "prompt_cache" object, not among the event's own attributes.
constexpr std::string_view kCacheKeys[] = {"request_prefix_hash",
                                           "messages",
                                           "tools_count",
                                           "message_cache_marker_index",
                                           "message_cache_expected_marker_index",
                                           "message_cache_marker_role",
                                           "skip_write",
                                           "time_since_previous_request_ms",
                                           "break_reasons",
                                           "input_tokens",
                                           "cache_read_input_tokens",
                                           "cache_creation_input_tokens",
                                           "cache_deleted_input_tokens",
                                           "output_tokens",
                                           "total_input_tokens",
                                           "cache_break_detected",
                                           "cache_read_drop_tokens"};

// Header names whose values are credentials; compared trimmed, ignoring case.
constexpr std::string_view kSecretHeaderNames[] = {
    "authorization", "proxy-authorization", "x-api-key", "api-key", "cookie", "set-cookie"};

// The identity of the query behind an event, with every text trimmed. An empty QueryID means the
// query is unknown, and handle() then writes nothing.
struct TraceExecution {
  std::string QueryID;
  std::string ParentQueryID;
  std::string RoundID;
  std::string Lane;
  std::string QuerySource;
};

TraceExecution traceExecutionFromAttributes(const Object& attrs) {
  return TraceExecution{jsonvalue::TrimmedStringValue(attrs.Get("query_id")),
                        jsonvalue::TrimmedStringValue(attrs.Get("parent_query_id")),
                        jsonvalue::TrimmedStringValue(attrs.Get("agent_round_id")),
                        jsonvalue::TrimmedStringValue(attrs.Get("lane")),
                        jsonvalue::TrimmedStringValue(attrs.Get("query_source"))};
}

bool isProviderComponent(std::string_view component) {
  return component.starts_with(kProviderPrefix);
}

// The events that end a provider call and free its CallTable entry. Each of them must also have a
// key list in projectionKeys, because handle() returns before Forget when there is no projection.
bool traceTerminalProviderEvent(std::string_view event) {
  return event == "request_error" || event == "response_error" || event == "stream_error" ||
         event == "response_complete" || event == "stream_complete";
}

// Picks the list of attributes to keep; nullopt means the event is not traced at all, which
// differs from a traced event whose attributes all turn out missing.
std::optional<KeyList> projectionKeys(std::string_view component, std::string_view event) {
  if (component == "runtime.query") {
    if (event == "query_start") return KeyList(kQueryStartKeys);
    if (event == "query_complete" || event == "query_error") return KeyList(kQueryEndKeys);
    if (event == "api_retry") return KeyList(kAPIRetryKeys);
    return std::nullopt;
  }
  if (component == "runtime.tool") {
    if (event == "tool_start") return KeyList(kToolStartKeys);
    if (event == "tool_complete" || event == "tool_error") return KeyList(kToolEndKeys);
    return std::nullopt;
  }
  if (isProviderComponent(component)) {
    if (event == "request_start") return KeyList(kRequestStartKeys);
    if (event == "request_error" || event == "response_error") return KeyList(kResponseErrorKeys);
    if (event == "stream_error" || event == "stream_complete" || event == "response_complete") {
      return KeyList(kResponseEndKeys);
    }
    return std::nullopt;
  }
  // Every compaction event except compact_start is traced, whatever its name, whereas the other
  // components accept only the names listed above.
  if (component == "runtime.compact" && event != "compact_start") return KeyList(kCompactKeys);
  return std::nullopt;
}

// Present, not null and not an empty text.
void copyTraceAttributes(const Object& src, Object& dst, KeyList keys) {
  for (std::string_view key : keys) {
    const Value* v = src.Find(key);
    if (v == nullptr || v->IsAbsent()) continue;
    // Only empty texts are skipped here: false and 0 are kept, so an is_error of false still
    // appears in the trace.
    if (v->IsString() && v->AsString().empty()) continue;
    dst.Set(key, *v);
  }
}

// Adds the listed prompt-cache figures as one nested "cache" object. When none of them has a value
// the member is left out rather than written empty.
void projectTraceCache(const Object& attrs, Object& projection) {
  Object cache = jsonvalue::MapValue(attrs.Get("prompt_cache"));
  if (cache.empty()) return;
  Object kept = Object::New();
  copyTraceAttributes(cache, kept, kCacheKeys);
  if (!kept.empty()) projection.Set("cache", Value(std::move(kept)));
}

// The pieces are views into |text|, which must outlive them. There is one more piece than there
// are newlines: "a\n\nb" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Works on a clone and returns it unchanged when there is no body or the body cannot be folded.
// Otherwise the folded body replaces the original, and body_raw_lines records how many lines the
// trimmed original had.
Object compactProviderDebugAttributes(const Object& projection) {
  Object out = jsonvalue::CloneMap(projection);
  const std::string body = jsonvalue::TrimmedStringValue(out.Get("body"));
  if (body.empty()) return out;
  std::optional<std::string> compacted = internal::compactProviderDebugStreamBody(body);
  if (!compacted) return out;
  out.Set("body", Value(std::move(*compacted)));
  out.Set("body_compacted", Value(true));
  out.Set("body_raw_lines", Value(static_cast<int64_t>(splitLines(body).size())));
  return out;
}

bool isSecretHeaderName(std::string_view key) {
  std::string_view k = platform::TrimSpaceView(key);
  for (std::string_view name : kSecretHeaderNames) {
    if (platform::EqualFold(k, name)) return true;
  }
  return false;
}

// Replaces the values of credential headers anywhere in |v|, keeping the
// names, so a trace never holds a key or token.
void redactSecretHeaders(Value& v) {
  if (v.IsObject()) {
    std::vector<std::string> keys;
    // The names are copied first so that the loop does not walk the members while their values are
    // being replaced.
    for (const jsonvalue::Member& m : v.Members()) keys.push_back(std::string(m.key));
    for (const std::string& key : keys) {
      Value* child = v.FindMutable(key);
      if (child == nullptr) continue;
      // The name is tested before the kind of value, so an object or list under a credential name
      // is replaced whole instead of being searched.
      if (isSecretHeaderName(key) && child->IsPresent()) {
        *child = Value(kRedacted);
      } else if (child->IsObject() || child->IsList() || child->IsStringMap()) {
        redactSecretHeaders(*child);
      }
    }
  } else if (v.IsList()) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (Value* child = v.MutableAt(i)) redactSecretHeaders(*child);
    }
  } else if (const jsonvalue::StringMap* headers = v.AsStringMap()) {
    bool secret = false;
    for (const auto& [key, value] : *headers) secret = secret || isSecretHeaderName(key);
    if (!secret) return;
    // The map is only readable through this pointer, so a changed copy replaces the whole value.
    // Maps without a credential name return above and are not copied.
    jsonvalue::StringMap copy = *headers;
    for (auto& [key, value] : copy) {
      if (isSecretHeaderName(key)) value = std::string(kRedacted);
    }
    v = Value::StringMapOf(std::move(copy));
  }
}

void writeStderrLine(const std::string& line) {
  // Nowhere to report a failed write of standard error.
  platform::IgnoreResult(platform::WriteAll(STDERR_FILENO, line));
}

// Encodes the whole record before touching the file, so a record that cannot be encoded appends
// nothing.
platform::Result<void> appendJSONLine(const std::string& path, const Object& record) {
  jsonvalue::WriteOptions options;
  options.EscapeHTML = true;
  platform::Result<std::string> line = jsonvalue::Encode(Value(record), options);
  if (!line) return platform::Fail(line.error());
  return platform::AppendLine(path, *line, filesystem::PrivateFileMode());
}

// The query of each provider call in flight, by call id. A call that never
// reports a terminal event (abandoned, or its emitter failed) would stay for
// the whole session, so the oldest calls make room beyond a fixed number.
class CallTable {
 public:
  void Remember(const std::string& callID, const TraceExecution& exec) {
    // Dropping an earlier entry first gives a repeated id a new place in the order. Without it,
    // emplace would keep the old execution, and order_ would hold two numbers for one id.
    Forget(callID);
    const uint64_t seq = next_++;
    calls_.emplace(callID, Entry{seq, exec});
    order_.emplace(seq, callID);
    // With the limit of 1024, the 1025th call pushes out the one with the lowest number. calls_ is
    // erased first because the id used for the lookup lives in the order_ entry.
    while (calls_.size() > internal::kMaxTrackedProviderCalls) {
      auto oldest = order_.begin();
      calls_.erase(oldest->second);
      order_.erase(oldest);
    }
  }
  // Returns a copy, so the result outlives a later Forget. An unknown id gives an empty execution,
  // which handle() treats as having no query.
  TraceExecution Find(std::string_view callID) const {
    auto it = calls_.find(callID);
    return it == calls_.end() ? TraceExecution{} : it->second.exec;
  }
  void Forget(std::string_view callID) {
    auto it = calls_.find(callID);
    if (it == calls_.end()) return;
    order_.erase(it->second.seq);
    calls_.erase(it);
  }

 private:
  // Both maps describe the same calls: seq is the entry's key in order_, and order_ leads back to
  // the call id. Any change to one map must be matched in the other.
  struct Entry {
    uint64_t seq;
    TraceExecution exec;
  };
  // std::less<> allows lookups by string_view without building a string.
  std::map<std::string, Entry, std::less<>> calls_;
  std::map<uint64_t, std::string> order_;  // oldest first
  uint64_t next_ = 0;
};

// State shared by all copies of one handler. The mutex guards the call table and also keeps
// records from concurrent events from being appended at the same time; cwd, sessionID and dir are
// set before the handler exists and are only read afterwards.
struct TraceHandlerState {
  std::mutex mu;
  CallTable calls;
  std::string cwd;
  std::function<std::string()> sessionID;
  std::string dir;

  void handle(const DiagnosticEvent& ev);
};

void TraceHandlerState::handle(const DiagnosticEvent& ev) {
  std::lock_guard lock(mu);
  const Object& attrs = ev.Attributes;
  TraceExecution exec = traceExecutionFromAttributes(attrs);
  const std::string callID = jsonvalue::TrimmedStringValue(attrs.Get("diagnostic_call_id"));
  const bool provider = isProviderComponent(ev.Component);
  if (provider) {
    // An event's own query id wins over the table. Only calls with both ids are stored, so looking
    // up an empty call id finds nothing, and a found entry replaces the whole execution, lane and
    // source included.
    if (ev.Event == "request_start" && !callID.empty() && !exec.QueryID.empty()) {
      calls.Remember(callID, exec);
    } else if (exec.QueryID.empty()) {
      exec = calls.Find(callID);
    }
  }
  std::optional<Object> projection =
      internal::projectTraceAttributes(ev.Component, ev.Event, attrs);
  if (!projection || exec.QueryID.empty()) return;
  // Redaction runs after folding, on the attributes in the form in which they will be written.
  Value traced(compactProviderDebugAttributes(*projection));
  redactSecretHeaders(traced);
  // The early return above strands no entry: each terminal event has a key list, and entries are
  // stored only with a query id, so a stored call always gets this far.
  if (provider && traceTerminalProviderEvent(ev.Event)) calls.Forget(callID);

  // The callback runs with the mutex held, so it must not send an event to this same handler:
  // std::mutex is not recursive. Asking on each record means that a changed session id moves later
  // records to another file.
  const std::string safeID = internal::debugLogSessionID(sessionID ? sessionID() : "");
  // Twelve is the number of members when all the optional ones are set; they are added in
  // alphabetical order.
  Object record = Object::New(12);
  if (!exec.RoundID.empty()) record.Set("agent_round_id", Value(exec.RoundID));
  record.Set("attrs", std::move(traced));
  record.Set("component", Value(platform::TrimSpace(ev.Component)));
  if (ev.Component == "runtime.query" && ev.Event == "query_start") {
    record.Set("cwd", Value(platform::TrimSpace(cwd)));
  }
  record.Set("event", Value(platform::TrimSpace(ev.Event)));
  record.Set("lane", Value(exec.Lane));
  if (!exec.ParentQueryID.empty()) record.Set("parent_query_id", Value(exec.ParentQueryID));
  record.Set("query_id", Value(exec.QueryID));
  if (!exec.QuerySource.empty()) record.Set("query_source", Value(exec.QuerySource));
  record.Set("session_id", Value(safeID));
  record.Set("ts", Value(platform::FormatRFC3339Nano(platform::Now().UTC())));
  record.Set("v", Value(kTraceFormatVersion));

  // The cleaned id keeps path separators out of the file name: "a/b" becomes
  // provider-cache-a-b.jsonl. Different ids can share a file, since "a.b" gives the same name.
  const std::string path = platform::Join(dir, "provider-cache-" + safeID + ".jsonl");
  // A failed write is only reported on standard error; the record is not retried and the emitter
  // of the event learns nothing.
  if (platform::Result<void> r = appendJSONLine(path, record); !r) {
    writeStderrLine("[quarn-agent-sdk] provider diagnostics jsonl write failed: " +
                    r.error().message() + "\n");
  }
}

// Accepts just these three words, trimmed and in any case. The two dedicated switches go through
// env::Truthy instead.
bool traceRequestedBy(std::string_view value) {
  const std::string v = platform::ToLower(platform::TrimSpaceView(value));
  return v == "file" || v == "jsonl" || v == "debug-file";
}

}  // namespace

namespace internal {

std::string debugLogSessionID(std::string_view sessionID) {
  std::string_view id = platform::TrimSpaceView(sessionID);
  if (id.empty()) return "default";
  std::string out;
  out.reserve(id.size());
  for (size_t i = 0; i < id.size();) {
    size_t size = 0;
    char32_t r = platform::DecodeRune(id, i, &size);
    const bool keep = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ||
                      r == '-' || r == '_';
    // The cast loses nothing because the kept code points are all ASCII. A multi-byte character
    // gives a single dash: "aü1" becomes "a-1".
    out.push_back(keep ? static_cast<char>(r) : '-');
    i += size;
  }
  return out;
}

std::optional<Object> projectTraceAttributes(std::string_view component, std::string_view event,
                                             const Object& attributes) {
  std::optional<KeyList> keys = projectionKeys(component, event);
  if (!keys) return std::nullopt;
  Object projection = Object::New();
  copyTraceAttributes(attributes, projection, *keys);
  // The cache figures are added for any traced pair, not just for provider events.
  projectTraceCache(attributes, projection);
  return projection;
}

// Folds the events of each content block into one record. A start, text deltas "Hel" and "lo", and
// a stop make four lines in and one out, with "text" set to "Hello" beside the content_block of
// the start. One line that is not a JSON object or null leaves the whole body as it is.
std::optional<std::string> compactProviderDebugStreamBody(std::string_view body) {
  const std::vector<std::string_view> lines = splitLines(platform::TrimSpaceView(body));
  if (lines.size() < 2) return std::nullopt;

  std::map<int64_t, Object> open;  // by content-block index
  std::vector<Value> output;
  int64_t pings = 0;
  bool changed = false;
  // Writes out the blocks still open, in ascending index order. It runs before any line that is
  // copied unchanged, so the text gathered so far stays ahead of that line.
  auto flushAll = [&] {
    for (auto& [index, block] : open) output.emplace_back(std::move(block));
    open.clear();
  };
  // The returned reference stays usable while other blocks are added, because std::map does not
  // move its elements.
  auto openBlock = [&](int64_t index, Object contentBlock) -> Object& {
    Object& block = open[index];
    block = Object{{"type", Value("content_block")},
                   {"index", Value(index)},
                   {"content_block", Value(std::move(contentBlock))}};
    return block;
  };

  for (std::string_view raw : lines) {
    platform::Result<Value> decoded =
        jsonvalue::DecodeStrict(platform::TrimSpaceView(raw), jsonvalue::NumbersAsFloat64);
    if (!decoded || !(decoded->IsObject() || decoded->IsAbsent())) return std::nullopt;
    const Object line = decoded->AsObject();  // null for a null line
    const std::string kind = jsonvalue::TrimmedStringValue(line.Get("type"));
    const int64_t index = jsonvalue::IntValue(line.Get("index"));
    if (kind == "ping") {
      changed = true;
      ++pings;
    } else if (kind == "content_block_start") {
      changed = true;
      const Value& cb = line.Get("content_block");
      openBlock(index, cb.IsObject() ? jsonvalue::CloneMap(cb.AsObject()) : Object::New());
    } else if (kind == "content_block_delta") {
      changed = true;
      auto it = open.find(index);
      // A delta may arrive without an open block, either because no start was seen or because a
      // flush closed it. It then opens a new record with an empty content_block.
      Object& block = it != open.end() ? it->second : openBlock(index, Object::New());
      const Object delta = jsonvalue::MapValue(line.Get("delta"));
      const std::string deltaType = jsonvalue::TrimmedStringValue(delta.Get("type"));
      std::string_view from;
      std::string_view to;
      if (deltaType == "text_delta") {
        from = to = "text";
      } else if (deltaType == "thinking_delta") {
        from = to = "thinking";
      } else if (deltaType == "input_json_delta") {
        from = to = "partial_json";
      }
      if (!from.empty()) {
        // The text is appended to the block record itself; the nested content_block stays as the
        // start event gave it.
        block.Set(to, Value(jsonvalue::StringValue(block.Get(to)) +
                            jsonvalue::StringValue(delta.Get(from))));
      } else {
        // A delta of another type cannot be merged, so it is kept as its own line.
        flushAll();
        output.emplace_back(line);
      }
    } else if (kind == "content_block_stop") {
      changed = true;
      // A stop with no open block adds nothing to the output.
      if (auto it = open.find(index); it != open.end()) {
        output.emplace_back(std::move(it->second));
        open.erase(it);
      }
    } else {
      flushAll();
      output.emplace_back(line);
    }
  }
  flushAll();
  // Pings lose their position and survive as one count at the end.
  if (pings > 0) {
    output.emplace_back(
        Object{{"type", Value("stream_debug_summary")}, {"ping_count", Value(pings)}});
  }
  // Without a ping or content-block event nothing was folded, so the body stays as it is.
  if (!changed) return std::nullopt;

  jsonvalue::WriteOptions options;
  options.EscapeHTML = true;
  std::string joined;
  for (size_t i = 0; i < output.size(); ++i) {
    if (i > 0) joined += '\n';
    if (!jsonvalue::EncodeAppend(joined, output[i], options)) return std::nullopt;
  }
  // Folding must save lines. A ping and a message_stop give the message_stop and a summary, two
  // lines for two, so the original is kept; with a second ping it is two for three.
  if (output.size() >= lines.size()) return std::nullopt;
  return joined;
}

}  // namespace internal

// The first switch with a value settles the matter: a value of kTraceEnv that is not truthy turns
// the trace off even if the later variables ask for it.
bool ProviderDebugJSONLEnabled(const env::Map& environment) {
  if (std::string v = env::FirstNonEmpty(environment, {kTraceEnv}); !v.empty()) {
    return env::Truthy(v);
  }
  if (std::string v = env::FirstNonEmpty(environment, {kDiagnosticsJSONLEnv}); !v.empty()) {
    return env::Truthy(v);
  }
  if (traceRequestedBy(env::FirstNonEmpty(environment, {kDiagnosticsEnv}))) return true;
  // Only kDiagnosticsEnv is also read directly from the process, and only when the session's map
  // did not already request the trace.
  std::optional<std::string> process = platform::Getenv(kDiagnosticsEnv);
  return process && traceRequestedBy(*process);
}

platform::Result<DiagnosticHandler> NewProviderDebugJSONLHandler(
    const env::Map& environment, std::string_view cwd, std::function<std::string()> sessionID) {
  const std::string dir = platform::Join(config::ResolveFromMap(environment, ""), "logs", "debug");
  // Creating the directory here lets the caller see the failure once, instead of each record
  // failing later.
  if (platform::Result<void> made = platform::MkdirAll(dir, filesystem::PrivateDirectoryMode());
      !made) {
    return platform::Fail(
        platform::Error::Wrap("create provider diagnostics log dir: ", made.error()));
  }
  // The closure holds the state by shared pointer, so copies of the handler use the same mutex and
  // call table, and the state lives as long as the last copy.
  auto state = std::make_shared<TraceHandlerState>();
  state->cwd = std::string(cwd);
  state->sessionID = std::move(sessionID);
  state->dir = dir;
  return DiagnosticHandler([state](DiagnosticEvent ev) { state->handle(ev); });
}

}  // namespace quarn::observability
