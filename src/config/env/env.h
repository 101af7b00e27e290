#pragma once

// How every subsystem reads environment switches and values, and which
// variables are withheld from child processes.

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::env {

// A session's own environment (variable name to value). Keys match exactly.
// An absent map is passed as an empty one. Same type as jsonvalue::StringMap.
using Map = std::map<std::string, std::string, std::less<>>;

// "1", "on", "yes", "true" in any case, with blanks around allowed.
bool Truthy(std::string_view value);
// Whether a defined, non-blank value says "0", "no", "off" or "false".
bool DefinedFalsy(std::string_view value, bool defined);

// Truthy of the map's entry when the map has one (even a blank or false
// one), else of the process environment.
bool LookupTruthy(const Map& overrides, std::string_view name);

// The first non-blank value, trimmed, by name first and source second: for
// each name the map, then the process environment. "" when none.
std::string FirstNonEmpty(const Map& overrides, std::initializer_list<std::string_view> names);
std::string FirstNonEmpty(const Map& overrides, std::span<const std::string_view> names);

// The process environment as "K=V" entries, filtered for a child process;
// only the process environment decides whether filtering is on.
std::vector<std::string> SubprocessEnvironment();

// |entries| in their order, leaving out credentials when scrubbing is on.
// The map only switches scrubbing on or off; its entries are not added.
std::vector<std::string> FilterSubprocessEnvironmentWithOverrides(
    std::span<const std::string> entries, const Map& overrides);

// Whether scrubbing is on for a child started with |overrides|: on unless
// the process environment switches it off ("QUARN_SUBPROCESS_ENV_SCRUB" set
// to "0", "no", "off" or "false") and nothing switches it on. The map can
// only switch it on. While on, proxy variables lose their user and password.
bool SubprocessScrubEnabled(const Map& overrides);
// Whether the variable |key| is a credential that scrubbing withholds.
bool ShouldScrubSubprocessEnvKey(std::string_view key);
// |value| (a proxy URL, with or without a scheme) without "user:pass@".
std::string StripProxyUserInfo(std::string_view value);
// The text before the first "=", or the whole entry.
std::string_view EnvEntryKey(std::string_view entry);

}  // namespace quarn::env
