/*
 * Converts sandbox settings between C++ records and JSON. Writing runs from Marshal through ToMap,
 * which builds one object per record and nests the optional ones, to the encoder. Reading runs
 * from ParseSettings through DecodeSettings, which hands each nested value to the decoder of its
 * record. The two directions mirror each other key by key, so a new field needs a line in both. At
 * the top level the table of known keys decides which members belong to typed fields and which are
 * carried in Extra.
 */
#include "quarn/sandbox/settings.h"

#include <algorithm>
#include <array>

#include "protocol/structdecode/record_map.h"

namespace quarn::sandbox {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;
using namespace structdecode;

namespace {

// Has to stay in byte order, where capitals sort before small letters: "enableWeakerNestedSandbox"
// precedes "enabled" because 'W' is less than 'd'. It also has to match the keys that ToMap and
// DecodeSettings handle for Settings. A typed key left out here would be read into its field and
// into Extra too, and the copy in Extra would then be set over the field on writing.
constexpr std::array<std::string_view, 16> kKnownKeys = {
    "allowAppleEvents",
    "allowPty",
    "allowUnsandboxedCommands",
    "autoAllowBashIfSandboxed",
    "enableWeakerNestedSandbox",
    "enableWeakerNetworkIsolation",
    "enabled",
    "enabledPlatforms",
    "excludedCommands",
    "failIfUnavailable",
    "filesystem",
    "ignoreViolations",
    "mandatoryDenySearchDepth",
    "network",
    "ripgrep",
    "seccomp",
};
// The binary search in IsKnownSettingsKey gives wrong answers on an unsorted table, so a misplaced
// key stops the build.
static_assert(std::is_sorted(kKnownKeys.begin(), kKnownKeys.end()));

// Keeps the order and any duplicates; an empty vector gives an empty list, not a missing value.
List Strings(const std::vector<std::string>& items) {
  List out = List::New(items.size());
  for (const std::string& s : items) out.Append(Value(s));
  return out;
}

// A list key written even when empty, as an empty list.
void PutStringsAlways(Object& m, std::string_view key, const std::vector<std::string>& items) {
  m.Set(key, Value(Strings(items)));
}

// Leaves the key out for an empty vector, so for these fields an empty list and an absent key look
// the same after a round trip.
void PutList(Object& m, std::string_view key, const std::vector<std::string>& items) {
  if (!items.empty()) m.Set(key, Value(Strings(items)));
}

}  // namespace

// The match is exact and case-sensitive: "enabled" is known, "Enabled" is not and so travels
// through Extra.
bool IsKnownSettingsKey(std::string_view key) {
  return std::binary_search(kKnownKeys.begin(), kKnownKeys.end(), key);
}

// ---- Writers ------------------------------------------------------------------

Object ToMap(const MITMProxyConfig& c) {
  Object m = Object::New(2);
  m.Set("socketPath", Value(c.SocketPath));
  // Unlike the other optional fields, an unset Domains still writes its key, with a default Value,
  // so that it stays distinct from a present but empty list.
  m.Set("domains", c.Domains ? Value(Strings(*c.Domains)) : Value());
  return m;
}

Object ToMap(const RipgrepConfig& c) {
  Object m = Object::New(3);
  // Written even when empty, while an empty args list is dropped.
  m.Set("command", Value(c.Command));
  PutList(m, "args", c.Args);
  PutString(m, "argv0", c.Argv0);
  return m;
}

Object ToMap(const SeccompConfig& c) {
  Object m = Object::New(2);
  PutString(m, "bpfPath", c.BPFPath);
  PutString(m, "applyPath", c.ApplyPath);
  return m;
}

// The two domain lists appear even when empty; the socket and Mach lookup lists appear only when
// they hold something.
Object ToMap(const NetworkConfig& c) {
  Object m = Object::New(10);
  PutStringsAlways(m, "allowedDomains", c.AllowedDomains);
  PutStringsAlways(m, "deniedDomains", c.DeniedDomains);
  PutList(m, "allowUnixSockets", c.AllowUnixSockets);
  PutOptBool(m, "allowAllUnixSockets", c.AllowAllUnixSockets);
  PutOptBool(m, "allowLocalBinding", c.AllowLocalBinding);
  PutOptBool(m, "allowManagedDomainsOnly", c.AllowManagedDomainsOnly);
  PutList(m, "allowMachLookup", c.AllowMachLookup);
  PutOptInt(m, "httpProxyPort", c.HTTPProxyPort);
  PutOptInt(m, "socksProxyPort", c.SocksProxyPort);
  if (c.MITMProxy) m.Set("mitmProxy", Value(ToMap(*c.MITMProxy)));
  return m;
}

Object ToMap(const FilesystemConfig& c) {
  Object m = Object::New(6);
  PutStringsAlways(m, "allowRead", c.AllowRead);
  PutStringsAlways(m, "allowWrite", c.AllowWrite);
  PutStringsAlways(m, "denyRead", c.DenyRead);
  PutStringsAlways(m, "denyWrite", c.DenyWrite);
  PutOptBool(m, "allowManagedReadPathsOnly", c.AllowManagedReadPathsOnly);
  PutOptBool(m, "allowGitConfig", c.AllowGitConfig);
  return m;
}

// Merges three sources into one object: the named rules, then File and Network under their fixed
// names. The two extra slots are for those names.
Object ToMap(const IgnoreViolations& v) {
  Object m = Object::New(v.Rules.size() + 2);
  // A rule with no items keeps its name but gets a default Value instead of an empty list.
  for (const auto& [name, list] : v.Rules) m.Set(name, list.empty() ? Value() : Value(Strings(list)));
  auto append = [&m](std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    // Rules may already hold "file" or "network", and then the items are joined: a rule "file"
    // with [a] and a File of [b] give [a, b]. An entry that is no list, such as that of an empty
    // rule, is replaced by a new list.
    const Value& entry = m.Get(key);
    List list = entry.IsList() ? entry.AsList() : List::New(items.size());
    for (const std::string& s : items) list.Append(Value(s));
    m.Set(key, Value(std::move(list)));
  };
  append("file", v.File);
  append("network", v.Network);
  return m;
}

// The only ToMap that can fail, because Extra holds arbitrary values; the typed records have
// nothing to refuse.
platform::Result<Object> ToMap(const Settings& s) {
  // One slot for each of the 16 known keys, plus the extras.
  Object m = Object::New(16 + s.Extra.size());
  PutOptBool(m, "enabled", s.Enabled);
  PutOptBool(m, "autoAllowBashIfSandboxed", s.AutoAllowBashIfSandboxed);
  PutList(m, "excludedCommands", s.ExcludedCommands);
  PutOptBool(m, "allowUnsandboxedCommands", s.AllowUnsandboxedCommands);
  // Present but empty differs from absent here, so it is written as [].
  if (s.EnabledPlatforms) m.Set("enabledPlatforms", Value(Strings(*s.EnabledPlatforms)));
  if (s.Filesystem) m.Set("filesystem", Value(ToMap(*s.Filesystem)));
  if (s.Network) m.Set("network", Value(ToMap(*s.Network)));
  if (s.IgnoreViolations) m.Set("ignoreViolations", Value(ToMap(*s.IgnoreViolations)));
  PutOptBool(m, "enableWeakerNestedSandbox", s.EnableWeakerNestedSandbox);
  PutOptBool(m, "enableWeakerNetworkIsolation", s.EnableWeakerNetworkIsolation);
  PutOptBool(m, "allowAppleEvents", s.AllowAppleEvents);
  PutOptBool(m, "failIfUnavailable", s.FailIfUnavailable);
  if (s.Ripgrep) m.Set("ripgrep", Value(ToMap(*s.Ripgrep)));
  PutOptInt(m, "mandatoryDenySearchDepth", s.MandatoryDenySearchDepth);
  PutOptBool(m, "allowPty", s.AllowPty);
  if (s.Seccomp) m.Set("seccomp", Value(ToMap(*s.Seccomp)));
  // Typed fields win: an extra under a known key is skipped, not written over the field. Each
  // remaining value is encoded once just to learn whether it can be, and that text is dropped; the
  // object receives the value itself.
  for (const jsonvalue::Member& e : s.Extra.Members()) {
    if (IsKnownSettingsKey(e.key)) continue;
    // Nothing is produced when one value cannot be written.
    if (auto text = jsonvalue::Encode(e.value); !text) return std::unexpected(text.error());
    m.Set(e.key, e.value);
  }
  return m;
}

platform::Result<std::string> Marshal(const Settings& s) {
  auto m = ToMap(s);
  if (!m) return std::unexpected(m.error());
  return jsonvalue::Encode(Value(std::move(*m)));
}

// ---- Readers ------------------------------------------------------------------

platform::Result<MITMProxyConfig> DecodeMITMProxyConfig(const Value& v) {
  // The results of the single reads are not looked at here. Finish settles at the end whether the
  // caller gets the record or an error, and the other Fields-based decoders follow the same
  // pattern.
  Fields f(v, "MITMProxyConfig");
  MITMProxyConfig c;
  f.String("socketPath", c.SocketPath);
  // Read as an optional list, so that an unset Domains and an empty one remain different.
  f.OptStringList("domains", c.Domains);
  return Finish(f, std::move(c));
}

platform::Result<RipgrepConfig> DecodeRipgrepConfig(const Value& v) {
  Fields f(v, "RipgrepConfig");
  RipgrepConfig c;
  f.String("command", c.Command);
  f.StringList("args", c.Args);
  f.String("argv0", c.Argv0);
  return Finish(f, std::move(c));
}

platform::Result<SeccompConfig> DecodeSeccompConfig(const Value& v) {
  Fields f(v, "SeccompConfig");
  SeccompConfig c;
  f.String("bpfPath", c.BPFPath);
  f.String("applyPath", c.ApplyPath);
  return Finish(f, std::move(c));
}

platform::Result<NetworkConfig> DecodeNetworkConfig(const Value& v) {
  Fields f(v, "NetworkConfig");
  NetworkConfig c;
  f.StringList("allowedDomains", c.AllowedDomains);
  f.StringList("deniedDomains", c.DeniedDomains);
  f.StringList("allowUnixSockets", c.AllowUnixSockets);
  f.OptBool("allowAllUnixSockets", c.AllowAllUnixSockets);
  f.OptBool("allowLocalBinding", c.AllowLocalBinding);
  f.OptBool("allowManagedDomainsOnly", c.AllowManagedDomainsOnly);
  f.StringList("allowMachLookup", c.AllowMachLookup);
  f.OptInt("httpProxyPort", c.HTTPProxyPort);
  f.OptInt("socksProxyPort", c.SocksProxyPort);
  // The nested decoder is passed as a function and fills the optional member, which the writer
  // tests before it emits the key.
  f.Record("mitmProxy", c.MITMProxy, DecodeMITMProxyConfig);
  return Finish(f, std::move(c));
}

platform::Result<FilesystemConfig> DecodeFilesystemConfig(const Value& v) {
  Fields f(v, "FilesystemConfig");
  FilesystemConfig c;
  f.StringList("allowRead", c.AllowRead);
  f.StringList("allowWrite", c.AllowWrite);
  f.StringList("denyRead", c.DenyRead);
  f.StringList("denyWrite", c.DenyWrite);
  f.OptBool("allowManagedReadPathsOnly", c.AllowManagedReadPathsOnly);
  f.OptBool("allowGitConfig", c.AllowGitConfig);
  return Finish(f, std::move(c));
}

// Rule names are open-ended, so this walks over the members instead of asking for fixed fields.
// The first list that cannot be read ends the decoding with its error.
platform::Result<IgnoreViolations> DecodeIgnoreViolations(const Value& v) {
  auto object = ReadObject(v, "", "IgnoreViolations");
  if (!object) return std::unexpected(object.error());
  IgnoreViolations out;
  for (const jsonvalue::Member& m : object->Members()) {
    // The dotted name, such as "IgnoreViolations.file", tells the reader which list it is working
    // on.
    auto list = ReadStringList(m.value, "IgnoreViolations." + m.key);
    if (!list) return std::unexpected(list.error());
    // These two names go to their own members, so a decoded record never has them in Rules and
    // writing it back appends nothing twice. The comparison is exact: "File" becomes an ordinary
    // rule.
    if (m.key == "file") {
      out.File = std::move(*list);
    } else if (m.key == "network") {
      out.Network = std::move(*list);
    } else {
      out.Rules[std::string(m.key)] = std::move(*list);
    }
  }
  return out;
}

platform::Result<Settings> DecodeSettings(const Value& v) {
  Fields f(v, "Settings");
  Settings s;
  f.OptBool("enabled", s.Enabled);
  f.OptBool("autoAllowBashIfSandboxed", s.AutoAllowBashIfSandboxed);
  f.StringList("excludedCommands", s.ExcludedCommands);
  f.OptBool("allowUnsandboxedCommands", s.AllowUnsandboxedCommands);
  f.OptStringList("enabledPlatforms", s.EnabledPlatforms);
  f.Record("filesystem", s.Filesystem, DecodeFilesystemConfig);
  f.Record("network", s.Network, DecodeNetworkConfig);
  f.Record("ignoreViolations", s.IgnoreViolations, DecodeIgnoreViolations);
  f.OptBool("enableWeakerNestedSandbox", s.EnableWeakerNestedSandbox);
  f.OptBool("enableWeakerNetworkIsolation", s.EnableWeakerNetworkIsolation);
  f.OptBool("allowAppleEvents", s.AllowAppleEvents);
  f.OptBool("failIfUnavailable", s.FailIfUnavailable);
  f.Record("ripgrep", s.Ripgrep, DecodeRipgrepConfig);
  f.OptInt("mandatoryDenySearchDepth", s.MandatoryDenySearchDepth);
  f.OptBool("allowPty", s.AllowPty);
  f.Record("seccomp", s.Seccomp, DecodeSeccompConfig);
  // Field errors are settled before the extras are collected, so the loop below runs only for a
  // value whose typed fields were accepted.
  if (auto done = f.Finish(); !done) return std::unexpected(done.error());
  // Unknown keys (a folded spelling of a known one too) are kept as generic
  // values, numbers as native doubles.
  for (const jsonvalue::Member& m : f.object().Members()) {
    if (IsKnownSettingsKey(m.key)) continue;
    // One extra value that cannot be converted fails the whole decoding; it is not dropped
    // silently.
    auto value = FloatNumbers(m.value);
    if (!value) return std::unexpected(value.error());
    s.Extra.Set(m.key, std::move(*value));
  }
  return s;
}

// Malformed text and well-formed text of the wrong shape both come back as an error in the same
// Result.
platform::Result<Settings> ParseSettings(std::string_view json) {
  auto v = jsonvalue::DecodeStrict(json);
  if (!v) return std::unexpected(v.error());
  return DecodeSettings(*v);
}

}  // namespace quarn::sandbox
