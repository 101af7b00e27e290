// Command hooks outside a turn's own road: SessionEnd when the session
// closes, the re-wake of a background hook that blocked, and the
// InstructionsLoaded hooks of nested instruction files a tool call found.

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "agent/runtime/lifecycle_hooks.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/session_hooks.h"
#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_messages_internal.h"
#include "platform/env/env.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "tool/executor/hooks/command_result.h"

namespace quarn::runtime {

namespace {

// Turns three events into hook runs or a conversation message. The end of a session claims a
// once-only run, fires its hooks under a time limit and then clears the session's command hooks. A
// background hook that blocked becomes a queued_command attachment, which goes through the
// dispatch link into the conversation. Attachments of type nested_memory are read back into
// prompt::File records for the InstructionsLoaded hooks. Each path needs a session id and fires or
// sends nothing without one.
constexpr std::string_view kSessionEndTimeoutEnv = "QUARN_SESSIONEND_HOOKS_TIMEOUT_MS";
constexpr std::chrono::milliseconds kDefaultSessionEndTimeout{1500};
constexpr std::string_view kRewakeUUIDPrefix = "async-rewake-";

// The first of |keys| in |object| that is not blank, trimmed.
std::string firstNonBlank(const jsonvalue::Object& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = jsonvalue::TrimmedStringValue(object.Get(key));
    if (!text.empty()) return text;
  }
  return {};
}

// A value of another kind reads as an empty object, so the lookups that follow simply find
// nothing.
jsonvalue::Object objectOrEmpty(const jsonvalue::Value& value) {
  return value.IsObject() ? value.AsObject() : jsonvalue::Object::New();
}

}  // namespace

// Reads the limit as whole milliseconds: " 3000 " gives three seconds, while an absent value,
// "abc", "0" or "-5" gives the default of 1500 ms.
platform::Clock::duration sessionEndCommandHookTimeout(std::optional<std::string_view> value) {
  if (!value) return kDefaultSessionEndTimeout;
  // A value that does not fit 64 bits does not parse; milliseconds beyond a
  // nanosecond duration saturate instead of overflowing.
  platform::IntParse parsed = platform::ParseInt(platform::TrimSpaceView(*value));
  if (!parsed.ok() || parsed.value <= 0) return kDefaultSessionEndTimeout;
  using ns = platform::Clock::duration;
  // The division rounds down, so a count below this bound converts without overflow; the bound
  // itself and anything above it become the longest duration.
  constexpr int64_t kMaxMillis = std::chrono::duration_cast<std::chrono::milliseconds>(ns::max()).count();
  if (parsed.value >= kMaxMillis) return ns::max();
  return std::chrono::duration_cast<ns>(std::chrono::milliseconds(parsed.value));
}

// Returns nothing unless the message is an attachment of type nested_memory with both a path and a
// text. Fields are looked up in the nested content first and then in the attachment itself.
std::optional<prompt::File> nestedMemoryInstructionFromMessage(const jsonvalue::Object& message) {
  if (message.IsNull()) return std::nullopt;
  const jsonvalue::Value& type = message.Get("type");
  if (!type.IsString() || type.AsString() != "attachment") return std::nullopt;
  jsonvalue::Object attachment = objectOrEmpty(message.Get("attachment"));
  const jsonvalue::Value& kind = attachment.Get("type");
  if (!kind.IsString() || kind.AsString() != "nested_memory") return std::nullopt;
  jsonvalue::Object content = objectOrEmpty(attachment.Get("content"));

  std::string path = firstNonBlank(content, {"path"});
  if (path.empty()) path = firstNonBlank(attachment, {"path"});
  std::string text = firstNonBlank(content, {"content"});
  if (text.empty()) text = firstNonBlank(attachment, {"content"});
  // The text is only a condition: the record built below carries the path and the metadata, not
  // the text.
  if (path.empty() || text.empty()) return std::nullopt;

  prompt::File file;
  file.Path = std::move(path);
  // Presence decides here, not content: an empty globs list in the nested content still hides the
  // attachment's own list.
  const jsonvalue::Value& globs = content.Get("globs").IsPresent() ? content.Get("globs") : attachment.Get("globs");
  file.Globs = jsonvalue::StringSliceValue(globs);
  file.ParentPath = firstNonBlank(content, {"parent", "parent_file_path", "parentFilePath"});
  if (file.ParentPath.empty()) file.ParentPath = firstNonBlank(attachment, {"parentFilePath", "parent_file_path"});
  // "type" is accepted only from the nested content, because in the attachment that key already
  // holds "nested_memory" and would be mistaken for a memory type.
  file.MemoryType = firstNonBlank(content, {"type", "memoryType"});
  if (file.MemoryType.empty()) file.MemoryType = firstNonBlank(attachment, {"memoryType"});
  if (file.MemoryType.empty()) file.MemoryType = "Project";
  // Globs outrank a parent: a file with both is reported as path_glob_match, one with only a
  // parent as include, and one with neither as nested_traversal.
  file.LoadReason = !file.Globs.empty()            ? "path_glob_match"
                    : !file.ParentPath.empty()     ? "include"
                                                   : "nested_traversal";
  return file;
}

jsonvalue::Object asyncRewakeAttachmentMessage(std::string_view sessionID, std::string_view uuid,
                                               const hooks::AsyncCommandEvent& event) {
  // Takes the first text that is not blank, trimmed. With a stderr of spaces and a stdout of "lint
  // failed", the detail is "lint failed"; the fixed last entry keeps the result from being empty.
  auto pick = [](std::initializer_list<std::string_view> texts) {
    for (std::string_view t : texts) {
      if (!platform::IsBlank(t)) return platform::TrimSpace(t);
    }
    return std::string();
  };
  std::string detail = pick({event.Stderr, event.Stdout, event.BlockingError, "No hook output"});
  std::string name = pick({event.HookName, event.Event, "asyncRewake"});
  std::string prompt = fmt::format(
      "<system-reminder>\nStop hook blocking error from command {}: {}\n</system-reminder>",
      platform::Quote(name), detail);

  jsonvalue::Object origin = jsonvalue::Object::New();
  origin.Set("kind", "task-notification");
  jsonvalue::Object attachment = jsonvalue::Object::New();
  attachment.Set("type", "queued_command");
  attachment.Set("command_mode", "task-notification");
  attachment.Set("prompt", std::move(prompt));
  // The same id is set on the enclosing message, so the queued command can be matched to the
  // message that brought it.
  attachment.Set("source_uuid", uuid);
  attachment.Set("origin", std::move(origin));
  // From here on the event's fields are stored as they came, untrimmed and possibly empty; the
  // fallbacks above shape only the prompt.
  attachment.Set("hook_name", event.HookName);
  attachment.Set("hook_event", event.Event);
  attachment.Set("command", event.Command);
  attachment.Set("stdout", event.Stdout);
  attachment.Set("stderr", event.Stderr);
  attachment.Set("exit_code", static_cast<int64_t>(event.ExitCode));
  attachment.Set("duration_ms", event.DurationMS);
  attachment.Set("asyncRewake", true);
  attachment.Set("tool_name", event.ToolName);
  attachment.Set("tool_use_id", event.ToolUseID);
  attachment.Set("blocking_msg", event.BlockingError);

  jsonvalue::Object message = jsonvalue::Object::New();
  message.Set("type", "attachment");
  message.Set("session_id", sessionID);
  message.Set("uuid", uuid);
  message.Set("attachment", std::move(attachment));
  return message;
}

platform::Result<void> LifecycleHooks::RunSessionEndCommandHooks(const platform::Context& ctx,
                                                                 std::string_view reason) {
  // Returns before the claim, so a call without tools does not use up the single run.
  if (!links_.Tools) return {};
  // Claimed before the session id is read: a close without one ends the
  // hooks all the same.
  if (!runs_.Claim(LifecycleHookRuns::Once::sessionEnd)) return {};
  std::string normalized = hooks::NormalizeSessionEndReason(reason);
  std::string id = links_.Session ? platform::TrimSpace(links_.Session->CurrentSessionID("")) : std::string();
  // The bootstrap state's id is only a fallback, for a missing recorder or one whose id is blank.
  if (id.empty() && links_.Bootstrap) id = platform::TrimSpace(links_.Bootstrap->Snapshot().SessionID);
  if (id.empty()) return {};
  // The time limit's timer starts only for hooks that will run: a session
  // without any ends with no thread started for it.
  if (links_.Tools->commandHooks().HasSessionCommandHooks(hook::kSessionEnd)) {
    platform::Context limited = ctx;
    std::optional<platform::CancelFunc> cancel;
    // A deadline the caller already set is kept as it is; the environment variable and the default
    // matter only when there is none.
    if (!ctx.Deadline()) {
      auto [timed, stop] =
          platform::WithTimeout(ctx, sessionEndCommandHookTimeout(platform::Getenv(kSessionEndTimeoutEnv)));
      limited = std::move(timed);
      cancel = std::move(stop);
    }
    // Cancels the timed context on every way out of this block, so its timer does not outlive
    // hooks that finish early. The guard refers to cancel, which therefore has to be declared
    // before it.
    platform::ScopeExit guard([&cancel] {
      if (cancel) (*cancel)();
    });
    jsonvalue::Object base = baseLifecycleHookInput(id);
    jsonvalue::Object input = hooks::SessionEndPayload(jsonvalue::StringValue(base.Get("cwd")), id,
                                                       jsonvalue::StringValue(base.Get("transcript_path")),
                                                       normalized);
    fireLifecycleHooks(limited, hook::kSessionEnd, std::move(input), normalized, hook::kSessionEnd);
  }
  // Has to follow the run above, which still needs the registered hooks. It is also reached when
  // no SessionEnd hook exists, so the session's other command hooks are cleared too.
  links_.Tools->commandHooks().ClearSessionCommandHooks();
  return {};
}

void LifecycleHooks::recordAsyncRewakeCommandHookEvent(const platform::Context&,
                                                       const hooks::AsyncCommandEvent& event) {
  // Only an event that asked for a re-wake and carries a blocking error goes on; other background
  // results leave no message here.
  if (!event.AsyncRewake || platform::IsBlank(event.BlockingError)) return;
  std::string id = lifecycleSessionID("");
  if (id.empty()) return;
  // The id is the prefix followed by the current time in nanoseconds, so it is not in the standard
  // UUID form and differs between events only as far as the clock does.
  std::string uuid = fmt::format("{}{}", kRewakeUUIDPrefix, platform::Now().UnixNano());
  // The method returns nothing, so a failed decode or dispatch can only be noted in the bootstrap
  // state's error log, when there is one.
  auto logError = [&](const platform::Error& err) {
    if (links_.Bootstrap) links_.Bootstrap->AppendErrorLog(err.message(), runtimeTimestamp());
  };
  // The attachment is built as plain JSON and then decoded, because the dispatch link takes a
  // decoded protocol message.
  auto decoded = protocol::DecodeMessage(asyncRewakeAttachmentMessage(id, uuid, event));
  if (!decoded) {
    logError(decoded.error());
    return;
  }
  // Recorded as a queued command, whose prompt reaches the model with the
  // next request; nothing is shown and no turn starts from here.
  if (auto dispatched = links_.Dispatch(*decoded); !dispatched) logError(dispatched.error());
}

void LifecycleHooks::runNestedMemoryInstructionsLoadedCommandHooks(
    const platform::Context& ctx, const std::vector<jsonvalue::Object>& additionalMessages) {
  if (!links_.Tools || additionalMessages.empty()) return;
  std::string id = lifecycleSessionID("");
  if (id.empty()) return;
  std::vector<prompt::File> files;
  // Messages of other kinds are skipped. The files found keep their order and go to the hooks in
  // one call, which is left out when there are none.
  for (const jsonvalue::Object& message : additionalMessages) {
    if (std::optional<prompt::File> file = nestedMemoryInstructionFromMessage(message)) {
      files.push_back(std::move(*file));
    }
  }
  if (!files.empty()) runInstructionsLoadedCommandHooks(ctx, id, files);
}

}  // namespace quarn::runtime
