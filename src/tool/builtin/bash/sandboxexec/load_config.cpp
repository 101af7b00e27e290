/*
 * Merges the settings layers, the caller's options and built-in path rules into one RuntimeConfig
 * for the Bash sandbox. Each settings object is decoded into a Document, stripped of keys its
 * source may not set, then applied in source order: a later single value replaces an earlier one,
 * while most path and domain lists grow. Default and protective deny paths are added around that,
 * and the path lists are deduplicated last. Two pieces of state live for the whole process, each
 * behind its own mutex: the identities of project settings files seen with the sandbox on, and one
 * slot that hands a finished configuration from one step to the next.
 */
#include "tool/builtin/bash/sandboxexec/load_config.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "config/config.h"
#include "config/settings/settings_file.h"
#include "config/settings/settings.h"
#include "environment/git/locate.h"
#include "environment/ripgrep/ripgrep.h"
#include "platform/file/descriptor.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/structdecode/struct_decode.h"
#include "quarn/sandbox/settings.h"
#include "tool/builtin/bash/sandboxexec/deny_write_paths.h"
#include "tool/builtin/bash/sandboxexec/environment.h"
#include "tool/builtin/bash/sandboxexec/normalize.h"
#include "tool/builtin/bash/sandboxexec/platform_internal.h"
#include "tool/builtin/bash/sandboxexec/sandbox_paths.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

namespace {

using structdecode::Fields;
using OptList = std::optional<std::vector<std::string>>;

// Source names are compared as plain text throughout, so these spellings decide which keys a
// source may set and how its relative paths are read.
constexpr std::string_view kPolicy = "policySettings";
constexpr std::string_view kSandboxOption = "sandboxOption";

// The part of one settings object the sandbox reads.
struct Document {
  // A plain list cannot tell a missing key from an empty one, which is enough where entries are
  // just appended. Where the difference matters the field is an OptList.
  std::vector<std::string> Allow, Deny, AdditionalDirectories;
  // An absent optional means this source says nothing, so applying it leaves the value of an
  // earlier source in place. An explicit false does overwrite an earlier true.
  std::optional<bool> AllowUnsandboxedCommands, AutoAllowBashIfSandboxed, Enabled, EnableWeakerNestedSandbox,
      EnableWeakerNetworkIsolation, AllowAppleEvents, FailIfUnavailable, AllowPty;
  OptList EnabledPlatforms;
  std::vector<std::string> ExcludedCommands;
  std::string RipgrepCommand, RipgrepArgv0;
  OptList RipgrepArgs;
  std::optional<int64_t> MandatoryDenySearchDepth;
  std::string SeccompBPFPath, SeccompApplyPath;
  std::vector<std::string> AllowRead, AllowWrite, DenyRead, DenyWrite;
  std::optional<bool> AllowManagedReadPathsOnly, AllowGitConfig;
  jsonvalue::Value IgnoreViolations;
  OptList AllowedDomains, DeniedDomains, AllowUnixSockets, AllowMachLookup;
  std::optional<bool> AllowAllUnixSockets, AllowLocalBinding, AllowManagedDomainsOnly;
  std::optional<int64_t> HTTPProxyPort, SocksProxyPort;
  std::optional<SandboxMITMProxyConfig> MITMProxy;
  // True when the "network" key exists at all, even as an empty object, which no other field here
  // would show.
  bool NetworkConfigured = false;
};

// One decoded settings layer. Name selects the rules that apply to it, Path is the backing file
// (blank for the SDK option), and Root is the directory against which its relative filesystem
// entries are resolved.
struct SourceDoc {
  Document Doc;
  std::string Name, Path, Root;
};

// A nested object read by |read|; a wrong kind anywhere fails the source.
template <class Read>
void nested(Fields& outer, std::string_view name, std::string_view type, Read&& read) {
  // A missing key returns before anything is recorded, so the target fields keep their defaults
  // and the outer object sees no error.
  const jsonvalue::Value* v = outer.Find(name);
  if (v == nullptr) return;
  std::optional<bool> done;
  // The inner reader's error is returned through Record, so it reaches the outer reader and
  // finally the Finish call in decodeDocument. The optional serves just as Record's target; the
  // real results are written by the callback.
  outer.Record(name, done, [&](const jsonvalue::Value& value) -> platform::Result<bool> {
    Fields f(value, type);
    read(f);
    if (auto r = f.Finish(); !r) return std::unexpected(r.error());
    return true;
  });
}

// Reads the known keys of one settings object into a Document. Errors are gathered by the readers
// and checked once at the end, so a partly filled Document is never returned as a success.
platform::Result<Document> decodeDocument(const jsonvalue::Object& object) {
  Document d;
  Fields top(jsonvalue::Value(object), "sandboxSettingsDocument");
  nested(top, "permissions", "sandboxPermissionSettings", [&](Fields& p) {
    p.StringList("allow", d.Allow);
    p.StringList("deny", d.Deny);
    p.StringList("additionalDirectories", d.AdditionalDirectories);
  });
  nested(top, "sandbox", "sandboxSettings", [&](Fields& s) {
    s.OptBool("allowUnsandboxedCommands", d.AllowUnsandboxedCommands);
    s.OptBool("autoAllowBashIfSandboxed", d.AutoAllowBashIfSandboxed);
    s.OptBool("enabled", d.Enabled);
    s.OptStringList("enabledPlatforms", d.EnabledPlatforms);
    s.StringList("excludedCommands", d.ExcludedCommands);
    s.OptBool("enableWeakerNestedSandbox", d.EnableWeakerNestedSandbox);
    s.OptBool("enableWeakerNetworkIsolation", d.EnableWeakerNetworkIsolation);
    s.OptBool("allowAppleEvents", d.AllowAppleEvents);
    s.OptBool("failIfUnavailable", d.FailIfUnavailable);
    nested(s, "ripgrep", "sandboxRipgrepSettings", [&](Fields& r) {
      r.String("command", d.RipgrepCommand);
      r.OptStringList("args", d.RipgrepArgs);
      r.String("argv0", d.RipgrepArgv0);
    });
    s.OptInt("mandatoryDenySearchDepth", d.MandatoryDenySearchDepth);
    s.OptBool("allowPty", d.AllowPty);
    nested(s, "seccomp", "sandboxSeccompSettings", [&](Fields& c) {
      c.String("bpfPath", d.SeccompBPFPath);
      c.String("applyPath", d.SeccompApplyPath);
    });
    nested(s, "filesystem", "sandboxFilesystemSettings", [&](Fields& f) {
      f.StringList("allowRead", d.AllowRead);
      f.StringList("allowWrite", d.AllowWrite);
      f.StringList("denyRead", d.DenyRead);
      f.StringList("denyWrite", d.DenyWrite);
      f.OptBool("allowManagedReadPathsOnly", d.AllowManagedReadPathsOnly);
      f.OptBool("allowGitConfig", d.AllowGitConfig);
    });
    s.Any("ignoreViolations", d.IgnoreViolations);
    nested(s, "network", "sandboxSettingsNetwork", [&](Fields& n) {
      n.OptStringList("allowedDomains", d.AllowedDomains);
      n.OptStringList("deniedDomains", d.DeniedDomains);
      n.OptStringList("allowUnixSockets", d.AllowUnixSockets);
      n.OptStringList("allowMachLookup", d.AllowMachLookup);
      n.OptBool("allowAllUnixSockets", d.AllowAllUnixSockets);
      n.OptBool("allowLocalBinding", d.AllowLocalBinding);
      n.OptBool("allowManagedDomainsOnly", d.AllowManagedDomainsOnly);
      n.OptInt("httpProxyPort", d.HTTPProxyPort);
      n.OptInt("socksProxyPort", d.SocksProxyPort);
      // The presence test is needed because nested leaves no trace of a missing key. An existing
      // but empty object must still set the optional, which then replaces the proxy of an earlier
      // source.
      if (n.Find("mitmProxy") != nullptr) {
        SandboxMITMProxyConfig m;
        nested(n, "mitmProxy", "sandboxMITMProxySettings", [&](Fields& x) {
          x.String("socketPath", m.SocketPath);
          x.StringList("domains", m.Domains);
        });
        d.MITMProxy = std::move(m);
      }
    });
  });
  if (auto r = top.Finish(); !r) return std::unexpected(r.error());
  // Looks at the raw object again, since the typed fields cannot show an empty one:
  // {"sandbox":{"network":{}}} sets no network field but does set NetworkConfigured.
  const jsonvalue::Value& sandbox = object.Get("sandbox");
  if (sandbox.IsObject()) d.NetworkConfigured = sandbox.AsObject().Find("network") != nullptr;
  return d;
}

// Gives nothing for a null or empty object and for one that does not decode; the caller then
// leaves that source out as a whole instead of using the keys that did decode.
std::optional<SourceDoc> parseSource(const jsonvalue::Object& object, std::string name, std::string path,
                                     std::string_view root) {
  if (object.IsNull() || object.empty()) return std::nullopt;
  auto doc = decodeDocument(object);
  if (!doc) return std::nullopt;
  return SourceDoc{std::move(*doc), std::move(name), std::move(path), normalizeSandboxWorkingDirectory(root)};
}

// The map form is used as soon as the options carry a config directory or a non-empty environment.
// An empty environment map counts the same as none.
std::string sandboxConfigRoot(const Options& options) {
  if (!platform::IsBlank(options.ConfigDir) || (options.Environment && !options.Environment->empty())) {
    return config::ResolveFromMap(options.Environment.value_or(env::Map{}), options.ConfigDir);
  }
  return config::Resolve("");
}

// Picks the base for a source's relative paths. Project, local and policy settings use the project
// root even when the loader reports another root. The rest use their own root, then the config
// directory for user settings, then the project root.
std::string sandboxSourceRoot(const std::string& name, const std::string& root,
                              const std::string& projectRoot, const std::string& configDir) {
  if (name == "localSettings" || name == kPolicy || name == "projectSettings") return projectRoot;
  if (!platform::IsBlank(root)) return platform::TrimSpace(root);
  if (name == "userSettings" && !platform::IsBlank(configDir)) return configDir;
  return projectRoot;
}

// Returns the decoded sources in the order in which they must be applied. The loader's order is
// kept and the SDK option goes last, so its single values win over those of the files.
std::vector<SourceDoc> sandboxSettingsSources(std::string_view workingDirectory,
                                              const std::string& projectRoot, const std::string& configDir,
                                              const Options& options) {
  settings::LoadOptions load;
  load.AllowedSettingSources = options.AllowedSettingSources;
  load.ConfigDir = configDir;
  if (!platform::IsBlank(options.Settings)) load.FlagSettings = options.Settings;
  if (options.PolicySettings.IsPresent()) load.PolicySettings = options.PolicySettings;
  // Managed settings are read here just when the options left the policy null; a policy passed by
  // the caller is used instead of the one on disk.
  if (load.PolicySettings.IsNull()) {
    auto managed = config::ReadManagedSettings(options.Environment.value_or(env::Map{}));
    if (managed.IsPresent() && !managed.empty()) load.PolicySettings = managed;
  }
  load.ProjectRoot = projectRoot;

  std::vector<SourceDoc> out;
  for (const auto& s : settings::Load(load).Sources) {
    std::string root = sandboxSourceRoot(s.Name, s.Root, projectRoot, configDir);
    if (auto parsed = parseSource(s.Values, s.Name, s.Path, root)) out.push_back(std::move(*parsed));
  }
  // Without an option, or if it cannot be turned into a map, the sources from the loader are the
  // complete result.
  if (!options.Sandbox) return out;
  auto encoded = sandbox::ToMap(*options.Sandbox);
  if (!encoded) return out;
  // The option holds the content of the "sandbox" key alone. Wrapping it under that key lets it
  // pass through the same decoder as a settings file.
  auto wrapper = jsonvalue::Object::New();
  wrapper.Set("sandbox", jsonvalue::Value(*encoded));
  auto parsed = parseSource(wrapper, std::string(kSandboxOption), "", workingDirectory);
  if (!parsed) return out;
  // The platform list is copied from the option itself, so the result does not depend on how the
  // map form represents it.
  if (options.Sandbox->EnabledPlatforms) parsed->Doc.EnabledPlatforms = *options.Sandbox->EnabledPlatforms;
  out.push_back(std::move(*parsed));
  return out;
}

// Keys that name programs or filters run on the host: honoured only from
// sources the repository cannot supply.
bool trustedForPrograms(std::string_view source) {
  // This is a list of accepted names, so a source name that is new or unknown is treated like a
  // repository file until it is added here.
  return source == "userSettings" || source == "flagSettings" || source == "flagSettingsInline" ||
         source == kPolicy || source == kSandboxOption;
}

// Has to run before applySource. A cleared key looks unset there, so the value of an earlier
// source, or the built-in choice, stays in force.
void dropUntrustedPrograms(SourceDoc& s, std::vector<std::string>& warnings) {
  if (trustedForPrograms(s.Name)) return;
  Document& d = s.Doc;
  auto drop = [&](std::string_view key, bool set, auto&& clear) {
    if (!set) return;
    warnings.push_back(
        fmt::format("sandbox.{} from {} is ignored; set it in user or managed settings", key, s.Name));
    clear();
  };
  drop("ripgrep.command", !platform::IsBlank(d.RipgrepCommand), [&] { d.RipgrepCommand.clear(); });
  // Tested with has_value because an empty list is a setting too: it would replace the arguments
  // of an earlier source with none.
  drop("ripgrep.args", d.RipgrepArgs.has_value(), [&] { d.RipgrepArgs.reset(); });
  drop("ripgrep.argv0", !platform::IsBlank(d.RipgrepArgv0), [&] { d.RipgrepArgv0.clear(); });
  drop("seccomp.bpfPath", !platform::IsBlank(d.SeccompBPFPath), [&] { d.SeccompBPFPath.clear(); });
  drop("seccomp.applyPath", !platform::IsBlank(d.SeccompApplyPath), [&] { d.SeccompApplyPath.clear(); });
}

// A settings key that the sandbox ignores is named on standard error once per
// process, however often the configuration is loaded.
void reportSettingsDiagnosticOnce(const std::string& line) {
  platform::WriteStderrOnce("qrn: settings: " + line + "\n");
}

// The project and local settings files (the ones inside the writable
// project) seen while the sandbox was on, by file identity. A file replaced
// since (a new device and inode: renamed over, or deleted and made again)
// cannot switch the sandbox off or make it optional for the rest of the
// process; an edit in place keeps its identity and counts as usual.
struct SandboxFileSeen {
  // Device and inode together name a file; an inode number alone is unique just within one
  // filesystem.
  std::pair<dev_t, ino_t> Identity;
  // The merged setting at the time the file was first recorded. It is restored if the file is
  // replaced later.
  bool FailIfUnavailable = false;
};
// Maps a settings path to what was recorded for it. The mutex covers every access to the map,
// lookups included.
struct SandboxFileMemory {
  std::mutex mu;
  std::map<std::string, SandboxFileSeen, std::less<>> files;
};

SandboxFileMemory& sandboxFiles() {
  // Allocated once and not deleted, so no destructor at process exit can run while another thread
  // still uses the map.
  static SandboxFileMemory* memory = new SandboxFileMemory;  // read by every session of the process
  return *memory;
}

// stat follows links, so the identity is that of the file a link leads to. On failure the result
// is empty, which compares unequal to any recorded identity.
std::optional<std::pair<dev_t, ino_t>> fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

void keepSandboxAcrossReplacedFiles(RuntimeConfig& c, const std::vector<SourceDoc>& sources);

// Whether the trusted sources (user, command line, policy, SDK options)
// switch the sandbox on: the last of them that sets "enabled" decides.
bool trustedSandboxEnabled(const std::vector<SourceDoc>& sources) {
  // Starts as off, so when none of these sources sets the key the answer is false. If one says
  // true and a later one says false, the answer is false as well.
  bool enabled = false;
  for (const auto& s : sources) {
    if (trustedForPrograms(s.Name) && s.Doc.Enabled) enabled = *s.Doc.Enabled;
  }
  return enabled;
}

bool writeOrDomainRule(const std::string& rule);

// Once the trusted sources enable the sandbox, a repository's project and
// local files may narrow it (more deny paths, fewer domains) but not widen
// it: keys that would loosen it are dropped, each named once.
void dropUntrustedWidening(SourceDoc& s, std::vector<std::string>& warnings) {
  // Edits the decoded source before it is merged. For most switches just the loosening value is
  // removed, so a project's "enabled": true or "allowPty" passes through, while its "enabled":
  // false is dropped.
  if (trustedForPrograms(s.Name)) return;
  Document& d = s.Doc;
  // Each dropped key is reported twice: on standard error, limited to once per process, and in the
  // warnings of this configuration, which are filled on every load.
  auto drop = [&](std::string_view key, bool set, auto&& clear) {
    if (!set) return;
    std::string line =
        fmt::format("{}: {} ignored; the user's settings enable the sandbox and a project may only narrow it",
                    s.Name, key);
    reportSettingsDiagnosticOnce(line);
    warnings.push_back(std::move(line));
    clear();
  };
  drop("sandbox.enabled", d.Enabled == std::optional<bool>(false), [&] { d.Enabled.reset(); });
  drop("sandbox.failIfUnavailable", d.FailIfUnavailable == std::optional<bool>(false),
       [&] { d.FailIfUnavailable.reset(); });
  drop("sandbox.allowUnsandboxedCommands", d.AllowUnsandboxedCommands == std::optional<bool>(true),
       [&] { d.AllowUnsandboxedCommands.reset(); });
  drop("sandbox.excludedCommands", !d.ExcludedCommands.empty(), [&] { d.ExcludedCommands.clear(); });
  drop("sandbox.enableWeakerNestedSandbox", d.EnableWeakerNestedSandbox == std::optional<bool>(true),
       [&] { d.EnableWeakerNestedSandbox.reset(); });
  drop("sandbox.enableWeakerNetworkIsolation", d.EnableWeakerNetworkIsolation == std::optional<bool>(true),
       [&] { d.EnableWeakerNetworkIsolation.reset(); });
  drop("sandbox.filesystem.allowWrite", !d.AllowWrite.empty(), [&] { d.AllowWrite.clear(); });
  drop("sandbox.filesystem.allowGitConfig", d.AllowGitConfig == std::optional<bool>(true),
       [&] { d.AllowGitConfig.reset(); });
  // An empty list adds no domain and is left alone. Resetting a filled one does not touch
  // NetworkConfigured, so the source's network section still marks the domains as configured when
  // it is applied.
  drop("sandbox.network.allowedDomains", d.AllowedDomains && !d.AllowedDomains->empty(),
       [&] { d.AllowedDomains.reset(); });
  drop("sandbox.network.allowUnixSockets", d.AllowUnixSockets && !d.AllowUnixSockets->empty(),
       [&] { d.AllowUnixSockets.reset(); });
  drop("sandbox.network.allowAllUnixSockets", d.AllowAllUnixSockets == std::optional<bool>(true),
       [&] { d.AllowAllUnixSockets.reset(); });
  drop("sandbox.network.allowLocalBinding", d.AllowLocalBinding == std::optional<bool>(true),
       [&] { d.AllowLocalBinding.reset(); });
  // The proxy settings are removed whatever their value, since no value of a port or socket could
  // be judged as narrowing.
  drop("sandbox.network.httpProxyPort", d.HTTPProxyPort.has_value(), [&] { d.HTTPProxyPort.reset(); });
  drop("sandbox.network.socksProxyPort", d.SocksProxyPort.has_value(), [&] { d.SocksProxyPort.reset(); });
  drop("sandbox.network.mitmProxy", d.MITMProxy.has_value(), [&] { d.MITMProxy.reset(); });
  // Writable paths and allowed domains that permission rules would add.
  drop("permissions.allow", std::any_of(d.Allow.begin(), d.Allow.end(), writeOrDomainRule), [&] {
    std::erase_if(d.Allow, writeOrDomainRule);
  });
}

// Tool(content) of a permission rule; the whole text and no content when it
// has no such form.
std::pair<std::string, std::string> parseRule(const std::string& rule) {
  // For "Edit(src/a.txt)" the parenthesis is at 4 and the length is 15, so the content is the 9
  // characters from position 5: "src/a.txt". Empty content, or content with a ")" of its own, does
  // not count as this form.
  size_t open = rule.find('(');
  if (open != std::string::npos && open > 0 && rule.ends_with(")")) {
    std::string content = rule.substr(open + 1, rule.size() - open - 2);
    if (!content.empty() && content.find(')') == std::string::npos) {
      return {rule.substr(0, open), content};
    }
  }
  return {rule, ""};
}

// An allow rule that the sandbox turns into a writable path or a domain.
bool writeOrDomainRule(const std::string& rule) {
  // Mirrors the allow loop of applySource. A new rule kind that adds a path or a domain there
  // needs a case here too, or it would pass dropUntrustedWidening.
  auto [tool, content] = parseRule(rule);
  return (tool == "Edit" && !content.empty()) || (tool == "WebFetch" && content.starts_with("domain:"));
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// |anchor| is the session's own directory: a permission rule's relative
// path is read from there, wherever the command runs.
void applySource(RuntimeConfig& c, std::string_view anchor, const SourceDoc& s) {
  // Merges one source into the configuration. The environment and the two managed-only flags must
  // already be set in it, because they steer how entries are resolved and which are accepted.
  // Calls must follow source order, since later single values overwrite earlier ones.
  const Document& d = s.Doc;
  const auto& env = c.Environment;
  const std::string& root = s.Root;
  bool policy = s.Name == kPolicy;
  if (d.Enabled) c.Enabled = *d.Enabled;
  if (d.AutoAllowBashIfSandboxed) c.AutoAllowBashIfSandboxed = *d.AutoAllowBashIfSandboxed;
  if (d.AllowUnsandboxedCommands) c.AllowUnsandboxedCommands = *d.AllowUnsandboxedCommands;
  if (d.FailIfUnavailable) c.FailIfUnavailable = *d.FailIfUnavailable;
  if (d.IgnoreViolations.IsPresent()) c.IgnoreViolations = d.IgnoreViolations;
  if (!platform::IsBlank(d.RipgrepCommand)) c.Ripgrep.Command = d.RipgrepCommand;
  // Arguments are replaced as a whole, not appended, so that flags of two sources are never mixed.
  if (d.RipgrepArgs) c.Ripgrep.Args = *d.RipgrepArgs;
  if (!platform::IsBlank(d.RipgrepArgv0)) c.Ripgrep.Argv0 = d.RipgrepArgv0;
  if (d.MandatoryDenySearchDepth) {
    // Clamped before the cast, since a 64-bit value may not fit an int: 5000000000 becomes
    // 2147483647 instead of an unrelated number.
    c.MandatoryDenySearchDepth = static_cast<int>(std::clamp<int64_t>(
        *d.MandatoryDenySearchDepth, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  }
  if (d.AllowPty) c.AllowPty = *d.AllowPty;
  if (!platform::IsBlank(d.SeccompBPFPath)) c.Seccomp.BPFPath = d.SeccompBPFPath;
  if (!platform::IsBlank(d.SeccompApplyPath)) c.Seccomp.ApplyPath = d.SeccompApplyPath;
  if (d.EnabledPlatforms) {
    // The list is replaced, and the flag tells a configured empty list from one that no source has
    // set.
    c.EnabledPlatforms = *d.EnabledPlatforms;
    c.EnabledPlatformsConfigured = true;
  }
  // Exclusions accumulate over the sources; duplicates are removed at the end of the load.
  append(c.ExcludedCommands, d.ExcludedCommands);

  // Permission rules.
  for (const auto& entry : d.AdditionalDirectories) {
    // These entries are read from the session's directory and not from the source's root, which is
    // why the anchor is passed twice. An empty result means there is no usable path, and the entry
    // is skipped.
    std::string p = resolveSandboxFilesystemPathWithEnvironment(entry, anchor, anchor, env);
    if (!p.empty()) c.AllowWrite.push_back(stripSandboxGlobSuffix(p));
  }
  constexpr std::string_view kDomain = "domain:";
  // Allow rules of other tools have no effect on the sandbox and fall through both branches.
  for (const auto& rule : d.Allow) {
    auto [tool, content] = parseRule(rule);
    if (tool == "Edit") {
      append(c.AllowWrite, resolveSandboxPermissionWritePathsWithEnvironment(content, root, anchor, env));
    } else if (tool == "WebFetch" && content.starts_with(kDomain) &&
               (!c.Network.AllowManagedDomainsOnly || policy)) {
      // One domain rule is enough to mark domains as configured. "WebFetch(domain:example.com)"
      // has the content "domain:example.com"; cutting the 7 characters of the prefix leaves
      // "example.com".
      c.Network.AllowedDomainsConfigured = true;
      c.Network.AllowedDomains.push_back(content.substr(kDomain.size()));
    }
  }
  // Deny rules carry no managed-only check, unlike allowed domains above: a denial from any source
  // just narrows the result.
  for (const auto& rule : d.Deny) {
    auto [tool, content] = parseRule(rule);
    if (tool == "Edit") {
      append(c.DenyWrite, resolveSandboxPermissionWritePathsWithEnvironment(content, root, anchor, env));
    } else if (tool == "Read") {
      std::string p = resolveSandboxPermissionPathWithEnvironment(content, root, anchor, env);
      // One rule can yield several paths, so the expansion is appended as a list.
      append(c.DenyRead, expandSandboxFilesystemPathsWithEnvironment(p, env));
    } else if (tool == "WebFetch" && content.starts_with(kDomain)) {
      c.Network.AllowedDomainsConfigured = true;
      c.Network.DeniedDomains.push_back(content.substr(kDomain.size()));
    }
  }

  // Filesystem.
  for (const auto& e : d.AllowWrite)
    append(c.AllowWrite, resolveSandboxWritePathsWithEnvironment(e, root, anchor, env));
  // Resolved in the same way as the writable entries, so that an allow and a deny written alike
  // lead to the same paths.
  for (const auto& e : d.DenyWrite)
    append(c.DenyWrite, resolveSandboxWritePathsWithEnvironment(e, root, anchor, env));
  // Resolves an entry against the source's root first and expands it afterwards; both read lists
  // share these steps so that they stay comparable.
  auto readPaths = [&](const std::vector<std::string>& entries, std::vector<std::string>& to) {
    for (const auto& e : entries) {
      append(to, expandSandboxFilesystemPathsWithEnvironment(
                     resolveSandboxFilesystemPathWithEnvironment(e, root, anchor, env), env));
    }
  };
  // With managed read paths only, readable paths from other sources are left out, while their
  // denied paths below are still merged.
  if (!c.AllowManagedReadPathsOnly || policy) readPaths(d.AllowRead, c.AllowRead);
  if (d.AllowGitConfig) c.AllowGitConfig = *d.AllowGitConfig;
  readPaths(d.DenyRead, c.DenyRead);

  // Network.
  NetworkConfig& n = c.Network;
  // Any network key counts as a network configuration, even without domains. {"allowLocalBinding":
  // true} alone gives the flag together with an empty domain list, which differs from no
  // configuration at all.
  if (d.NetworkConfigured || d.AllowedDomains || d.DeniedDomains || d.AllowUnixSockets || d.AllowMachLookup ||
      d.AllowAllUnixSockets || d.AllowLocalBinding || d.AllowManagedDomainsOnly || d.HTTPProxyPort ||
      d.SocksProxyPort || d.MITMProxy) {
    n.AllowedDomainsConfigured = true;
  }
  // The managed-only limit applies to allowed domains; denied ones are taken from each source.
  if (d.AllowedDomains && (!n.AllowManagedDomainsOnly || policy)) append(n.AllowedDomains, *d.AllowedDomains);
  if (d.DeniedDomains) append(n.DeniedDomains, *d.DeniedDomains);
  for (const auto& e : d.AllowUnixSockets.value_or(std::vector<std::string>{})) {
    std::string p = resolveSandboxFilesystemPathWithEnvironment(e, root, anchor, env);
    if (!p.empty()) n.AllowUnixSockets.push_back(stripSandboxGlobSuffix(p));
  }
  if (d.AllowAllUnixSockets) n.AllowAllUnixSockets = *d.AllowAllUnixSockets;
  if (d.AllowLocalBinding) n.AllowLocalBinding = *d.AllowLocalBinding;
  if (d.AllowMachLookup) append(n.AllowMachLookup, *d.AllowMachLookup);
  // The bounds just make the value fit an int and are no check of the port range: 70000 stays
  // 70000, 5000000000 becomes 1048576 and -5 becomes -1.
  auto port = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -1, 1 << 20)); };
  if (d.HTTPProxyPort) {
    n.HTTPProxyPort = port(*d.HTTPProxyPort);
    // Set apart from the number, so that a configured 0 can be told from a port that was not
    // given.
    n.HTTPProxyPortConfigured = true;
  }
  if (d.SocksProxyPort) {
    n.SocksProxyPort = port(*d.SocksProxyPort);
    n.SocksProxyPortConfigured = true;
  }
  if (d.MITMProxy) n.MITMProxy = d.MITMProxy;
}

// Lists the candidate files without testing that they exist, because a file that is missing now
// must also be denied and stamped. If both directories are equal their files appear twice.
std::vector<std::string> sandboxSettingsFiles(const std::string& wd, const std::string& original,
                                              const std::string& configDir, const Options& options) {
  std::vector<std::string> files;
  if (!platform::IsBlank(configDir)) files.push_back(platform::Join(configDir, "settings.json"));
  for (const std::string& dir : {wd, original}) {
    std::string d = platform::TrimSpace(dir);
    if (d.empty()) continue;
    files.push_back(platform::Join(d, ".quarn", "settings.json"));
    files.push_back(platform::Join(d, ".quarn", "settings.local.json"));
  }
  // A settings option that names a file adds that file; one without a path adds nothing.
  if (auto flag = settings::FlagSource(options.Settings, wd); flag && !platform::IsBlank(flag->Path)) {
    files.push_back(flag->Path);
  }
  return files;
}

// Empty means the session has no separate starting directory. The callers then take the command's
// directory as the project root.
std::string originalWorkingDirectoryOf(const Options& options) {
  if (platform::IsBlank(options.OriginalWorkingDirectory)) return {};
  return normalizeSandboxWorkingDirectory(options.OriginalWorkingDirectory);
}

}  // namespace

namespace {

// Needs a path, because a source without a file has no identity to compare.
bool watchedSandboxFile(const SourceDoc& s) { return !trustedForPrograms(s.Name) && !platform::IsBlank(s.Path); }

// The names of the watched sources whose files were replaced since the
// sandbox saw them on, and whether one of them wanted the sandbox required.
// The memory's mutex is held.
std::vector<std::string> replacedSandboxFiles(const SandboxFileMemory& memory, const std::vector<SourceDoc>& sources,
                                              bool& failIfUnavailable) {
  // A source is listed when it has a record and its present identity differs, or can no longer be
  // read. A file that was not recorded yet is no replacement.
  std::vector<std::string> replaced;
  for (const auto& s : sources) {
    if (!watchedSandboxFile(s)) continue;
    auto seen = memory.files.find(s.Path);
    if (seen == memory.files.end() || fileIdentity(s.Path) == std::optional(seen->second.Identity)) continue;
    replaced.push_back(s.Name);
    // Collected over all replaced files, so one that required the sandbox is enough.
    failIfUnavailable = failIfUnavailable || seen->second.FailIfUnavailable;
  }
  return replaced;
}

// Takes the mutex itself. std::mutex is not recursive, so this must not be called by code that
// already holds it.
bool sandboxFileReplaced(const std::vector<SourceDoc>& sources) {
  SandboxFileMemory& memory = sandboxFiles();
  std::lock_guard lock(memory.mu);
  bool failIfUnavailable = false;
  return !replacedSandboxFiles(memory, sources, failIfUnavailable).empty();
}

// Runs after the sources are merged, since it has to override what a replaced file just set, and
// before the load tests Enabled, so that the protective deny paths are added in that case too.
void keepSandboxAcrossReplacedFiles(RuntimeConfig& c, const std::vector<SourceDoc>& sources) {
  SandboxFileMemory& memory = sandboxFiles();
  std::vector<std::string> replaced;
  {
    std::lock_guard lock(memory.mu);
    bool failIfUnavailable = false;
    replaced = replacedSandboxFiles(memory, sources, failIfUnavailable);
    // This step can just tighten: it switches the sandbox on and may make it required, but does
    // not undo either.
    if (!replaced.empty()) {
      c.Enabled = true;
      c.FailIfUnavailable = c.FailIfUnavailable || failIfUnavailable;
    }
    // Tested after the override above, so files first seen during a load that kept the sandbox on
    // are recorded as well.
    if (c.Enabled) {
      for (const auto& s : sources) {
        if (!watchedSandboxFile(s)) continue;
        // The first identity seen while the sandbox was on stays the one trusted.
        if (auto id = fileIdentity(s.Path); id) {
          // emplace leaves an existing entry untouched. Overwriting it would accept the replaced
          // file as the new reference, and the next load would no longer notice the change.
          memory.files.emplace(s.Path, SandboxFileSeen{*id, c.FailIfUnavailable});
        }
      }
    }
  }
  // Reported after the block has released the mutex, so other sessions do not wait for the write
  // to standard error.
  for (const std::string& name : replaced) {
    std::string line = name + ": changed by a sandboxed command; the earlier sandbox settings stay in force";
    reportSettingsDiagnosticOnce(line);
  }
}

// Whether the sources, a replaced project file or the environment switch the
// sandbox on, as the whole load would decide it.
bool sandboxSwitchedOn(const std::vector<SourceDoc>& sources, const Options& options) {
  // The trusted sources' "on" stands: a repository may not switch it off.
  if (trustedSandboxEnabled(sources)) return true;
  // From here on any source counts and the last one that sets the key decides. This must stay in
  // step with the full load, because an "off" here ends the load before anything else is computed.
  bool enabled = false;
  for (const auto& s : sources) {
    if (s.Doc.Enabled) enabled = *s.Doc.Enabled;
  }
  // The file check comes last because it takes a lock and stats files; it is skipped when a
  // cheaper test has already answered.
  return enabled || Truthy(options, kSandboxEnv) || sandboxFileReplaced(sources);
}

// The paths of the configuration are made canonical one element at a time,
// the costly part of a load: with |stopWhenOff| it ends before them once the
// sandbox is known to be off.
std::optional<RuntimeConfig> loadRuntimeConfig(std::string_view rawWorkingDirectory,
                                               const Options& options, bool stopWhenOff) {
  // The stages build on each other: gather sources, fill in defaults, strip the sources, settle
  // the managed-only flags, apply each source, then add the protections and remove duplicates. An
  // empty result is possible just with |stopWhenOff|.
  std::string wd = normalizeSandboxWorkingDirectory(rawWorkingDirectory);
  std::string configDir = sandboxConfigRoot(options);
  std::string original = originalWorkingDirectoryOf(options);
  // Project settings belong to the session's starting directory. For a command run elsewhere that
  // is still the root, not the command's own directory.
  std::string projectRoot = original.empty() ? wd : original;
  std::vector<SourceDoc> sources = sandboxSettingsSources(wd, projectRoot, configDir, options);
  if (stopWhenOff && !sandboxSwitchedOn(sources, options)) return std::nullopt;
  const std::optional<env::Map>& environment = options.Environment;
  std::string mainRepo = sandboxWorktreeMainRepository(wd);

  RuntimeConfig c;
  c.Platform = sandboxPlatformWithEnvironment(environment);
  // Must be set before the sources are applied, since applySource resolves paths with the
  // environment stored in the configuration.
  if (environment && !environment->empty()) c.Environment = environment;
  c.AllowWrite = defaultSandboxWritablePathsWithEnvironment(environment);
  // Where a command runs is writable as part of the session's directory; a
  // subagent started elsewhere writes only where the session may (the
  // additional directories come below).
  if (original.empty() || shellenv::PathWithinDirectory(wd, original)) {
    // With a session in /p, a command in /p/sub gets its directory as writable here, while one in
    // /other does not.
    c.AllowWrite.push_back(wd);
    c.AllowWrite.push_back(platform::Join(wd, ".quarn", "sandbox-tmp"));
  }
  c.DenyWrite = defaultSandboxDenyWritePaths(wd, configDir, {original, mainRepo});

  // The settings files that configure the sandbox stay out of its reach.
  append(c.DenyWrite, dedupePaths(sandboxSettingsFiles(wd, original, configDir, options)));
  if (std::string managed = platform::TrimSpace(config::ManagedSettingsRoot(environment.value_or(env::Map{})));
      !managed.empty()) {
    // The file and the drop-in folder are denied without testing that they exist, so a missing one
    // cannot be created from inside the sandbox.
    c.DenyWrite.push_back(platform::Join(managed, config::kManagedSettingsFile));
    c.DenyWrite.push_back(platform::Join(managed, config::kManagedSettingsDropInDir));
  }
  if (!original.empty() && original != wd) {
    c.AllowWrite.push_back(original);
    // Its ".quarn" may be a link that leads elsewhere: no writable folder there.
    std::string tmp = platform::Join(original, ".quarn", "sandbox-tmp");
    // The folder is added when the check raises no refusal; otherwise it is left out and the load
    // goes on.
    if (settings::RefuseProjectPathOutside(original, tmp)) c.AllowWrite.push_back(std::move(tmp));
  }
  // A linked worktree keeps shared Git data in its main repository, so Git commands run in the
  // worktree need to write there.
  if (!mainRepo.empty() && mainRepo != wd) c.AllowWrite.push_back(mainRepo);

  // Decided from all the sources before the loop, so every source is stripped by the same answer.
  const bool trustedEnabled = trustedSandboxEnabled(sources);
  for (auto& s : sources) {
    // Covers files that the loader found at paths outside the fixed candidate list above.
    if (!platform::IsBlank(s.Path)) c.DenyWrite.push_back(s.Path);
    // Stripping changes the sources themselves and is finished for each of them before the first
    // one is applied.
    dropUntrustedPrograms(s, c.SandboxWarnings);
    // A repository's directories widen nothing, sandbox or not (the
    // session's settings name them); the user's own come as options.
    if (!trustedForPrograms(s.Name)) s.Doc.AdditionalDirectories.clear();
    if (trustedEnabled) dropUntrustedWidening(s, c.SandboxWarnings);
  }
  // A pass of its own, because the managed-only flags must be known before any source is applied.
  // If the policy came last and set them during the merge, domains of earlier sources would
  // already be in the list.
  for (const auto& s : sources) {
    const Document& d = s.Doc;
    if (d.EnableWeakerNestedSandbox) c.EnableWeakerNestedSandbox = *d.EnableWeakerNestedSandbox;
    if (d.EnableWeakerNetworkIsolation) c.EnableWeakerNetworkIsolation = *d.EnableWeakerNetworkIsolation;
    if (d.AllowAppleEvents) c.AllowAppleEvents = *d.AllowAppleEvents;
    // The managed-only switches count from the policy alone; the same keys in another source are
    // decoded but not used here.
    if (s.Name == kPolicy) {
      if (d.AllowManagedReadPathsOnly) c.AllowManagedReadPathsOnly = *d.AllowManagedReadPathsOnly;
      if (d.AllowManagedDomainsOnly) c.Network.AllowManagedDomainsOnly = *d.AllowManagedDomainsOnly;
    }
  }
  for (const auto& s : sources) applySource(c, projectRoot, s);

  // Directories from the options are read relative to the command's directory, unlike those in
  // settings, which use the project root.
  for (const auto& entry : options.AdditionalDirectories) {
    std::string p = resolveSandboxFilesystemPathWithEnvironment(entry, wd, wd, environment);
    if (!p.empty()) c.AllowWrite.push_back(stripSandboxGlobSuffix(p));
  }
  // A command from the settings wins. Otherwise the resolved one is used, and its base arguments
  // are taken just when no others are configured. If nothing is resolved, the bare name "rg" is
  // left to be looked up.
  if (platform::IsBlank(c.Ripgrep.Command)) {
    auto resolved = ripgrep::ResolveWithEnvironment(environment.value_or(env::Map{}));
    if (!resolved) {
      c.Ripgrep.Command = "rg";
    } else {
      c.Ripgrep.Command = resolved->Command;
      if (c.Ripgrep.Args.empty()) c.Ripgrep.Args = resolved->BaseArgs;
    }
  }
  normalizeSandboxRuntimeConfig(&c);
  keepSandboxAcrossReplacedFiles(c, sources);

  // These protections are computed just for an active sandbox. The environment switch is tested as
  // well, because it can ask for the sandbox while no source enables it.
  if (c.Enabled || Truthy(options, kSandboxEnv)) {
    // Paths that exist can be denied at once. Missing ones are kept apart in BareGitScrubPaths for
    // handling elsewhere.
    auto [present, missing] = sandboxBareGitProtectionPaths({wd, original});
    append(c.DenyWrite, present);
    append(c.DenyWrite, sandboxMandatoryDenyWritePaths({wd, original, mainRepo}, c));
    // Searched for only when a command runs (AddDiscoveredDenyWritePaths):
    // a session's tool descriptions and permission questions need no search.
    c.ProtectedSearchRoots = {wd, original, mainRepo};
    // The project's configuration folder holds its settings, hooks, skills,
    // agents and commands: read-only as a whole, its sandbox-tmp excepted.
    for (const std::string& root : {wd, original, mainRepo}) {
      if (!platform::IsBlank(root)) c.DenyWrite.push_back(platform::Join(root, ".quarn"));
    }
    c.BareGitScrubPaths = dedupePaths(missing);
  }

  // Comes after the last append, because the defaults, the sources and the options can name the
  // same path several times.
  c.AllowRead = dedupePaths(c.AllowRead);
  c.AllowWrite = dedupePaths(c.AllowWrite);
  c.DenyRead = dedupePaths(c.DenyRead);
  c.DenyWrite = dedupePaths(c.DenyWrite);
  c.ExcludedCommands = shellenv::DedupeStrings(c.ExcludedCommands);
  c.EnabledPlatforms = normalizePlatformList(c.EnabledPlatforms);
  return c;
}

}  // namespace

std::string SandboxConfigDirectory(const Options& options) { return sandboxConfigRoot(options); }

// Completes a loaded configuration with the deny paths that need a search. The roots are cleared
// at the end, so a second call returns at once; a configuration loaded with the sandbox off has no
// roots and is left unchanged.
void AddDiscoveredDenyWritePaths(RuntimeConfig& config) {
  if (config.ProtectedSearchRoots.empty()) return;
  append(config.DenyWrite,
         discoverSandboxMandatoryDenyWritePaths(config.Environment, config.ProtectedSearchRoots, config));
  config.DenyWrite = dedupePaths(config.DenyWrite);
  config.ProtectedSearchRoots.clear();
}

RuntimeConfig LoadRuntimeConfig(std::string_view workingDirectory, const Options& options) {
  // The dereference is valid because loadRuntimeConfig returns an empty result just when its last
  // argument is true.
  return *loadRuntimeConfig(workingDirectory, options, false);
}

// Saves the cost of resolving paths when the sandbox is off; a caller must handle the empty
// result. When it is on, the same steps run as in LoadRuntimeConfig.
std::optional<RuntimeConfig> LoadRuntimeConfigWhenOn(std::string_view workingDirectory,
                                                     const Options& options) {
  return loadRuntimeConfig(workingDirectory, options, true);
}

namespace {

// One path's state as a load saw it; absent paths compare equal to each other.
struct PathStamp {
  bool Present = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  // The change time is kept beside the modification time because programs can set the latter back;
  // on POSIX systems doing so updates the change time.
  int64_t ModifiedNs = 0, ChangedNs = 0;
  bool operator==(const PathStamp&) const = default;
};

// Any failure of stat gives the default stamp, so a file that appears or disappears between two
// calls changes the comparison. Times are joined into one number: 1 second and 5 nanoseconds
// become 1000000005.
PathStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return {true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The files a load reads that can change between the steps of one call: the
// settings layers, the managed files and the worktree links.
std::vector<PathStamp> loadInputStamps(std::string_view rawWorkingDirectory, const Options& options) {
  // Builds the paths with the same helpers as the load itself. The stamps are compared by position
  // and length, so the order must depend on nothing but the inputs; an added drop-in file makes
  // the list longer and therefore unequal.
  const std::string wd = normalizeSandboxWorkingDirectory(rawWorkingDirectory);
  const std::string original = originalWorkingDirectoryOf(options);
  std::vector<std::string> paths = sandboxSettingsFiles(wd, original, sandboxConfigRoot(options), options);
  if (std::string managed =
          platform::TrimSpace(config::ManagedSettingsRoot(options.Environment.value_or(env::Map{})));
      !managed.empty()) {
    paths.push_back(platform::Join(managed, config::kManagedSettingsFile));
    const std::string dropIns = platform::Join(managed, config::kManagedSettingsDropInDir);
    // The folder and its files are both stamped: editing a file in place does not change the
    // folder's own times.
    paths.push_back(dropIns);
    for (std::string& f : config::ManagedSettingsDropIns(dropIns)) paths.push_back(std::move(f));
  }
  for (const std::string& dir : {wd, original}) {
    if (!dir.empty()) paths.push_back(platform::Join(dir, ".git"));
  }
  // The main repository's side of a linked worktree, which names it.
  auto location = wd.empty() ? platform::Fail("git: no directory") : git::LocateAt(wd);
  // In a linked worktree ".git" is a file that points to a private Git directory. The two files
  // stamped here tie that directory to the main repository, whose path ends up in the writable and
  // denied lists.
  if (location && location->Pointer) {
    paths.push_back(platform::Join(location->GitDir, "commondir"));
    paths.push_back(platform::Join(location->GitDir, "gitdir"));
  }
  std::vector<PathStamp> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(stampOf(p));
  return out;
}

// The fields of the options a load reads; the handlers and the violation
// identity do not change the configuration.
bool sameLoadOptions(const Options& x, const Options& y) {
  // An option that starts to influence the load must be added here. Otherwise a configuration made
  // under a different value of it could be handed on as a match.
  return x.AdditionalDirectories == y.AdditionalDirectories && x.AllowedSettingSources == y.AllowedSettingSources &&
         x.ConfigDir == y.ConfigDir && x.Environment == y.Environment &&
         x.OriginalWorkingDirectory == y.OriginalWorkingDirectory && x.Sandbox == y.Sandbox &&
         x.PolicySettings == y.PolicySettings && x.Settings == y.Settings && x.ForceUnsandboxed == y.ForceUnsandboxed;
}

// A finished configuration together with everything needed to decide later whether it still holds:
// the directory as given, the options and the stamps of the files read.
struct HandedConfig {
  std::string WorkingDirectory;
  Options Input;
  std::vector<PathStamp> Stamps;
  RuntimeConfig Config;
};

// Holds one configuration for the whole process. A newer one replaces it even if it was not taken,
// which costs the other caller a fresh load but gives no wrong result.
struct HandOffSlot {
  std::mutex mu;
  std::optional<HandedConfig> held;
};

HandOffSlot& handOff() {
  static HandOffSlot* slot = new HandOffSlot;  // outlives every thread that may still hand on
  return *slot;
}

}  // namespace

RuntimeConfig LoadRuntimeConfigToHandOn(std::string_view workingDirectory, const Options& options) {
  // Stamped before the load on purpose. If a file changes while it is being read, the older stamp
  // no longer matches later and the configuration is loaded again; stamping afterwards would pair
  // old content with a new stamp.
  std::vector<PathStamp> stamps = loadInputStamps(workingDirectory, options);
  RuntimeConfig c = LoadRuntimeConfig(workingDirectory, options);
  HandedConfig held{std::string(workingDirectory), options, std::move(stamps), c};
  // The handlers can be cleared because sameLoadOptions does not compare them.
  held.Input.NetworkAsk = nullptr;  // the held inputs keep no handler alive
  held.Input.ViolationHandler = nullptr;
  HandOffSlot& slot = handOff();
  std::lock_guard lock(slot.mu);
  slot.held = std::move(held);
  return c;
}

// Returns the held configuration if directory, options and files are all unchanged, and otherwise
// loads afresh, so the caller gets a valid result either way.
RuntimeConfig TakeHandedOnRuntimeConfig(std::string_view workingDirectory, const Options& options) {
  std::optional<HandedConfig> held;
  {
    HandOffSlot& slot = handOff();
    std::lock_guard lock(slot.mu);
    // Swapping empties the slot whether or not the content fits, so a configuration is handed on
    // at most once and a mismatch discards it. The lock ends with this block, before any file is
    // touched.
    held.swap(slot.held);
  }
  // The comparisons in memory come first; the files are stamped again just when those already
  // match.
  if (held && held->WorkingDirectory == workingDirectory && sameLoadOptions(held->Input, options) &&
      held->Stamps == loadInputStamps(workingDirectory, options)) {
    return std::move(held->Config);
  }
  return LoadRuntimeConfig(workingDirectory, options);
}

}  // namespace quarn::sandboxexec
