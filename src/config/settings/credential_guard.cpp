/*
 * Compares what a repository's project and local layers ask for with what the other layers say,
 * and drops or reports the difference. Permission entries are checked one by one: each is excused
 * by its own text, by the same entry in a layer outside the repository, or by qrn's record of its
 * own writes. Variables and the provider URL are handled by building a second profile without the
 * repository's layers and putting its values back into the caller's profile. The profile passed in
 * must come from the same snapshot, or the comparison means nothing.
 */
#include "config/settings/credential_guard.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "config/settings/local_settings_record.h"
#include "config/settings/repository_env.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::settings {
namespace {

// Why a repository's permission entry does not count.
constexpr std::string_view kSetItTrusted = "set it in user or managed settings";
constexpr std::string_view kFileRuleOutside = "a repository's file rules count only inside the working directory";
constexpr std::string_view kNotAsQrnWrote =
    "the file is not as qrn last wrote it (shipped or edited), set it in user or managed settings";
constexpr std::string_view kNotQrnsEntry = "qrn did not write it to this file, set it in user or managed settings";

// The tools whose rules name paths.
constexpr std::array<std::string_view, 5> kFileTools = {"Read", "Edit", "Write", "Glob", "Grep"};

// The tools whose rules name commands to run.
constexpr std::array<std::string_view, 3> kCommandTools = {"Bash", "Monitor", "PowerShell"};

bool trusted(std::string_view source) { return source != kProjectSettings && source != kLocalSettings; }

Source asSource(const LoadedSource& s) { return Source{s.Name, s.Path, s.Root, s.Values}; }

// Goes through the same Snapshot::Profile as the full settings, so the results can be compared
// value by value, whether for a group of layers or for one alone.
Profile profileOf(std::span<const Source> sources) { return LoadSnapshot(sources).Profile(); }

// An empty base URL counts as not given, while a variable set to the empty text does count as
// given.
bool gives(const Profile& p, std::string_view name) {
  if (name == kProviderBaseURLSetting) return !p.ProviderBaseURL.empty();
  return p.Env.contains(name);
}

}  // namespace

bool FromRepository(std::string_view source) { return !trusted(source); }

bool FileAllowRuleReachesOutside(std::string_view rule, std::string_view workingDirectory) {
  std::string_view text = platform::TrimSpaceView(rule);
  const size_t open = text.find('(');
  // Without a parenthesis |open| is npos and substr takes the whole text, so a plain "Read" is
  // still recognised as the tool.
  const std::string_view tool = platform::TrimSpaceView(text.substr(0, open));
  if (std::find(kFileTools.begin(), kFileTools.end(), tool) == kFileTools.end()) return false;
  // No parenthesis, or no closing one at the end, leaves no path to judge, so the rule is taken as
  // covering the whole tool.
  if (open == std::string_view::npos || !text.ends_with(')')) return true;
  std::string_view body = platform::TrimSpaceView(text.substr(open + 1, text.size() - open - 2));
  if (body.empty() || body.front() == '~') return true;
  // A name without a slash matches that name in every directory.
  if (body.find('/') == std::string_view::npos) return true;
  const std::string root = platform::Clean(workingDirectory);
  // A relative working directory gives no fixed root to compare with, so no rule can be shown to
  // stay inside.
  if (!platform::IsAbs(root)) return true;
  const std::string path =
      platform::Clean(platform::IsAbs(body) ? std::string(body) : platform::Join(root, body));
  if (path == root) return false;
  // The added slash keeps /work/app2 from passing as a path below /work/app. The root "/" is
  // exempt because every absolute path is below it and "//" would match none of them.
  if (root != "/" && !path.starts_with(root + "/")) return true;
  // Below the root the pattern is matched as a relative one, and a wildcard
  // in its first element matches absolute paths elsewhere too.
  const std::string_view below = std::string_view(path).substr(root == "/" ? 1 : root.size() + 1);
  return below.substr(0, below.find('/')).find_first_of("*?[{") != std::string_view::npos;
}

// The text in parentheses is ignored, so "Bash" and "Bash(make test)" give the same answer.
bool CommandAllowRule(std::string_view rule) {
  std::string_view text = platform::TrimSpaceView(rule);
  const std::string_view tool = platform::TrimSpaceView(text.substr(0, text.find('(')));
  return std::find(kCommandTools.begin(), kCommandTools.end(), tool) != kCommandTools.end();
}

// Takes two passes over the layers: the entries given outside the repository must all be known
// before the first repository entry is judged, wherever the layers stand in the list.
std::vector<IgnoredRepositoryPermission> IgnoredRepositoryPermissions(const Snapshot& snapshot,
                                                                      std::string_view workingDirectory,
                                                                      std::string_view configDir) {
  auto entries = [](const LoadedSource& s, std::string_view key) {
    const jsonvalue::Value& permissions = s.Values.Get("permissions");
    if (!permissions.IsObject()) return std::vector<std::string>{};
    return jsonvalue::TrimmedStringListValue(permissions.Get(key)).value_or(std::vector<std::string>{});
  };
  std::set<std::string, std::less<>> trustedAllow, trustedDirectories;
  for (const LoadedSource& s : snapshot.Sources) {
    if (!trusted(s.Name)) continue;
    for (std::string& rule : entries(s, "allow")) trustedAllow.insert(std::move(rule));
    for (std::string& dir : entries(s, "additionalDirectories")) trustedDirectories.insert(std::move(dir));
  }
  std::vector<IgnoredRepositoryPermission> out;
  for (const LoadedSource& s : snapshot.Sources) {
    if (trusted(s.Name)) continue;
    // What qrn wrote into the local file counts while the file is as qrn
    // wrote it; read only when an entry needs it.
    const bool local = NormalizeSource(s.Name) == kLocalSettings;
    // The outer optional says whether the record was looked up yet, the inner one whether the file
    // matched it. With a single optional, a file that does not match would be read again for each
    // entry.
    std::optional<std::optional<LocalSettingsWrites>> read;
    auto written = [&]() -> const std::optional<LocalSettingsWrites>& {
      if (!read) read = LocalSettingsWrittenByQrn(configDir, s.Path);
      return *read;
    };
    // Testing |local| first means that a project layer never causes the record to be read.
    auto qrnWrote = [&](const std::vector<std::string> LocalSettingsWrites::*list, const std::string& value) {
      if (!local || !written()) return false;
      const std::vector<std::string>& entries = *written().*list;
      return std::find(entries.begin(), entries.end(), value) != entries.end();
    };
    // For the local file the reason depends on the record even when the entry is a file rule,
    // because being written by qrn is what would have let it count.
    auto why = [&](bool fileRule) {
      if (local) return std::string(written() ? kNotQrnsEntry : kNotAsQrnWrote);
      return std::string(fileRule ? kFileRuleOutside : kSetItTrusted);
    };
    auto ignore = [&](std::string_view key, std::string value, bool fileRule) {
      out.push_back({s.Name, std::string(key), std::move(value), fileRule, why(fileRule)});
    };
    for (std::string& rule : entries(s, "allow")) {
      const bool fileRule = FileAllowRuleReachesOutside(rule, workingDirectory);
      // A command rule also given outside the repository is dropped from the report here. A file
      // rule that reaches outside gets no such excuse and goes on to the record check.
      if (!fileRule && (!CommandAllowRule(rule) || trustedAllow.contains(rule))) continue;
      if (qrnWrote(&LocalSettingsWrites::Allow, rule)) continue;
      ignore(kPermissionsAllowSetting, std::move(rule), fileRule);
    }
    for (std::string& dir : entries(s, "additionalDirectories")) {
      if (trustedDirectories.contains(dir) || qrnWrote(&LocalSettingsWrites::AdditionalDirectories, dir)) continue;
      ignore(kAdditionalDirectoriesSetting, std::move(dir), false);
    }
  }
  return out;
}

// Case and outer spaces do not matter: " BypassPermissions " from a project file is caught too.
bool ModeNeedsLaunchPermission(std::string_view source, std::string_view mode) {
  return !trusted(source) && platform::ToLower(platform::TrimSpaceView(mode)) == "bypasspermissions";
}

std::vector<IgnoredCredentialSettings> GuardCredentialSettings(const Snapshot& snapshot, Profile& profile,
                                                               jsonvalue::StringMap* approvedOnly) {
  std::vector<Source> trustedSources;
  std::vector<const LoadedSource*> untrusted;
  for (const LoadedSource& s : snapshot.Sources) {
    if (trusted(s.Name)) {
      trustedSources.push_back(asSource(s));
    } else {
      untrusted.push_back(&s);
    }
  }
  // With no repository layer, the profile and |approvedOnly| are left untouched.
  if (untrusted.empty()) return {};
  const Profile safe = profileOf(trustedSources);
  std::map<std::string, IgnoredCredentialSettings> byLayer;
  // The memory directory is only reported, not rewritten: Snapshot::Profile has already left out a
  // local root that does not count.
  for (const LoadedSource* layer : untrusted) {
    if (NormalizeSource(layer->Name) == kLocalSettings && !LocalMemoryRootCounts(snapshot, *layer)) {
      byLayer[layer->Name].Names.emplace_back(kMemoryDirectorySetting);
    }
  }

  // The names whose value a repository's layer gave, and whether each is
  // kept from qrn (else only from the commands the host did not approve).
  std::vector<std::pair<std::string, bool>> unsaid;
  for (auto it = profile.Env.begin(); it != profile.Env.end();) {
    const auto kept = safe.Env.find(it->first);
    const RepositoryEnvEffect effect = RepositoryEnvEffectOf(it->first);
    // An equal value needs no change whichever layer gave it. If the user sets A=1 and the project
    // A=2, A is not equal and goes on to be replaced.
    if ((kept != safe.Env.end() && kept->second == it->second) || effect == RepositoryEnvEffect::Session) {
      ++it;
      continue;
    }
    const bool ignored = effect == RepositoryEnvEffect::Ignored;
    // This must come before the entry is overwritten or erased, while it still holds the
    // repository's value. For A=2 over the user's A=1, commands in |approvedOnly| get 2 and the
    // profile goes back to 1.
    if (!ignored && approvedOnly != nullptr) approvedOnly->insert_or_assign(it->first, it->second);
    if (kept != safe.Env.end()) {
      it->second = kept->second;
      ++it;
    } else {
      // Only names with no value to fall back on are reported; one restored to another layer's
      // value is changed without a report.
      unsaid.emplace_back(it->first, ignored);
      // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
      it = profile.Env.erase(it);
    }
  }
  // The URL is reset whenever it differs, but reported only when the other layers give none.
  if (!profile.ProviderBaseURL.empty() && profile.ProviderBaseURL != safe.ProviderBaseURL) {
    if (safe.ProviderBaseURL.empty()) unsaid.emplace_back(kProviderBaseURLSetting, true);
    profile.ProviderBaseURL = safe.ProviderBaseURL;
  }
  // Each name goes to the latest untrusted layer that gives it: its value won.
  for (const auto& [name, ignored] : unsaid) {
    // Each layer is profiled alone, so the name is found by the same rules that merged it, and the
    // search stops at the first hit so that one layer is named.
    for (auto layer = untrusted.rbegin(); layer != untrusted.rend(); ++layer) {
      Source one = asSource(**layer);
      if (gives(profileOf(std::span<const Source>(&one, 1)), name)) {
        IgnoredCredentialSettings& entry = byLayer[(*layer)->Name];
        (ignored ? entry.Names : entry.ApprovedOnly).push_back(name);
        break;
      }
    }
  }
  std::vector<IgnoredCredentialSettings> out;
  for (auto& [source, entry] : byLayer) {
    entry.Source = source;
    std::sort(entry.Names.begin(), entry.Names.end());
    std::sort(entry.ApprovedOnly.begin(), entry.ApprovedOnly.end());
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quarn::settings
