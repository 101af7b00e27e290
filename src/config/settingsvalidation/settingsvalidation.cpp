/*
 * Parses a settings document and holds its top-level members against a table of rules, one rule
 * per known key. ValidateJSONContent looks each member up in keyRules and calls the rule with the
 * member's path, its value and the shared error list; rules for nested objects lengthen the path
 * and hand inner values to further rules. A rule returns no verdict: it adds lines to the list,
 * and a list still empty at the end means success. A problem in one value therefore does not stop
 * the checks on its siblings. The domain test near the end judges a single text and never touches
 * the list.
 */
#include "config/settingsvalidation/settingsvalidation.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "config/settingsvalidation/settingsvalidation_internal.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/codec.h"

namespace quarn::settingsvalidation {

namespace {

using Rule = std::function<void(const std::string&, const jsonvalue::Value&, ErrorList&)>;

// Tests the kind only, so an empty text passes. Fields that must hold something use
// requireNonEmptyString instead.
void requireString(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  if (!v.IsString()) addSettingsError(list, path, "Expected string");
}
// There is no conversion: a value that is not a JSON boolean is reported, whatever it might be
// taken to mean.
void requireBoolean(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  if (!v.IsBool()) addSettingsError(list, path, "Expected boolean");
}

// Checks |key| of |object| with |rule| when the key is present.
void ifPresent(const jsonvalue::Object& object, const std::string& path, std::string_view key, ErrorList& list,
               const Rule& rule) {
  // Nested paths grow here: "settings.sandbox" and the key "network" give
  // "settings.sandbox.network".
  if (const auto* v = object.Find(key)) rule(path + "." + std::string(key), *v, list);
}

// An absent key counts as a value of no kind.
void always(const jsonvalue::Object& object, const std::string& path, std::string_view key, ErrorList& list,
            const Rule& rule) {
  const auto* v = object.Find(key);
  // The default-made value fails the kind test of the rule, so a missing key needs no message of
  // its own. A missing "issuer" is listed as "settings.xaaIdp.issuer: Expected string".
  rule(path + "." + std::string(key), v ? *v : jsonvalue::Value(), list);
}

// Indexes count from zero: "settings.sshConfigs" and 2 give "settings.sshConfigs[2]".
std::string item(const std::string& path, size_t i) { return fmt::format("{}[{}]", path, i); }

// An array of objects: each element that is an object is given to |fn| with
// its path; anything else is reported.
void forEachObject(const std::string& path, const jsonvalue::Value& v, ErrorList& list,
                   const std::function<void(const std::string&, const jsonvalue::Object&)>& fn) {
  // An empty array passes this test and the loop below adds nothing, so callers that need at least
  // one element must check that themselves.
  if (!v.IsList()) return addSettingsError(list, path, "Expected array");
  const jsonvalue::List items = v.AsList();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string p = item(path, i);
    // requireObject has already listed an element of the wrong kind, so it is just skipped and the
    // later elements are still checked.
    if (std::optional<jsonvalue::Object> object = requireObject(p, items[i], list)) fn(p, *object);
  }
}

// The keys are free here and only the values are tested, so one line is listed for each member
// whose value is not a string.
void validateStringRecord(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  std::optional<jsonvalue::Object> asObject = requireObject(path, v, list);
  if (!asObject) return;
  const jsonvalue::Object& object = *asObject;
  for (const auto& m : object) requireString(path + "." + m.key, m.value, list);
}

// Checks only the named keys, all optional. Other members of the object pass unreported, in line
// with how unknown top-level keys are treated.
void validateStringObject(const std::string& path, const jsonvalue::Value& v,
                          std::initializer_list<std::string_view> keys, ErrorList& list) {
  std::optional<jsonvalue::Object> asObject = requireObject(path, v, list);
  if (!asObject) return;
  const jsonvalue::Object& object = *asObject;
  for (std::string_view key : keys) ifPresent(object, path, key, list, requireString);
}

// The comparison is exact, so a trailing slash or a different scheme in the address is refused.
// The message quotes the one accepted text.
void validateSettingsSchemaURL(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  if (!v.IsString()) return addSettingsError(list, path, "Expected string");
  if (v.AsString() != kSettingsSchemaURL) addSettingsError(list, path, fmt::format("Expected {}", kSettingsSchemaURL));
}

// All four keys are optional, and what the strings in them say is not judged here.
void validateAutoMode(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  std::optional<jsonvalue::Object> asObject = requireObject(path, v, list);
  if (!asObject) return;
  const jsonvalue::Object& object = *asObject;
  for (std::string_view key : {"allow", "soft_deny", "deny", "environment"}) {
    // The lambda is needed because requireStringArrayValue returns the list, with its errors
    // already recorded, while this use wants only the errors.
    ifPresent(object, path, key, list, [](auto& p, auto& x, auto& l) { requireStringArrayValue(p, x, l); });
  }
}

void validateXAAIdP(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  // Without the environment switch the value is not looked at, not even for its kind, so the same
  // settings text can pass or fail depending on the environment of the process. The switch is read
  // anew on each call.
  if (!settingsEnvTruthy({kEnableXAAEnv})) return;
  std::optional<jsonvalue::Object> asObject = requireObject(path, v, list);
  if (!asObject) return;
  const jsonvalue::Object& object = *asObject;
  always(object, path, "issuer", list, requireURL);
  always(object, path, "clientId", list, requireString);
  // Only a lower bound is set: 0 is refused and 1 passes, with no upper limit tested, unlike the
  // proxy ports of the sandbox network.
  ifPresent(object, path, "callbackPort", list, [](auto& p, auto& x, auto& l) { requireIntegerMin(p, x, 1, l); });
}

// The three identifying keys must be strings in every entry, and the rest may be left out.
// Uniqueness of "id" across entries is not tested.
void validateSSHConfigs(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  forEachObject(path, v, list, [&](const std::string& p, const jsonvalue::Object& object) {
    for (std::string_view key : {"id", "name", "sshHost"}) always(object, p, key, list, requireString);
    for (std::string_view key : {"sshIdentityFile", "startDirectory"}) ifPresent(object, p, key, list, requireString);
    ifPresent(object, p, "sshPort", list, requireInteger);
  });
}

// The explicit ranges accept ASCII only and do not depend on the locale, as the character class
// functions would. "my-server_2" passes, while "my server" and "my.server" do not.
bool serverNameValid(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// One rule serves both the allowed and the denied list. Each entry must identify servers in
// exactly one way, so the keys are counted while their values are checked.
void validateMCPServerPolicyList(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  forEachObject(path, v, list, [&](const std::string& p, const jsonvalue::Object& object) {
    int present = 0;
    if (const auto* name = object.Find("serverName")) {
      // A key counts as soon as it is there, even when its value is wrong. An entry whose only key
      // is a numeric "serverName" thus gets the line about its kind and not a second one about
      // missing keys.
      ++present;
      if (!name->IsString()) {
        addSettingsError(list, p + ".serverName", "Expected string");
      } else if (!serverNameValid(name->AsString())) {
        addSettingsError(list, p + ".serverName",
                         "Server name can only contain letters, numbers, hyphens, and underscores");
      }
    }
    if (const auto* url = object.Find("serverUrl")) {
      ++present;
      requireString(p + ".serverUrl", *url, list);
    }
    if (const auto* command = object.Find("serverCommand")) {
      ++present;
      std::optional<jsonvalue::List> elements = requireStringArrayValue(p + ".serverCommand", *command, list);
      // The list is absent when the value was no array, which has been reported already. Testing
      // it first keeps the emptiness line for real arrays.
      if (elements && elements->empty()) {
        addSettingsError(list, p + ".serverCommand", "Server command must have at least one element");
      }
    }
    // An empty entry counts 0 and one with both "serverName" and "serverUrl" counts 2; both are
    // refused. The line is filed under the entry itself, since no single key is to blame.
    if (present != 1) {
      addSettingsError(list, p, "Entry must have exactly one of \"serverName\", \"serverCommand\", or \"serverUrl\"");
    }
  });
}

// The required field depends on "type": a URL for "http", a prompt text for "prompt" and "agent",
// a command text for "command". A new type must be added both to the enum list and to the branches
// below, or its own fields go unchecked.
void validateHookCommands(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  forEachObject(path, v, list, [&](const std::string& p, const jsonvalue::Object& object) {
    const jsonvalue::Value& type = object.Get("type");
    requireEnum(p + ".type", type, {"command", "prompt", "http", "agent"}, list);
    // A "type" that is no string becomes an empty kind, which matches no branch. Only the enum
    // line is then listed, without further complaints about fields that depend on the type.
    const std::string_view kind = type.IsString() ? type.AsString() : std::string_view();
    if (kind == "http") {
      always(object, p, "url", list, requireURL);
      ifPresent(object, p, "headers", list, validateStringRecord);
      ifPresent(object, p, "allowedEnvVars", list, [](auto& q, auto& x, auto& l) { requireStringArrayValue(q, x, l); });
    } else if (kind == "prompt" || kind == "agent") {
      always(object, p, "prompt", list, requireString);
    } else if (kind == "command") {
      always(object, p, "command", list, requireString);
    }
    // These fields are tested for every type, even an unknown one, so "async" on an "http" hook is
    // checked for its kind but not refused.
    for (std::string_view key : {"if", "shell", "statusMessage", "model"}) ifPresent(object, p, key, list, requireString);
    for (std::string_view key : {"once", "async", "asyncRewake"}) ifPresent(object, p, key, list, requireBoolean);
    ifPresent(object, p, "timeout", list, requirePositiveNumber);
  });
}

// Walks three levels: event name, list of matchers, list of hooks. A bad command in the second
// hook of the first "Stop" matcher is listed under "settings.hooks.Stop[0].hooks[1].command".
// Event names themselves are not compared with any list.
void validateHooks(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  std::optional<jsonvalue::Object> asObject = requireObject(path, v, list);
  if (!asObject) return;
  const jsonvalue::Object& object = *asObject;
  for (const auto& event : object) {
    const std::string p = path + "." + event.key;
    if (!event.value.IsList()) {
      addSettingsError(list, p, "Expected array");
      // Goes on with the next event, so one malformed event does not hide errors in the others.
      continue;
    }
    const jsonvalue::List matchers = event.value.AsList();
    for (size_t i = 0; i < matchers.size(); ++i) {
      const std::string q = item(p, i);
      std::optional<jsonvalue::Object> asObject = requireObject(q, matchers[i], list);
      if (!asObject) continue;
      const jsonvalue::Object& matcher = *asObject;
      ifPresent(matcher, q, "matcher", list, requireString);
      // "matcher" may be left out but "hooks" may not. The missing key is handled here, not with
      // the always helper, so that it reads "Required" and not "Expected array".
      if (const auto* hooks = matcher.Find("hooks")) {
        validateHookCommands(q + ".hooks", *hooks, list);
      } else {
        addSettingsError(list, q + ".hooks", "Required");
      }
    }
  }
}

// Works in two passes: the first lists items that are no strings, the second judges the strings as
// patterns. An empty array passes.
void validateSandboxDomainArray(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  std::optional<jsonvalue::List> asList = requireStringArrayValue(path, v, list);
  if (!asList) return;
  const jsonvalue::List& items = *asList;
  for (size_t i = 0; i < items.size(); ++i) {
    // The kind test comes first because requireStringArrayValue also hands back lists with items
    // that are not strings.
    if (items[i].IsString() && !validSandboxDomainPattern(items[i].AsString())) {
      addSettingsError(list, item(path, i),
                       fmt::format("Invalid domain pattern; use {} or *.{}", kSampleDomain, kSampleDomain));
    }
  }
}

// Both fields are required once the object is present: a socket path that is not blank and at
// least one domain.
void validateSandboxMITMProxy(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  std::optional<jsonvalue::Object> asObject = requireObject(path, v, list);
  if (!asObject) return;
  const jsonvalue::Object& object = *asObject;
  always(object, path, "socketPath", list, requireNonEmptyString);
  const auto* domains = object.Find("domains");
  if (domains == nullptr) return addSettingsError(list, path + ".domains", "field is required");
  std::optional<jsonvalue::List> asList = requireStringArrayValue(path + ".domains", *domains, list);
  if (!asList) return;
  const jsonvalue::List& items = *asList;
  // validateSandboxDomainArray accepts an empty array, so the minimum of one has to be enforced
  // here.
  if (items.empty()) addSettingsError(list, path + ".domains", "Expected at least one domain");
  validateSandboxDomainArray(path + ".domains", *domains, list);
}

void validateSandboxNetwork(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  std::optional<jsonvalue::Object> asObject = requireObject(path, v, list);
  if (!asObject) return;
  const jsonvalue::Object& object = *asObject;
  ifPresent(object, path, "allowedDomains", list, validateSandboxDomainArray);
  ifPresent(object, path, "deniedDomains", list, validateSandboxDomainArray);
  for (std::string_view key : {"allowUnixSockets", "allowMachLookup"}) {
    ifPresent(object, path, key, list, [](auto& p, auto& x, auto& l) { requireStringArrayValue(p, x, l); });
  }
  for (std::string_view key : {"allowManagedDomainsOnly", "allowAllUnixSockets", "allowLocalBinding"}) {
    ifPresent(object, path, key, list, requireBoolean);
  }
  for (std::string_view key : {"httpProxyPort", "socksProxyPort"}) {
    // Both ends are included: 1 and 65535 pass, 0 and 65536 are refused.
    ifPresent(object, path, key, list, [](auto& p, auto& x, auto& l) { requireIntegerRange(p, x, 1, 65535, l); });
  }
  ifPresent(object, path, "mitmProxy", list, validateSandboxMITMProxy);
}

// Blank paths are refused here, not only wrong kinds, but an empty array is accepted. Whether a
// path exists is not examined.
void validateSandboxFilesystem(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  std::optional<jsonvalue::Object> asObject = requireObject(path, v, list);
  if (!asObject) return;
  const jsonvalue::Object& object = *asObject;
  for (std::string_view key : {"allowWrite", "denyWrite", "denyRead", "allowRead"}) {
    ifPresent(object, path, key, list, requireNonEmptyStringArray);
  }
  for (std::string_view key : {"allowManagedReadPathsOnly", "allowGitConfig"}) ifPresent(object, path, key, list, requireBoolean);
}

// All keys are optional, so an empty object passes. The nested "network" and "filesystem" objects
// have rules of their own, while the smaller ones are checked in place.
void validateSandboxSettings(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  std::optional<jsonvalue::Object> asObject = requireObject(path, v, list);
  if (!asObject) return;
  const jsonvalue::Object& object = *asObject;
  for (std::string_view key : {"enabled", "failIfUnavailable", "autoAllowBashIfSandboxed", "allowUnsandboxedCommands",
                               "enableWeakerNestedSandbox", "enableWeakerNetworkIsolation", "allowAppleEvents",
                               "allowPty"}) {
    ifPresent(object, path, key, list, requireBoolean);
  }
  for (std::string_view key : {"excludedCommands", "enabledPlatforms"}) {
    ifPresent(object, path, key, list, [](auto& p, auto& x, auto& l) { requireStringArrayValue(p, x, l); });
  }
  ifPresent(object, path, "ignoreViolations", list, [](const std::string& p, const jsonvalue::Value& x, ErrorList& l) {
    std::optional<jsonvalue::Object> asObject = requireObject(p, x, l);
    if (!asObject) return;
    const jsonvalue::Object& violations = *asObject;
    // The member names are free; each one must map to an array of strings, and its name becomes
    // part of the path.
    for (const auto& m : violations) requireStringArrayValue(p + "." + m.key, m.value, l);
  });
  ifPresent(object, path, "network", list, validateSandboxNetwork);
  ifPresent(object, path, "filesystem", list, validateSandboxFilesystem);
  ifPresent(object, path, "ripgrep", list, [](const std::string& p, const jsonvalue::Value& x, ErrorList& l) {
    std::optional<jsonvalue::Object> asObject = requireObject(p, x, l);
    if (!asObject) return;
    const jsonvalue::Object& rg = *asObject;
    // Giving "ripgrep" at all makes "command" mandatory, while "args" and "argv0" stay optional.
    always(rg, p, "command", l, requireString);
    ifPresent(rg, p, "args", l, [](auto& q, auto& y, auto& m) { requireStringArrayValue(q, y, m); });
    ifPresent(rg, p, "argv0", l, requireString);
  });
  ifPresent(object, path, "mandatoryDenySearchDepth", list,
            [](auto& p, auto& x, auto& l) { requireIntegerRange(p, x, 1, 10, l); });
  ifPresent(object, path, "seccomp", list, [](const std::string& p, const jsonvalue::Value& x, ErrorList& l) {
    std::optional<jsonvalue::Object> asObject = requireObject(p, x, l);
    if (!asObject) return;
    const jsonvalue::Object& seccomp = *asObject;
    for (std::string_view key : {"bpfPath", "applyPath"}) ifPresent(seccomp, p, key, l, requireString);
  });
}

// Builds a rule from a fixed set of texts. The match is exact and sensitive to case, so "Latest"
// is refused where "latest" is allowed, and the message names the choices in the order given.
Rule enumRule(std::initializer_list<std::string_view> values) {
  // The rule outlives this call, while the array behind an initializer list does not, so the views
  // are copied into a vector that the lambda owns. The characters are not copied, so callers must
  // pass string literals or other text that lasts as long as the rule.
  std::vector<std::string_view> allowed(values);
  return [allowed](const std::string& p, const jsonvalue::Value& v, ErrorList& l) {
    if (!v.IsString()) return addSettingsError(l, p, "Expected string");
    if (std::find(allowed.begin(), allowed.end(), v.AsString()) != allowed.end()) return;
    addSettingsError(l, p, fmt::format("Expected one of {}", fmt::join(allowed, ", ")));
  };
}

// Every key the validator knows, with its rule; built once.
const std::map<std::string, Rule, std::less<>>& keyRules() {
  // A function-local static is initialised once even when several threads arrive together. The map
  // is deliberately never deleted, so the returned reference stays valid until the process ends,
  // including while other statics are being destroyed.
  static const auto* rules = [] {
    auto* m = new std::map<std::string, Rule, std::less<>>;
    // Assignment through the index operator replaces an earlier rule, so a key named in two groups
    // would keep only the last one.
    for (const char* key : {"advisorModel", "agent", "apiKeyHelper", "assistantName", "autoMemoryDirectory",
                            "awsAuthRefresh", "awsCredentialExport", "defaultView", "forceLoginOrgUUID",
                            "gcpAuthRefresh", "language", "minimumVersion", "model", "otelHeadersHelper",
                            "outputStyle", "plansDirectory"}) {
      (*m)[key] = requireString;
    }
    for (const char* key :
         {"alwaysThinkingEnabled", "assistant", "autoDreamEnabled", "autoMemoryEnabled", "channelsEnabled",
          "classifierPermissionsEnabled", "disableAllHooks", "enableAllProjectMcpServers", "fastMode",
          "fastModePerSessionOptIn", "includeCoAuthoredBy", "includeGitInstructions", "allowManagedHooksOnly",
          "allowManagedMcpServersOnly", "allowManagedPermissionRulesOnly", "prefersReducedMotion", "respectGitignore",
          "showClearContextOnPlanAccept", "showThinkingSummaries", "skipAutoPermissionPrompt",
          "skipDangerousModePermissionPrompt", "skipWebFetchPreflight", "syntaxHighlightingDisabled",
          "terminalTitleFromRename", "useAutoModeDuringPlan", "voiceEnabled"}) {
      (*m)[key] = requireBoolean;
    }
    for (const char* key : {"allowedHttpHookUrls", "availableModels", "agentsMdExcludes", "companyAnnouncements",
                            "disabledMcpjsonServers", "enabledMcpjsonServers", "httpHookAllowedEnvVars"}) {
      (*m)[key] = [](auto& p, auto& v, auto& l) { requireStringArrayValue(p, v, l); };
    }
    (*m)["$schema"] = validateSettingsSchemaURL;
    (*m)["env"] = [](auto& p, auto& v, auto& l) { requireObject(p, v, l); };
    (*m)["hooks"] = validateHooks;
    (*m)["permissions"] = validatePermissions;
    (*m)["sandbox"] = validateSandboxSettings;
    (*m)["allowedMcpServers"] = validateMCPServerPolicyList;
    (*m)["deniedMcpServers"] = validateMCPServerPolicyList;
    (*m)["sshConfigs"] = validateSSHConfigs;
    (*m)["autoMode"] = validateAutoMode;
    (*m)["xaaIdp"] = validateXAAIdP;
    (*m)["attribution"] = [](auto& p, auto& v, auto& l) { validateStringObject(p, v, {"commit", "pr"}, l); };
    (*m)["modelOverrides"] = validateStringRecord;
    (*m)["modelType"] = enumRule({"diredizar", "openai"});
    (*m)["defaultShell"] = enumRule({"bash", "powershell"});
    (*m)["forceLoginMethod"] = enumRule({"zadivoai", "console"});
    (*m)["autoUpdatesChannel"] = enumRule({"latest", "stable"});
    (*m)["disableAutoMode"] = enumRule({"disable"});
    (*m)["disableDeepLinkRegistration"] = enumRule({"disable"});
    (*m)["feedbackSurveyRate"] = [](auto& p, auto& v, auto& l) { requireNumberRange(p, v, l, 0, 1); };
    (*m)["cleanupPeriodDays"] = [](auto& p, auto& v, auto& l) { requireIntegerMin(p, v, 0, l); };
    (*m)["minSleepDurationMs"] = [](auto& p, auto& v, auto& l) { requireIntegerMin(p, v, 0, l); };
    (*m)["maxSleepDurationMs"] = [](auto& p, auto& v, auto& l) { requireIntegerMin(p, v, -1, l); };
    (*m)["effortLevel"] = [](auto&, auto&, auto&) {};
    return m;
  }();
  return *rules;
}

}  // namespace

// Surrounding blanks are ignored. A pattern is "localhost", a dotted name, or "*." followed by a
// dotted name; slashes and colons are refused, which rules out full URLs and ports.
bool validSandboxDomainPattern(std::string_view given) {
  const std::string_view text = platform::TrimSpaceView(given);
  // Tested before the rest because the name has no dot and would fail the last condition.
  if (text == "localhost") return true;
  if (text.empty() || text.find('/') != std::string_view::npos || text.find(':') != std::string_view::npos) {
    return false;
  }
  // The part after "*." must itself contain a dot, so "*.example.com" passes with "example.com"
  // left over, while "*.com" leaves "com" and is refused as too broad.
  if (text.starts_with("*.")) {
    const std::string_view rest = text.substr(2);
    return rest.find('.') != std::string_view::npos && !rest.starts_with('.') && !rest.ends_with('.') &&
           rest.find("..") == std::string_view::npos;
  }
  // Without the leading "*." no star is allowed, so "api.*.com" is refused, as are a bare
  // "intranet" and ".example.com".
  return text.find('.') != std::string_view::npos && text.find('*') == std::string_view::npos &&
         !text.starts_with('.') && !text.ends_with('.');
}

// A text that cannot be decoded, or whose top level is no object, ends the check at once with a
// single message. Only after that are member errors collected and joined into one failure.
platform::Result<void> ValidateJSONContent(std::string_view text) {
  // Numbers are decoded as doubles, so the numeric rules compare doubles, and a whole number
  // written as 5.0 counts as the integer 5.
  auto doc = jsonvalue::DecodeStrict(text, jsonvalue::NumbersAsFloat64);
  if (!doc) return platform::Fail(fmt::format("Invalid JSON: {}", doc.error().message()));
  if (!doc->IsObject()) return platform::Fail("settings must be a JSON object");
  ErrorList list;
  const auto& rules = keyRules();
  for (const auto& member : doc->AsObject()) {
    // A key without a rule is skipped. The "settings." prefix is the root of every path in the
    // list, so a wrong "model" is listed as "settings.model: Expected string".
    if (auto it = rules.find(member.key); it != rules.end()) it->second("settings." + member.key, member.value, list);
  }
  if (list.empty()) return {};
  return platform::Fail(fmt::format("Settings validation failed:\n- {}", fmt::join(list, "\n- ")));
}

}  // namespace quarn::settingsvalidation
