#include "agent/runtime/bootstrap/state.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "agent/runtime/bootstrap/internal.h"
#include "platform/crypto/crypto.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::bootstrap {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;
using platform::TrimSpace;

namespace internal {

std::string generateSessionID(const RandomSource& random) {
  std::array<uint8_t, 16> b{};
  if (!random || !random(b)) platform::UniqueBytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = platform::HexEncode(std::span<const uint8_t>(b));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

}  // namespace internal

namespace {

std::optional<std::string> trimmedOrNull(std::string_view s) {
  std::string t = TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string cwdOrDot(std::string_view s) {
  std::string t = TrimSpace(s);
  return t.empty() ? std::string(".") : t;
}

Snapshot newSnapshot(Options& o, int64_t nowMS) {
  Snapshot s;
  s.AdditionalInstructionDirectories = std::move(o.AdditionalInstructionDirectories);
  s.AllowedSettingSources = std::move(o.AllowedSettingSources);
  s.AgentType = TrimSpace(o.AgentType);
  s.APIKeyFromFD = TrimSpace(o.APIKeyFromFD);
  s.ClientType = TrimSpace(o.ClientType);
  s.CoordinatorMode = o.CoordinatorMode;
  const std::string workDir = cwdOrDot(o.CWD);
  s.CWD = platform::Clean(workDir);
  s.FlagSettingsInline = jsonvalue::CloneMap(o.FlagSettingsInline);
  s.FlagSettingsPath = TrimSpace(o.FlagSettingsPath);
  s.HasExitedPlanMode = o.HasExitedPlanMode;
  s.InitJSONSchema = jsonvalue::CloneMap(o.InitJSONSchema);
  s.IsInteractive = o.IsInteractive;
  s.IsRemoteMode = o.IsRemoteMode;
  s.LastAPICompletionTimestamp = o.LastAPICompletionTimestamp;
  s.LastEmittedDate = o.LastEmittedDate;
  s.MainThreadAgentType = TrimSpace(o.MainThreadAgentType);
  s.ModelOverride = TrimSpace(o.ModelOverride);
  s.NeedsAutoModeExitAttachment = o.NeedsAutoModeExitAttachment;
  s.NeedsPlanModeExitAttachment = o.NeedsPlanModeExitAttachment;
  s.OAuthTokenFromFD = TrimSpace(o.OAuthTokenFromFD);
  s.OriginalCWD = platform::Clean(trimmedOrNull(o.OriginalCWD).value_or(workDir));
  s.ParentSessionID = TrimSpace(o.ParentSessionID);
  s.PendingPostCompaction = o.PendingPostCompaction;
  s.PromptID = TrimSpace(o.PromptID);
  s.PermissionModeBypass = o.PermissionModeBypass;
  s.ProjectRoot = platform::Clean(trimmedOrNull(o.ProjectRoot).value_or(workDir));
  s.Proactive = o.Proactive;
  s.SDKBetas = std::move(o.SDKBetas);
  s.SessionID = TrimSpace(o.SessionID);
  if (s.SessionID.empty()) {
    s.SessionID = internal::generateSessionID(
        [](std::span<uint8_t> out) { return platform::RandomBytes(out); });
  }
  s.SessionBypassPermissionsMode = o.SessionBypassPermissionsMode;
  s.SessionPersistenceOff = o.SessionPersistenceOff;
  s.SessionProjectDir = TrimSpace(o.SessionProjectDir);
  s.SessionSource = TrimSpace(o.SessionSource);
  s.SessionTrustAccepted = o.SessionTrustAccepted.value_or(false);
  s.StrictToolResultPairing = o.StrictToolResultPairing;
  s.Telemetry.StartTimeUnixMS = nowMS;
  s.Telemetry.LastInteractionTimeUnixMS = nowMS;
  return s;
}

Snapshot cloneSnapshot(const Snapshot& r, int64_t nowMS) {
  Snapshot s = r;  // scalars, texts and lists of texts by value
  // Trees share nodes copy-on-write, so these are cheap until one side changes.
  s.FlagSettingsInline = jsonvalue::CloneMap(r.FlagSettingsInline);
  s.InitJSONSchema = jsonvalue::CloneMap(r.InitJSONSchema);
  s.LastAPIRequest = jsonvalue::CloneMap(r.LastAPIRequest);
  s.LastAPIRequestMessages = jsonvalue::CloneAnySlice(r.LastAPIRequestMessages);
  s.LastClassifierRequests = jsonvalue::CloneAnySlice(r.LastClassifierRequests);
  s.Telemetry.ModelUsage = jsonvalue::CloneMap(r.Telemetry.ModelUsage);
  for (auto& [name, hooks] : s.RegisteredHooks) hooks = jsonvalue::CloneAnySlice(hooks);
  std::stable_sort(s.InvokedSkills.begin(), s.InvokedSkills.end(),
                   [](const InvokedSkillInfo& a, const InvokedSkillInfo& b) {
                     if (a.AgentID != b.AgentID) return a.AgentID < b.AgentID;
                     return a.SkillName < b.SkillName;
                   });
  std::erase_if(s.SlowOperations,
                [&](const SlowOperation& op) { return !internal::withinSlowWindow(op.Timestamp, nowMS); });
  return s;
}

}  // namespace

jsonvalue::Object TeleportedSessionInfo::ToMap() const {
  Object m = Object::New(3);
  m.Set("hasLoggedFirstMessage", Value(HasLoggedFirstMessage));
  m.Set("isTeleported", Value(IsTeleported));
  if (!SessionID.empty()) m.Set("session_id", Value(SessionID));
  return m;
}

State::State(Options options)
    : recorder_(std::move(options.TelemetryRecorder)), clock_(options.Clock) {
  record_ = newSnapshot(options, nowMS());
}

std::shared_ptr<State> New(Options options) {
  return std::shared_ptr<State>(new State(std::move(options)));
}

platform::Time State::now() const { return clock_ ? clock_->Now() : platform::Now(); }

Snapshot State::Snapshot() const {
  const int64_t now = nowMS();
  std::shared_lock lock(mu_);
  return cloneSnapshot(record_, now);
}

std::optional<std::string> State::CachedInstructionContent() const {
  std::shared_lock lock(mu_);
  return record_.CachedInstructionContent;
}

std::optional<std::string> State::PlanSlug(std::string_view sessionID) const {
  std::string id = TrimSpace(sessionID);
  if (id.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  if (!record_.PlanSlugCache) return std::nullopt;
  auto it = record_.PlanSlugCache->find(id);
  if (it == record_.PlanSlugCache->end()) return std::nullopt;
  return it->second;
}

std::optional<TeleportedSessionInfo> State::TeleportedSessionInfo() const {
  std::shared_lock lock(mu_);
  return record_.TeleportedSessionInfo;
}

void State::UpdateSessionID(std::string_view sessionID) {
  if (platform::IsBlank(sessionID)) return;
  SwitchSession(sessionID, "");
}

void State::SwitchSession(std::string_view sessionID, std::string_view projectDir) {
  std::string id = TrimSpace(sessionID);
  if (id.empty()) return;
  std::string dir = TrimSpace(projectDir);
  std::unique_lock lock(mu_);
  if (id != record_.SessionID && record_.PlanSlugCache) {
    record_.PlanSlugCache->erase(record_.SessionID);
  }
  record_.SessionID = std::move(id);
  record_.SessionProjectDir = std::move(dir);
}

void State::SetPromptCache1hAllowlist(std::vector<std::string> allowlist) {
  std::unique_lock lock(mu_);
  record_.PromptCache1hAllowlist = std::move(allowlist);
}

void State::SetPromptCache1hEligible(std::optional<bool> eligible) {
  std::unique_lock lock(mu_);
  record_.PromptCache1hEligible = eligible;
}

void State::SetFastModeHeaderLatched(std::optional<bool> latched) {
  std::unique_lock lock(mu_);
  record_.FastModeHeaderLatched = latched;
}

void State::SetLastAPIRequest(const Object& request) {
  Object copy = jsonvalue::CloneMap(request);
  std::unique_lock lock(mu_);
  record_.LastAPIRequest = std::move(copy);
}

void State::SetLastAPIRequestMessages(const List& messages) {
  List copy = jsonvalue::CloneAnySlice(messages);
  std::unique_lock lock(mu_);
  record_.LastAPIRequestMessages = std::move(copy);
}

void State::SetLastClassifierRequests(const List& requests) {
  List copy = jsonvalue::CloneAnySlice(requests);
  std::unique_lock lock(mu_);
  record_.LastClassifierRequests = std::move(copy);
}

void State::SetOAuthTokenFromFD(std::string_view token) {
  std::string t = TrimSpace(token);
  std::unique_lock lock(mu_);
  record_.OAuthTokenFromFD = std::move(t);
}

void State::SetPromptID(std::string_view promptID) {
  std::string t = TrimSpace(promptID);
  std::unique_lock lock(mu_);
  record_.PromptID = std::move(t);
}

void State::SetLastMainRequestID(std::string_view requestID) {
  std::string t = TrimSpace(requestID);
  std::unique_lock lock(mu_);
  record_.LastMainRequestID = std::move(t);
}

void State::SetLastAPICompletionTimestamp(std::optional<int64_t> unixMS) {
  std::unique_lock lock(mu_);
  record_.LastAPICompletionTimestamp = unixMS;
}

void State::MarkPostCompaction() {
  std::unique_lock lock(mu_);
  record_.PendingPostCompaction = true;
}

void State::ClearPostCompaction() {
  std::unique_lock lock(mu_);
  record_.PendingPostCompaction = false;
}

void State::SetMainThreadAgentType(std::string_view agentType) {
  std::string t = TrimSpace(agentType);
  std::unique_lock lock(mu_);
  record_.MainThreadAgentType = std::move(t);
}

void State::SetCachedInstructionContent(std::optional<std::string> content) {
  std::unique_lock lock(mu_);
  record_.CachedInstructionContent = std::move(content);
}

void State::SetPlanSlug(std::string_view sessionID, std::string_view slug) {
  std::string id = TrimSpace(sessionID);
  std::string s = TrimSpace(slug);
  if (id.empty() || s.empty()) return;
  std::unique_lock lock(mu_);
  if (!record_.PlanSlugCache) record_.PlanSlugCache.emplace();
  (*record_.PlanSlugCache)[std::move(id)] = std::move(s);
}

void State::SetTeleportedSessionInfo(std::string_view sessionID) {
  bootstrap::TeleportedSessionInfo info;
  info.IsTeleported = true;
  info.SessionID = TrimSpace(sessionID);
  std::unique_lock lock(mu_);
  record_.TeleportedSessionInfo = std::move(info);
}

void State::MarkFirstTeleportMessageLogged() {
  std::unique_lock lock(mu_);
  if (record_.TeleportedSessionInfo) record_.TeleportedSessionInfo->HasLoggedFirstMessage = true;
}

void State::SetCoordinatorMode(bool on) {
  std::unique_lock lock(mu_);
  record_.CoordinatorMode = on;
}

void State::ApplyFlagSettings(const Object& settings) {
  if (settings.empty()) return;
  std::unique_lock lock(mu_);
  if (record_.FlagSettingsInline.IsNull()) record_.FlagSettingsInline = Object::New();
  for (const jsonvalue::Member& m : settings) record_.FlagSettingsInline.Set(m.key, m.value);
}

void State::SetModelOverride(std::string_view model) {
  std::string t = TrimSpace(model);
  std::unique_lock lock(mu_);
  record_.ModelOverride = std::move(t);
}

void State::SetSessionTrustAccepted(bool accepted) {
  std::unique_lock lock(mu_);
  record_.SessionTrustAccepted = accepted;
}

}  // namespace quarn::bootstrap
