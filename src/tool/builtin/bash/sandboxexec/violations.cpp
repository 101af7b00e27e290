/*
 * Turns what a sandboxed Bash command printed, and the hosts the network allowlist refused, into
 * violation events, then logs, stores, reports and words them. ProcessViolationOutput drives the
 * path after a run: ViolationEvents detects, stored events for the same command are merged in, and
 * those not yet known are appended to the workspace log and passed to NotifyViolations.
 * BuildNetworkPreflightResult takes the same log and notify steps for a host refused up front and
 * returns an error result. Both share one process-wide store, which NotifyViolations fills, so a
 * lookup that tells old events from new must come before it.
 */
#include "tool/builtin/bash/sandboxexec/violations.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <shared_mutex>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "config/config.h"
#include "platform/crypto/crypto.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/clone.h"
#include "protocol/jsonvalue/codec.h"
#include "tool/builtin/bash/sandboxexec/internal.h"
#include "tool/builtin/bash/sandboxexec/platform_internal.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

namespace {

// The length limit handed to truncateMacSandboxCommand. Changing it changes which commands count
// as the same one in store lookups and in event keys.
constexpr int kEncodedCommandUnits = 100;
constexpr std::string_view kNetworkAllowlistMarker = "network allowlist";

// Picks the function that reads the subject out of the line. It is kept apart from the category
// because "not allowed" has the category "unknown" and still looks for a path.
enum class SubjectKind { kNetwork, kFilesystem };

struct ViolationPhrase {
  // Must be lower case: it is searched for in lowered output.
  std::string_view Phrase;
  std::string_view Category;
  SubjectKind Subject;
};

// Tried in this order; a write under the read-only root reports itself as
// "Read-only file system", so that phrase is among them.
constexpr std::array<ViolationPhrase, 8> kViolationPhrases = {{
    {"could not resolve host", "network", SubjectKind::kNetwork},
    {"network is unreachable", "network", SubjectKind::kNetwork},
    {"connection refused", "network", SubjectKind::kNetwork},
    {"permission denied", "filesystem", SubjectKind::kFilesystem},
    {"operation not permitted", "filesystem", SubjectKind::kFilesystem},
    {"read-only file system", "filesystem", SubjectKind::kFilesystem},
    {"access denied", "filesystem", SubjectKind::kFilesystem},
    {"not allowed", "unknown", SubjectKind::kFilesystem},
}};

// The process-wide store of the newest events, oldest first.
class SandboxViolationStore {
 public:
  // The whole batch goes in under one exclusive lock, so a reader sees all of it or none. Once the
  // limit is passed the oldest events fall off the front.
  void addAll(std::span<const ViolationEvent> events) {
    if (events.empty()) return;
    std::unique_lock lock(mu_);
    events_.insert(events_.end(), events.begin(), events.end());
    while (events_.size() > kSandboxViolationStoreLimit) events_.pop_front();
  }
  std::vector<ViolationEvent> getViolations(size_t limit) const {
    std::shared_lock lock(mu_);
    // A limit of 0 means no limit, and so does one at or above the size. With 10 events and a
    // limit of 3, start is 7 and the newest three come back, oldest first.
    size_t start = limit > 0 && limit < events_.size() ? events_.size() - limit : 0;
    return {events_.begin() + static_cast<ptrdiff_t>(start), events_.end()};
  }
  std::vector<ViolationEvent> getViolationsForCommand(std::string_view command) const {
    const std::string key = encodeSandboxedCommand(command);
    // Without this a command with an empty key would match every stored event whose own command
    // also encodes to nothing.
    if (key.empty()) return {};
    std::vector<ViolationEvent> out;
    std::shared_lock lock(mu_);
    for (const auto& e : events_) {
      // Both sides go through the same truncation, so an event is found by what is left of its
      // command after the cut, not by the full text.
      if (encodeSandboxedCommand(e.Command) == key) out.push_back(e);
    }
    return out;
  }

 private:
  // Guards events_: shared for the lookups, exclusive for addAll. Mutable so that the const
  // lookups can lock it.
  mutable std::shared_mutex mu_;
  std::deque<ViolationEvent> events_;
};

// Built on first use; the language makes that first construction happen once even when threads
// race to it.
SandboxViolationStore& violationStore() {
  static SandboxViolationStore store;
  return store;
}

std::string toolNameOf(const tool::Request& request) {
  std::string name = platform::TrimSpace(request.Name);
  return name.empty() ? std::string("Bash") : name;
}

std::string timestampOf(platform::Time now) { return platform::FormatRFC3339Nano(now.UTC()); }

// Strips quotes, brackets and separators from both ends only, so dots inside a host name stay:
// "(example.com)." becomes "example.com". Text made of nothing else becomes empty, and
// ViolationEvents then falls back to the category.
std::string trimSubjectPunctuation(std::string_view text) {
  constexpr std::string_view kCut = "\"'.,;:()[]";
  size_t b = 0, e = text.size();
  while (b < e && kCut.find(text[b]) != std::string_view::npos) ++b;
  while (e > b && kCut.find(text[e - 1]) != std::string_view::npos) --e;
  return std::string(text.substr(b, e - b));
}

bool eventNotIgnored(const ViolationEvent& e) { return !e.Ignored; }

}  // namespace

// The comparison ignores case, but the line is returned with its original case, trimmed. When no
// single line holds the phrase the whole text comes back trimmed, so a caller gets something to
// show for any text that is not blank.
std::string firstLineContaining(std::string_view text, std::string_view phrase) {
  const std::string needle = platform::ToLower(phrase);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (platform::ToLower(line).find(needle) != std::string::npos) return platform::TrimSpace(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return platform::TrimSpace(text);
}

std::string sandboxNetworkSubject(std::string_view line) {
  static const std::array<platform::Regex, 4> patterns = {
      platform::Regex::MustCompile(R"((?i)could not resolve host:\s*([^\s:;]+))"),
      platform::Regex::MustCompile(R"((?i)failed to connect to\s+([^\s:;]+))"),
      platform::Regex::MustCompile(R"((?i)connection refused.*?\b([a-z0-9][a-z0-9.-]+\.[a-z]{2,})\b)"),
      platform::Regex::MustCompile(R"((?i)\b([a-z0-9][a-z0-9.-]+\.[a-z]{2,})\b.*connection refused)"),
  };
  for (const auto& re : patterns) {
    auto m = re.FindStringSubmatch(line);
    if (m.size() > 1) return trimSubjectPunctuation(m[1]);
  }
  return "network";
}

// Quoted text wins over bare paths, since tools tend to quote the file they failed on: "touch:
// cannot touch '/etc/x': Permission denied" gives "/etc/x". Only when no quotes hold anything does
// the search for absolute paths begin, and "filesystem" stands in when that finds nothing either.
std::string sandboxFilesystemSubject(std::string_view line, std::string_view phrase) {
  static const platform::Regex quoted = platform::Regex::MustCompile(R"(['"]([^'"]+)['"])");
  static const platform::Regex path = platform::Regex::MustCompile(R"((?:^|\s)(/[^\s:;]+))");
  for (const auto& m : quoted.FindAllStringSubmatch(line)) {
    if (m.size() > 1 && !platform::IsBlank(m[1])) return platform::TrimSpace(m[1]);
  }
  // A shell names itself first ("/bin/bash: line 1: /x: Read-only file
  // system"): the path nearest before the phrase is the one refused.
  const size_t at = phrase.empty() ? std::string::npos : platform::ToLower(line).find(platform::ToLower(phrase));
  std::string chosen;
  for (const auto& idx : path.FindAllStringSubmatchIndex(line)) {
    // Entries 2 and 3 bound the captured path itself, without the blank that the whole match may
    // start with.
    if (idx.size() < 4 || idx[2] < 0) continue;
    const auto begin = static_cast<size_t>(idx[2]);
    // The first path is taken wherever it stands; later ones replace it only while they begin
    // before the phrase. In the example above the phrase starts at 23, so "/bin/bash" at 0 gives
    // way to "/x" at 19. If the phrase is not in the line, the first path stays.
    if (!chosen.empty() && (at == std::string::npos || begin >= at)) break;
    chosen = std::string(line.substr(begin, static_cast<size_t>(idx[3]) - begin));
  }
  return chosen.empty() ? std::string("filesystem") : platform::TrimSpace(chosen);
}

namespace {

// Accepts a list or a single string. Items that are not strings are passed over, and a value of
// another type gives an empty list, so its key then silences nothing.
std::vector<std::string> normalizeSandboxIgnoreList(const jsonvalue::Value& value) {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    std::string t = platform::TrimSpace(s);
    if (!t.empty()) out.push_back(std::move(t));
  };
  if (const auto* list = value.AsStringList()) {
    return *list;
  }
  if (value.IsList()) {
    for (const auto& item : value.AsList()) {
      if (item.IsString()) add(item.AsString());
    }
  } else if (value.IsString()) {
    add(value.AsString());
  }
  return out;
}

}  // namespace

// The setting maps a piece of a command to pieces of messages, both compared as plain,
// case-sensitive substrings; "*" stands for every command. With {"npm": ["/cache"]}, the command
// "npm install" and a message naming "/cache/x" are ignored, while "make" with the same message is
// not. An event with a blank command is never ignored, not even by "*".
bool sandboxViolationIgnored(const std::optional<jsonvalue::Value>& ignore, const ViolationEvent& event) {
  if (!ignore || platform::IsBlank(event.Command)) return false;
  auto check = [&](std::string_view rawKey, const jsonvalue::Value& patterns) {
    std::string key = platform::TrimSpace(rawKey);
    if (key.empty()) return false;
    if (key != "*" && event.Command.find(key) == std::string::npos) return false;
    for (const auto& p : normalizeSandboxIgnoreList(patterns)) {
      if (event.Message.find(p) != std::string::npos) return true;
    }
    return false;
  };
  if (ignore->IsObject()) {
    for (const auto& m : ignore->AsObject()) {
      if (check(m.key, m.value)) return true;
    }
  }
  return false;
}

// Commands that truncate to the same text get the same key, so lookups and duplicate checks treat
// them as one command.
std::string encodeSandboxedCommand(std::string_view command) {
  std::string cut = truncateMacSandboxCommand(command, kEncodedCommandUnits);
  return cut.empty() ? std::string() : platform::Base64Encode(cut);
}

// Two events are the same when command key, category, subject and message agree. Time, tool use
// and working directory are left out on purpose of the comparison: the same refusal in a later run
// has the same key. The NUL between the parts keeps "ab" + "c" apart from "a" + "bc".
std::string sandboxViolationEventKey(const ViolationEvent& e) {
  std::string key = encodeSandboxedCommand(e.Command);
  for (const std::string* part : {&e.Category, &e.Subject, &e.Message}) {
    key += '\0';
    key += *part;
  }
  return key;
}

// The one shape used for both the log lines and the structured tool output, so a renamed field
// changes both.
jsonvalue::Object sandboxViolationEventPayload(const ViolationEvent& e) {
  auto o = jsonvalue::Object::New(11);
  o.Set("category", e.Category);
  o.Set("command", e.Command);
  o.Set("event", "sandbox_violation");
  o.Set("ignored", e.Ignored);
  o.Set("message", e.Message);
  o.Set("metadata", e.Metadata.IsNull() ? jsonvalue::Value() : jsonvalue::CloneValue(jsonvalue::Value(e.Metadata)));
  o.Set("subject", e.Subject);
  o.Set("timestamp", e.Timestamp);
  o.Set("tool_name", e.ToolName);
  o.Set("tool_use_id", e.ToolUseID);
  o.Set("working_directory", e.WorkingDirectory);
  return o;
}

// Gives at most one event per phrase, built from the first line that holds it, followed by one per
// refused network target. Outside the sandbox it returns nothing, because a "permission denied"
// there is not the sandbox's doing.
std::vector<ViolationEvent> ViolationEvents(std::string_view command, std::string_view output, bool sandboxed,
                                            std::string_view workingDirectory, const RuntimeConfig& config,
                                            const tool::Request& request, platform::Time now) {
  std::vector<ViolationEvent> out;
  if (!sandboxed) return out;
  auto add = [&](std::string_view category, std::string_view marker, std::string subject, std::string line) {
    std::string message = platform::IsBlank(line) ? std::string(marker) : platform::TrimSpace(line);
    subject = platform::IsBlank(subject) ? std::string(category) : platform::TrimSpace(subject);
    // One line can hold several phrases. "open '/x': permission denied (access denied)" matches
    // two with equal category, subject and message, so only the first is kept, with the marker
    // "permission denied".
    for (const auto& e : out) {
      if (e.Category == category && e.Subject == subject && e.Message == message) return;
    }
    ViolationEvent e;
    e.Category = std::string(category);
    e.Command = platform::TrimSpace(command);
    e.Message = std::move(message);
    e.Metadata = jsonvalue::Object::New();
    e.Metadata.Set("marker", marker);
    e.Subject = std::move(subject);
    e.Timestamp = timestampOf(now);
    e.ToolName = toolNameOf(request);
    e.ToolUseID = request.ToolUseID;
    e.WorkingDirectory = std::string(workingDirectory);
    // Checked last because the ignore rules look at the event's finished Command and Message.
    if (!sandboxViolationIgnored(config.IgnoreViolations, e)) out.push_back(std::move(e));
  };
  const std::string trimmed = platform::TrimSpace(output);
  if (!trimmed.empty()) {
    const std::string lower = platform::ToLower(trimmed);
    for (const auto& p : kViolationPhrases) {
      if (lower.find(p.Phrase) == std::string::npos) continue;
      std::string line = firstLineContaining(trimmed, p.Phrase);
      // The subject is worked out first, since the line is moved away in the call below.
      std::string subject =
          p.Subject == SubjectKind::kNetwork ? sandboxNetworkSubject(line) : sandboxFilesystemSubject(line, p.Phrase);
      add(p.Category, p.Phrase, std::move(subject), std::move(line));
    }
  }
  // A refused host reaches the command as a 403 or a SOCKS reply that names
  // no phrase; the runtime's own record reports each target once.
  if (config.NetworkRefusals) {
    // Runs even when the output is empty. The port is part of the message, so refusals of
    // example.com on 80 and on 443 stay two events.
    for (const auto& r : config.NetworkRefusals()) {
      add("network", kNetworkAllowlistMarker, r.Host,
          fmt::format("Connection to {}:{} blocked by network allowlist", r.Host, r.Port));
    }
  }
  return out;
}

// Fills blank fields from the current request in the returned copies only; the stored events are
// left as they are.
std::vector<ViolationEvent> StoredViolationsForRequest(std::string_view command, std::string_view workingDirectory,
                                                       const tool::Request& request) {
  std::vector<ViolationEvent> out = violationStore().getViolationsForCommand(command);
  for (auto& e : out) {
    if (platform::IsBlank(e.Command)) e.Command = std::string(command);
    if (platform::IsBlank(e.WorkingDirectory)) e.WorkingDirectory = std::string(workingDirectory);
    if (platform::IsBlank(e.ToolName)) e.ToolName = toolNameOf(request);
    if (platform::IsBlank(e.ToolUseID)) e.ToolUseID = request.ToolUseID;
  }
  return out;
}

std::vector<ViolationEvent> storedSandboxViolations(size_t limit) { return violationStore().getViolations(limit); }

// Keeps the order of the lists and, among equal events, the one met first. A caller therefore
// passes the list whose timestamps and tool use should survive as |first|.
std::vector<ViolationEvent> MergeViolationEvents(std::span<const ViolationEvent> first,
                                                 std::span<const ViolationEvent> second) {
  std::vector<ViolationEvent> out;
  std::vector<std::string> keys;
  for (auto list : {first, second}) {
    for (const auto& e : list) {
      std::string key = sandboxViolationEventKey(e);
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      keys.push_back(std::move(key));
      out.push_back(e);
    }
  }
  return out;
}

// Only |known| is compared against: candidates that equal each other are all kept.
std::vector<ViolationEvent> NovelViolationEvents(std::span<const ViolationEvent> candidates,
                                                 std::span<const ViolationEvent> known) {
  std::vector<std::string> keys;
  for (const auto& e : known) keys.push_back(sandboxViolationEventKey(e));
  std::vector<ViolationEvent> out;
  for (const auto& e : candidates) {
    if (std::find(keys.begin(), keys.end(), sandboxViolationEventKey(e)) == keys.end()) out.push_back(e);
  }
  return out;
}

// Returns the log's path and the error, if any. Both are empty when there was nothing to write; an
// error without a path means the log could not be opened. An error with a path means a later step
// failed, and the lines before it are already in the log.
std::pair<std::string, std::optional<platform::Error>> PersistViolations(std::string_view workingDirectory,
                                                                         std::span<const ViolationEvent> events) {
  if (events.empty() || platform::IsBlank(workingDirectory)) return {"", std::nullopt};
  auto artifact =
      shellenv::OpenWorkspaceArtifact(workingDirectory, kSandboxViolationLog, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!artifact) return {"", artifact.error()};
  jsonvalue::WriteOptions options;
  options.EscapeHTML = true;
  for (const auto& e : events) {
    auto line = jsonvalue::Encode(jsonvalue::Value(sandboxViolationEventPayload(e)), options);
    if (!line) return {artifact->Path, line.error()};
    *line += '\n';
    // One write per line, so appending writers never interleave.
    ssize_t n;
    do {
      n = ::write(artifact->File.get(), line->data(), line->size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {artifact->Path, platform::MakePathError("write", artifact->Path, errno)};
    // A short write is reported rather than continued, as the rest could land behind another
    // writer's line.
    if (static_cast<size_t>(n) != line->size()) {
      return {artifact->Path, platform::MakePathError("write", artifact->Path, EIO)};
    }
  }
  return {artifact->Path, std::nullopt};
}

// Events are stored before the handler runs and the store's lock is released by then, so a handler
// may itself read the store and will find them. Without a handler they are still stored.
void NotifyViolations(const platform::Context& ctx, const tool::SandboxViolationHandler& handler,
                      std::span<const ViolationEvent> events) {
  std::vector<ViolationEvent> kept;
  for (const auto& e : events) {
    if (eventNotIgnored(e)) kept.push_back(e);
  }
  violationStore().addAll(kept);
  if (!handler) return;
  for (const auto& e : kept) handler(ctx, e);
}

jsonvalue::List ViolationPayloads(std::span<const ViolationEvent> events) {
  auto out = jsonvalue::List::New();
  for (const auto& e : events) {
    if (eventNotIgnored(e)) out.Append(jsonvalue::Value(sandboxViolationEventPayload(e)));
  }
  return out;
}

std::string ViolationAnnotation(std::span<const ViolationEvent> events) {
  std::vector<std::string> lines;
  for (const auto& e : events) {
    if (!eventNotIgnored(e)) continue;
    std::string line = platform::TrimSpace(e.Message);
    // An event without a message is shown as its category and subject, such as "filesystem /x".
    if (line.empty()) line = platform::TrimSpace(e.Category + " " + e.Subject);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  // Empty only when no event is left to report. An event that counts but has no text at all still
  // produces the pair of tags.
  if (lines.empty() && std::none_of(events.begin(), events.end(), eventNotIgnored)) return {};
  std::string out = "<sandbox_violations>";
  for (const auto& l : lines) out += "\n" + l;
  return out + "\n</sandbox_violations>";
}

std::string FailureAnnotationFromEvents(std::string_view command, std::span<const ViolationEvent> events,
                                        const RuntimeConfig& config) {
  // Points into |events|, which outlives its use here, to spare copying the events.
  std::vector<const ViolationEvent*> kept;
  bool filesystem = false, network = false;
  for (const auto& e : events) {
    if (!eventNotIgnored(e)) continue;
    kept.push_back(&e);
    filesystem = filesystem || e.Category == "filesystem";
    network = network || e.Category == "network";
  }
  if (kept.empty()) return {};
  std::vector<std::string> lines = {"Sandbox restriction likely affected this command."};
  // The configuration alone is enough to mention a restriction: a network event under a config
  // with DenyRead set gets the filesystem line too.
  if (filesystem || !config.AllowWrite.empty() || !config.DenyWrite.empty() || !config.DenyRead.empty()) {
    lines.emplace_back("Filesystem access is restricted by the active Bash sandbox.");
  }
  const auto& n = config.Network;
  if (network || n.AllowedDomainsConfigured || !n.AllowedDomains.empty() || !n.DeniedDomains.empty() ||
      !n.AllowUnixSockets.empty()) {
    lines.emplace_back("Network access is restricted by the active Bash sandbox.");
  }
  // The retry advice must follow the policy, or the model would be told to use a switch that is
  // turned off.
  if (config.AllowUnsandboxedCommands) {
    lines.emplace_back(
        "Retry with `dangerouslyDisableSandbox: true` only when the user asked to bypass sandbox or this failure is "
        "clearly caused by sandbox restrictions.");
  } else {
    lines.emplace_back("`dangerouslyDisableSandbox` is disabled by policy; adjust sandbox settings instead.");
  }
  lines.emplace_back("Use `$TMPDIR` for temporary files instead of `/tmp`.");
  for (const auto* e : kept) lines.push_back("Violation: " + e->Category + " " + e->Subject + " - " + e->Message);
  if (!platform::IsBlank(command)) lines.push_back("Command: " + platform::TrimSpace(command));
  return fmt::format("<sandbox-failure>\n{}\n</sandbox-failure>", fmt::join(lines, "\n"));
}

// Carries over just the parts of the plan's configuration that detection reads;
// ProcessViolationOutput puts them back into a RuntimeConfig.
ViolationOptions ViolationOptionsForExecution(const ShellExecution& plan, const tool::SandboxViolationHandler& handler) {
  ViolationOptions o;
  o.Handler = handler;
  o.Ignore = plan.SandboxConfig.IgnoreViolations;
  o.Sandboxed = plan.Sandboxed;
  o.Warnings = plan.SandboxWarnings;
  o.NetworkRefusals = plan.SandboxConfig.NetworkRefusals;
  return o;
}

// Runs nothing itself: it reports the refusal in the form of a command that failed, with empty
// stdout, the message as stderr and exit code 1.
tool::Result BuildNetworkPreflightResult(const platform::Context& ctx, std::string_view command,
                                         std::string_view workingDirectory, std::string_view host,
                                         std::string_view reason, const RuntimeConfig& config,
                                         const tool::SandboxViolationHandler& handler, const tool::Request& request) {
  const std::string message = fmt::format("Bash sandbox blocked network access to {}: {}", host, reason);
  ViolationEvent e;
  e.Category = "network";
  e.Command = platform::TrimSpace(command);
  e.Message = message;
  e.Metadata = jsonvalue::Object::New();
  e.Metadata.Set("marker", "network preflight");
  e.Metadata.Set("reason", reason);
  e.Subject = std::string(host);
  e.Timestamp = timestampOf(platform::Now());
  e.ToolName = toolNameOf(request);
  e.ToolUseID = request.ToolUseID;
  e.WorkingDirectory = std::string(workingDirectory);
  std::vector<ViolationEvent> events;
  // An ignored event leaves the list empty, so nothing is logged, stored or annotated and no
  // handler is called. The result is still an error, since the access stays blocked.
  if (!sandboxViolationIgnored(config.IgnoreViolations, e)) events.push_back(std::move(e));

  auto structured = jsonvalue::Object::New();
  structured.Set("stdout", "");
  structured.Set("stderr", message);
  structured.Set("interrupted", false);
  structured.Set("exitCode", 1);
  structured.Set("sandboxViolations", ViolationPayloads(events));
  structured.Set("noOutputExpected", false);
  structured.Set("sandboxPreflight", true);
  structured.Set("blockedNetworkHost", host);
  auto [path, err] = PersistViolations(workingDirectory, events);
  // A log that cannot be written only adds a field to the output; the refusal is reported all the
  // same. With no events neither field is set.
  if (err) {
    structured.Set("sandboxViolationStoreError", err->message());
  } else if (!path.empty()) {
    structured.Set("sandboxViolationStorePath", path);
  }
  NotifyViolations(ctx, handler, events);
  std::string shown = message;
  if (std::string annotation = FailureAnnotationFromEvents(command, events, config); !annotation.empty()) {
    auto failures = jsonvalue::List::New();
    failures.Append(annotation);
    structured.Set("sandboxFailures", failures);
    shown += "\n" + annotation;
  }
  tool::Result result;
  result.Content.push_back(protocol::ResultContentBlock{.Text = shown + "\nExit code: 1", .Type = "text"});
  result.IsError = true;
  result.Metadata = jsonvalue::Object::New();
  result.Metadata.Set("command", command);
  result.Metadata.Set("cwd", workingDirectory);
  result.StructuredOutput = std::move(structured);
  return result;
}

// The annotation and the returned events cover stored and new violations alike, while the log and
// the handler get only the new ones.
ProcessedViolations ProcessViolationOutput(const platform::Context& ctx, std::string_view command,
                                          std::string_view workingDirectory, std::string_view output,
                                          const tool::Request& request, const ViolationOptions& options) {
  if (!options.Sandboxed) return {};
  // The two fields set here are the only ones ViolationEvents reads.
  RuntimeConfig config;
  config.IgnoreViolations = options.Ignore;
  config.NetworkRefusals = options.NetworkRefusals;
  auto detected = ViolationEvents(command, output, true, workingDirectory, config, request, platform::Now());
  std::vector<ViolationEvent> stored;
  // Has to precede NotifyViolations, which stores the new events: looked up afterwards, they would
  // count as known and be neither logged nor reported. Without the lookup, everything detected is
  // new.
  if (options.LookupStored) stored = StoredViolationsForRequest(command, workingDirectory, request);
  // Stored events go first, so a repeated violation keeps its earlier timestamp.
  auto merged = MergeViolationEvents(stored, detected);
  if (merged.empty()) return {};
  ProcessedViolations out;
  auto novel = NovelViolationEvents(detected, stored);
  if (!novel.empty()) {
    // Only the path is used, so a failed write does not keep the handler from being told.
    out.LogPath = PersistViolations(workingDirectory, novel).first;
    NotifyViolations(ctx, options.Handler, novel);
  }
  out.Annotation = ViolationAnnotation(merged);
  out.Events = std::move(merged);
  return out;
}

}  // namespace quarn::sandboxexec
