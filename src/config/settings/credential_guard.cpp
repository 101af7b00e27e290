#include "config/settings/credential_guard.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::settings {
namespace {

constexpr std::array<std::string_view, 19> kCredentialEnv = {
    "DIREDIZAR_BASE_URL",       "OPENAI_BASE_URL",         "OPENAI_API_BASE",
    "QUARN_VISION_BASE_URL",    "DIREDIZAR_API_KEY",       "DIREDIZAR_AUTH_TOKEN",
    "QUARN_OAUTH_TOKEN",        "OPENAI_API_KEY",          "QUARN_VISION_API_KEY",
    "DIREDIZAR_CUSTOM_HEADERS", "OPENAI_CUSTOM_HEADERS",   "NODE_EXTRA_CA_CERTS",
    "QUARN_CLIENT_CERT",        "QUARN_CLIENT_KEY",        "QUARN_CLIENT_KEY_PASSPHRASE",
    "QUARN_WEBSEARCH_API_KEY",  "QUARN_WEBFETCH_DOMAIN_CHECK_API_KEY",      "QUARN_WEBFETCH_SUMMARIZER_API_KEY",
    "QUARN_WEBSEARCH_CONFIG",
};
constexpr std::array<std::string_view, 4> kProxyEnv = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
// What a repository's "env" may not set, judged by what the variable does
// to the programs that read it rather than by a list of names.
//
// Prefixes of a program's own variables, all of which configure it: the
// dynamic loader and the C library, git, the XDG base directories, bash's
// imported functions, the interpreters and their package tools, the pager.
constexpr std::array<std::string_view, 17> kProgramFamilies = {
    "LD_",  "DYLD_", "GLIBC_", "MALLOC_", "GCONV", "GIT_",  "XDG_",   "BASH_FUNC_", "PYTHON",
    "PERL", "RUBY",  "GEM_",   "BUNDLE_", "LESS",  "JAVA_", "_JAVA_", "JDK_",
};
// Variables a shell reads as a file to run, as code it expands, or as where
// its trace goes.
constexpr std::array<std::string_view, 5> kShellCodeEnv = {"ENV", "BASH_ENV", "PS4", "IFS", "BASH_XTRACEFD"};
// The last word of a name says what its value is: code to run or load, a
// configuration file, a destination of output.
constexpr std::array<std::string_view, 22> kProgramLastWords = {
    "COMMAND", "CMD",     "PROGRAM",     "PROG",   "EXEC",  "HOOK",     "HOOKS",    "HELPER",
    "BROWSER", "STARTUP", "PLUGIN",      "PLUGINS", "WRAPPER", "INTERPRETER", "LOADER", "RSH",
    "INI",     "SETTINGS", "TEMPLATE",   "TEMPLATES", "PREFIX", "OUTPUT",
};
// Endings of the last word: a search or library path, a configuration file
// or directory, a home or root of a toolchain, interpreter options and
// flags, a program to run.
constexpr std::array<std::string_view, 24> kProgramLastWordEndings = {
    "PATH",    "LIB",   "LIBS", "RC",   "HOME",     "ROOT",      "TOOLCHAIN", "DIR",
    "DIRS",    "DIRECTORY", "DIRECTORIES", "OPT", "OPTS", "OPTIONS", "FLAGS",  "FILE",
    "FILENAME", "CONF", "CFG",  "PROFILE", "EDITOR", "VISUAL",    "PAGER",     "ASKPASS",
};

// The tools whose rules name paths.
constexpr std::array<std::string_view, 5> kFileTools = {"Read", "Edit", "Write", "Glob", "Grep"};

// The tools whose rules name commands to run.
constexpr std::array<std::string_view, 3> kCommandTools = {"Bash", "Monitor", "PowerShell"};

// Variables that move a directory the tools write to without asking (the
// memory store's files are writable in every mode).
constexpr std::array<std::string_view, 1> kUnaskedWriteRootEnv = {"QUARN_MEMORY_DIR"};

bool movesUnaskedWrites(std::string_view name) {
  return std::find(kUnaskedWriteRootEnv.begin(), kUnaskedWriteRootEnv.end(), name) != kUnaskedWriteRootEnv.end();
}

bool trusted(std::string_view source) { return source != kProjectSettings && source != kLocalSettings; }

Source asSource(const LoadedSource& s) { return Source{s.Name, s.Path, s.Root, s.Values}; }

Profile profileOf(std::span<const Source> sources) { return LoadSnapshot(sources).Profile(); }

bool gives(const Profile& p, std::string_view name) {
  if (name == kProviderBaseURLSetting) return !p.ProviderBaseURL.empty();
  return p.Env.contains(name);
}

}  // namespace

bool IsCredentialRedirectEnv(std::string_view name) {
  if (std::find(kCredentialEnv.begin(), kCredentialEnv.end(), name) != kCredentialEnv.end()) return true;
  // Proxy variables are honoured in upper and lower case.
  std::string upper = platform::ToUpper(name);
  return (upper == name || platform::ToLower(name) == name) &&
         std::find(kProxyEnv.begin(), kProxyEnv.end(), upper) != kProxyEnv.end();
}

bool IsProgramRunningEnv(std::string_view name) {
  const std::string upper = platform::ToUpper(name);
  std::string_view u = upper;
  // A shell function (bash imports "BASH_FUNC_name%%"), or a name no shell
  // could set, that only a program reading its environment takes.
  if (u.empty() || u.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string_view::npos) return true;
  for (std::string_view family : kProgramFamilies) {
    if (u.starts_with(family)) return true;
  }
  for (std::string_view exact : kShellCodeEnv) {
    if (u == exact) return true;
  }
  // Anywhere in the name: the loader's hooks, a program's configuration
  // given by variables (npm's "npm_config_*"), a trace.
  std::string_view last;
  for (size_t start = 0; start <= u.size();) {
    size_t end = u.find('_', start);
    if (end == std::string_view::npos) end = u.size();
    const std::string_view word = u.substr(start, end - start);
    if (word == "PRELOAD" || word == "AUDIT" || word.ends_with("CONFIG") || word.starts_with("TRACE")) return true;
    if (!word.empty()) last = word;
    start = end + 1;
  }
  if (last == "SHELL") return true;
  for (std::string_view w : kProgramLastWords) {
    if (last == w) return true;
  }
  for (std::string_view ending : kProgramLastWordEndings) {
    if (last.ends_with(ending)) return true;
  }
  return false;
}

bool FromRepository(std::string_view source) { return !trusted(source); }

bool FileAllowRuleReachesOutside(std::string_view rule, std::string_view workingDirectory) {
  std::string_view text = platform::TrimSpaceView(rule);
  const size_t open = text.find('(');
  const std::string_view tool = platform::TrimSpaceView(text.substr(0, open));
  if (std::find(kFileTools.begin(), kFileTools.end(), tool) == kFileTools.end()) return false;
  if (open == std::string_view::npos || !text.ends_with(')')) return true;
  std::string_view body = platform::TrimSpaceView(text.substr(open + 1, text.size() - open - 2));
  if (body.empty() || body.front() == '~') return true;
  // A name without a slash matches that name in every directory.
  if (body.find('/') == std::string_view::npos) return true;
  const std::string root = platform::Clean(workingDirectory);
  if (!platform::IsAbs(root)) return true;
  const std::string path =
      platform::Clean(platform::IsAbs(body) ? std::string(body) : platform::Join(root, body));
  if (path == root) return false;
  if (root != "/" && !path.starts_with(root + "/")) return true;
  // Below the root the pattern is matched as a relative one, and a wildcard
  // in its first element matches absolute paths elsewhere too.
  const std::string_view below = std::string_view(path).substr(root == "/" ? 1 : root.size() + 1);
  return below.substr(0, below.find('/')).find_first_of("*?[{") != std::string_view::npos;
}

bool CommandAllowRule(std::string_view rule) {
  std::string_view text = platform::TrimSpaceView(rule);
  const std::string_view tool = platform::TrimSpaceView(text.substr(0, text.find('(')));
  return std::find(kCommandTools.begin(), kCommandTools.end(), tool) != kCommandTools.end();
}

std::vector<IgnoredRepositoryPermission> IgnoredRepositoryPermissions(const Snapshot& snapshot,
                                                                      std::string_view workingDirectory) {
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
    for (std::string& rule : entries(s, "allow")) {
      if (FileAllowRuleReachesOutside(rule, workingDirectory)) {
        out.push_back({s.Name, std::string(kPermissionsAllowSetting), std::move(rule), true});
      } else if (CommandAllowRule(rule) && !trustedAllow.contains(rule)) {
        out.push_back({s.Name, std::string(kPermissionsAllowSetting), std::move(rule), false});
      }
    }
    for (std::string& dir : entries(s, "additionalDirectories")) {
      if (!trustedDirectories.contains(dir)) out.push_back({s.Name, std::string(kAdditionalDirectoriesSetting), std::move(dir), false});
    }
  }
  return out;
}

bool ModeNeedsLaunchPermission(std::string_view source, std::string_view mode) {
  return !trusted(source) && platform::ToLower(platform::TrimSpaceView(mode)) == "bypasspermissions";
}

std::vector<IgnoredCredentialSettings> GuardCredentialSettings(const Snapshot& snapshot, Profile& profile) {
  std::vector<Source> trustedSources;
  std::vector<const LoadedSource*> untrusted;
  for (const LoadedSource& s : snapshot.Sources) {
    if (trusted(s.Name)) {
      trustedSources.push_back(asSource(s));
    } else {
      untrusted.push_back(&s);
    }
  }
  if (untrusted.empty()) return {};
  const Profile safe = profileOf(trustedSources);
  std::map<std::string, std::vector<std::string>> byLayer;
  for (const LoadedSource* layer : untrusted) {
    if (NormalizeSource(layer->Name) == kLocalSettings && !LocalMemoryRootCounts(snapshot, *layer)) {
      byLayer[layer->Name].emplace_back(kMemoryDirectorySetting);
    }
  }

  std::vector<std::string> dropped;
  for (auto it = profile.Env.begin(); it != profile.Env.end();) {
    if (!IsCredentialRedirectEnv(it->first) && !IsProgramRunningEnv(it->first) && !movesUnaskedWrites(it->first)) {
      ++it;
    } else if (auto kept = safe.Env.find(it->first); kept != safe.Env.end()) {
      it->second = kept->second;
      ++it;
    } else {
      dropped.push_back(it->first);
      it = profile.Env.erase(it);
    }
  }
  if (!profile.ProviderBaseURL.empty() && profile.ProviderBaseURL != safe.ProviderBaseURL) {
    if (safe.ProviderBaseURL.empty()) dropped.emplace_back(kProviderBaseURLSetting);
    profile.ProviderBaseURL = safe.ProviderBaseURL;
  }
  // Each name goes to the latest untrusted layer that gives it: its value won.
  for (const std::string& name : dropped) {
    for (auto layer = untrusted.rbegin(); layer != untrusted.rend(); ++layer) {
      Source one = asSource(**layer);
      if (gives(profileOf(std::span<const Source>(&one, 1)), name)) {
        byLayer[(*layer)->Name].push_back(name);
        break;
      }
    }
  }
  std::vector<IgnoredCredentialSettings> out;
  for (auto& [source, names] : byLayer) {
    std::sort(names.begin(), names.end());
    out.push_back({source, std::move(names)});
  }
  return out;
}

}  // namespace quarn::settings
