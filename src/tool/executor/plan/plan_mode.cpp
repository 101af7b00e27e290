/*
 * Tracks whether a session is in plan mode, which mode to return to, and where its plan file lies,
 * and reads and writes that file. Entering stores the return mode, and leaving turns it into the
 * last restored mode and raises the exit flag. The mode fields, path and slug share one mutex,
 * while the slug callbacks run outside it. A plan path is settled once from the input, the stored
 * path or a slug, and a generated one is then kept for later calls.
 */
#include "tool/executor/plan/plan_mode.h"

#include <sys/stat.h>

#include <chrono>

#include "config/config.h"
#include "environment/filesystem/filesystem.h"
#include "fmt/format.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/input.h"

namespace quarn::executor {

namespace {

// Applied after sanitizing, when the slug is pure ASCII, so cutting at a byte count cannot split a
// character.
constexpr size_t kMaxSlugBytes = 64;
// A plan lives where a setting points; a pipe or device there is refused.
constexpr size_t kMaxPlanFileBytes = 16 << 20;

// Blank and "plan" both become "default", so leaving plan mode never names plan mode as the mode
// to return to. Other modes come back trimmed.
std::string restoredMode(std::string_view mode) {
  std::string m = platform::TrimSpace(mode);
  if (m.empty() || m == "plan") return "default";
  return m;
}

// A missing key, a non-string value and a blank string all count as not given. The text is
// returned untrimmed, so callers trim it themselves.
std::optional<std::string> nonBlankString(const jsonvalue::Object& input, std::string_view key) {
  const auto* v = input.Find(key);
  if (!v || !v->IsString() || platform::IsBlank(v->AsString())) return std::nullopt;
  return std::string(v->AsString());
}

}  // namespace

PlanModeSnapshot PlanRuntime::State() const {
  std::lock_guard lock(mu_);
  // The values follow the field order of PlanModeSnapshot, and one lock covers them all, so the
  // snapshot cannot mix two states.
  return {planMode_,    hasExitedPlanMode_, lastRestoredPlanMode_, needsAutoModeExitAttach_,
          needsPlanModeExitAttach_, planFilePath_, prePlanMode_};
}

bool PlanRuntime::IsActive() const {
  std::lock_guard lock(mu_);
  return planMode_;
}

void PlanRuntime::SetMode(const std::string& path) {
  std::lock_guard lock(mu_);
  // Only a fresh entry resets the return mode; a repeated call keeps the one already noted.
  // "default" stands until NoteModeEntered supplies the real mode.
  if (!planMode_) prePlanMode_ = "default";
  planMode_ = true;
  planFilePath_ = path;
  lastRestoredPlanMode_.clear();
  needsPlanModeExitAttach_ = false;
}

void PlanRuntime::ClearMode(const std::string& path) {
  std::lock_guard lock(mu_);
  // Must run before prePlanMode_ is cleared below, or the restored mode would always be "default".
  lastRestoredPlanMode_ = restoredMode(prePlanMode_);
  planMode_ = false;
  hasExitedPlanMode_ = true;
  needsPlanModeExitAttach_ = true;
  prePlanMode_.clear();
  planFilePath_ = path;
}

void PlanRuntime::NoteModeEntered(std::string_view mode) {
  std::lock_guard lock(mu_);
  // Has an effect only after plan mode is on, so it must follow SetMode, whose "default" it
  // replaces.
  if (!planMode_) return;
  prePlanMode_ = restoredMode(mode);
  lastRestoredPlanMode_.clear();
  needsPlanModeExitAttach_ = false;
}

void PlanRuntime::FollowPermissionMode(std::string_view mode) {
  std::string now = platform::TrimSpace(mode);
  std::lock_guard lock(mu_);
  // Acts on changes only. After ClearMode, a repeated "plan" stops here, so plan mode stays off
  // until the mode has changed to something else and back.
  if (now == followedMode_) return;
  std::string before = std::exchange(followedMode_, now);
  if (now != "plan" || planMode_) return;
  planMode_ = true;
  // The previously followed mode becomes the return mode: "acceptEdits" then "plan" gives
  // "acceptEdits", while a session that starts in "plan" has an empty predecessor and gives
  // "default".
  prePlanMode_ = restoredMode(before);
  lastRestoredPlanMode_.clear();
  needsPlanModeExitAttach_ = false;
}

std::pair<std::string, std::string> PlanRuntime::currentFilePathAndSlug() const {
  std::lock_guard lock(mu_);
  return {planFilePath_, planSlug_};
}

// Path and slug are filled independently, and existing values win. The returned path may therefore
// differ from the argument, as when another call stored one first.
std::string PlanRuntime::setFilePathAndSlugIfEmpty(const std::string& path, const std::string& slug) {
  std::lock_guard lock(mu_);
  if (planFilePath_.empty()) planFilePath_ = path;
  if (planSlug_.empty()) planSlug_ = slug;
  return planFilePath_;
}

std::string PlanRuntime::PlansDirectory() const { return platform::Join(config::Resolve(configDir_), "plans"); }

platform::Result<std::string> PlanRuntime::EnsureFilePath(std::string_view base, const tool::Request& request) {
  // A path named in the input applies to this call alone; it is not stored here.
  if (auto given = nonBlankString(request.Input, "planFilePath")) {
    std::string p = platform::TrimSpace(*given);
    if (!p.starts_with('/')) p = resolvePlanPath(base, p);
    return platform::Clean(p);
  }
  // Works on copies taken under the lock, which is released before the getter runs, since mu_ is
  // not recursive.
  auto [stored, slug] = currentFilePathAndSlug();
  if (platform::IsBlank(slug) && slugGetter_) {
    if (std::optional<std::string> got = slugGetter_()) slug = *got;
  }
  if (!stored.empty()) return stored;
  // For a new path, a slug in the input outranks the stored one and the getter's.
  if (auto s = nonBlankString(request.Input, "slug")) slug = *s;
  if (platform::IsBlank(slug)) slug = deriveSlug(request.ToolUseID);
  std::string name = sanitizePlanSlug(slug);
  if (name.empty()) name = "plan";
  std::string path = platform::Join(PlansDirectory(), name + ".md");
  std::string chosen = setFilePathAndSlugIfEmpty(path, name);
  if (slugSetter_) slugSetter_(name);
  return platform::Clean(chosen);
}

std::string deriveSlug(std::string_view toolUseID) {
  std::string id = platform::TrimSpace(toolUseID);
  if (!id.empty()) return "plan-" + id;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("plan-{}", ns);
}

std::string sanitizePlanSlug(std::string_view text) {
  static const platform::Regex kOutside = platform::Regex::MustCompile("[^A-Za-z0-9._-]+");
  std::string s = platform::TrimSpace(text);
  if (s.empty()) return s;
  for (char& c : s) {
    if (c == '/') c = '-';
  }
  s = kOutside.ReplaceAllLiteral(s, "-");
  // Traced example: "../My Plan!/v2" becomes "..-My Plan!-v2", then "..-My-Plan--v2", and trimming
  // the ends leaves "My-Plan--v2".
  size_t start = s.find_first_not_of("._-");
  // Input made only of such characters, like "../..", yields an empty slug, for which
  // EnsureFilePath substitutes "plan".
  if (start == std::string::npos) return {};
  size_t end = s.find_last_not_of("._-");
  s = s.substr(start, end - start + 1);
  if (s.size() > kMaxSlugBytes) s.resize(kMaxSlugBytes);
  return s;
}

std::string resolvePlanPath(std::string_view base, std::string_view path) {
  std::string p = config::ExpandHome(platform::TrimSpace(path));
  if (p.empty()) return platform::Clean(base);
  // Tested after home expansion, so a path that expands to an absolute one is not joined to the
  // base.
  if (platform::IsAbs(p)) return platform::Clean(p);
  return platform::Join(base, p);
}

platform::Result<void> writePlanFile(const std::string& path, const std::string& text) {
  if (auto ok = platform::MkdirAll(platform::Dir(path), filesystem::SharedDirectoryMode()); !ok) {
    return platform::Fail(fmt::format("failed to create plan directory: {}", ok.error().message()));
  }
  if (auto ok = platform::WriteFileAtomic(path, text, filesystem::SharedFileMode()); !ok) {
    return platform::Fail(fmt::format("failed to write plan {}: {}", path, ok.error().message()));
  }
  return {};
}

platform::Result<std::string> readPlanFile(const std::string& path) {
  auto data = platform::ReadRegularFile(path, kMaxPlanFileBytes);
  if (data) return data;
  // Only absence becomes an empty plan; other read errors stay failures, so an unreadable plan is
  // not mistaken for an empty one.
  if (platform::IsNotExist(data.error())) return std::string();
  return platform::Fail(fmt::format("failed to read plan {}: {}", path, data.error().message()));
}

bool planFileExists(const std::string& path) {
  struct stat st {};
  // True for whatever stat can reach, directories included. A failed lookup counts as absent
  // whatever its cause.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace quarn::executor
