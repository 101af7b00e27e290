/*
 * Sorts environment variable names by how far a repository's value for them may go: into the
 * session, only to approved commands, or nowhere. The table of qrn's own variables is asked first,
 * then its prefixes, then a short list of names that affect only output. A second function turns
 * the same decision into words for a message. It calls the first one rather than repeating the
 * tests, so the message cannot disagree with the decision.
 */
#include "config/settings/repository_env.h"

#include <algorithm>
#include <array>

#include "config/env/own_variables.h"

namespace quarn::settings {
namespace {

// Names that only change how a program's output looks: a command that
// reads them runs the same code, reads the same files and reaches the same
// hosts.
constexpr std::array<std::string_view, 6> kInert = {"CLICOLOR", "CLICOLOR_FORCE", "COLUMNS",
                                                    "FORCE_COLOR", "LINES", "NO_COLOR"};

// What a name of another program does, for the message that says why a
// repository's value reached only approved commands. A name is described by
// its exact spelling or by a prefix that only that program's names use; the
// rest get the general words. The words explain; they never decide.
struct NameFamily {
  // Compared with case, either as the whole name or, when |Prefix| is set, as its beginning.
  std::string_view Spelling;
  bool Prefix;
  std::string_view Reason;
};

constexpr std::string_view kGit = "changes what git runs or reads";
constexpr std::string_view kLoader = "changes what every program loads";
constexpr std::string_view kShell = "changes what the shell runs";
constexpr std::string_view kPython = "changes what python or pip runs or fetches";
constexpr std::string_view kNode = "changes what node or npm runs or fetches";
constexpr std::string_view kScript = "changes what perl, ruby or lua runs";
constexpr std::string_view kBuild = "changes what a build runs or fetches";
constexpr std::string_view kTrust = "changes where a program connects or whom it trusts";
constexpr std::string_view kRemote = "changes where ssh, docker or kubectl connect";
constexpr std::string_view kProgram = "names a program to run";
constexpr std::string_view kConfig = "moves where programs read their configuration";
// The fallback for a name that no family describes. Such a name is still limited to approved
// commands; only the wording is less exact.
constexpr std::string_view kAnyProgram = "a command may read it";

// Searched from the top, and the first match gives the reason. Short names such as "LD" and "ENV"
// must stay exact: as a prefix, "LD" would also fit "LDFLAGS" and "LD_PRELOAD", which belong to
// different groups. The npm prefix stands in both spellings because case counts. An entry added
// here changes a message, never what a repository may set.
constexpr NameFamily kFamilies[] = {
    {"GIT_", true, kGit},
    {"LD_", true, kLoader},
    {"DYLD_", true, kLoader},
    {"GLIBC_", true, kLoader},
    {"MALLOC_", true, kLoader},
    {"GCONV_PATH", false, kLoader},
    {"LOCPATH", false, kLoader},
    {"BASH_ENV", false, kShell},
    {"ENV", false, kShell},
    {"BASH_FUNC_", true, kShell},
    {"SHELLOPTS", false, kShell},
    {"BASHOPTS", false, kShell},
    {"PS4", false, kShell},
    {"PROMPT_COMMAND", false, kShell},
    {"IFS", false, kShell},
    {"CDPATH", false, kShell},
    {"BASH_XTRACEFD", false, kShell},
    {"HISTFILE", false, kShell},
    {"INPUTRC", false, kShell},
    {"ZDOTDIR", false, kShell},
    {"PYTHON", true, kPython},
    {"PIP_", true, kPython},
    {"VIRTUAL_ENV", false, kPython},
    {"NODE_", true, kNode},
    {"NPM_CONFIG_", true, kNode},
    {"npm_config_", true, kNode},
    {"YARN_", true, kNode},
    {"PERL5", true, kScript},
    {"PERLLIB", false, kScript},
    {"PERL_", true, kScript},
    {"RUBY", true, kScript},
    {"GEM_", true, kScript},
    {"BUNDLE_", true, kScript},
    {"LUA_", true, kScript},
    {"CC", false, kBuild},
    {"CXX", false, kBuild},
    {"CPP", false, kBuild},
    {"LD", false, kBuild},
    {"AR", false, kBuild},
    {"MAKEFILES", false, kBuild},
    {"MAKEFLAGS", false, kBuild},
    {"MFLAGS", false, kBuild},
    {"CFLAGS", false, kBuild},
    {"CXXFLAGS", false, kBuild},
    {"CPPFLAGS", false, kBuild},
    {"LDFLAGS", false, kBuild},
    {"CMAKE_", true, kBuild},
    {"CARGO_", true, kBuild},
    {"RUSTC", true, kBuild},
    {"RUSTFLAGS", false, kBuild},
    {"RUSTUP_", true, kBuild},
    {"GOPROXY", false, kBuild},
    {"GOFLAGS", false, kBuild},
    {"GOINSECURE", false, kBuild},
    {"GONOSUMDB", false, kBuild},
    {"GOPRIVATE", false, kBuild},
    {"GOSUMDB", false, kBuild},
    {"GOPATH", false, kBuild},
    {"GOROOT", false, kBuild},
    {"GOTOOLCHAIN", false, kBuild},
    {"JAVA_TOOL_OPTIONS", false, kBuild},
    {"_JAVA_OPTIONS", false, kBuild},
    {"JDK_JAVA_OPTIONS", false, kBuild},
    {"CLASSPATH", false, kBuild},
    {"SSL_CERT_", true, kTrust},
    {"CURL_CA_BUNDLE", false, kTrust},
    {"REQUESTS_CA_BUNDLE", false, kTrust},
    {"OPENSSL_", true, kTrust},
    {"HOSTALIASES", false, kTrust},
    {"RES_OPTIONS", false, kTrust},
    {"LOCALDOMAIN", false, kTrust},
    {"FTP_PROXY", false, kTrust},
    {"RSYNC_PROXY", false, kTrust},
    {"SSH_", true, kRemote},
    {"DOCKER_", true, kRemote},
    {"CONTAINER_HOST", false, kRemote},
    {"KUBECONFIG", false, kRemote},
    {"PAGER", false, kProgram},
    {"EDITOR", false, kProgram},
    {"VISUAL", false, kProgram},
    {"BROWSER", false, kProgram},
    {"LESS", false, kProgram},
    {"LESSOPEN", false, kProgram},
    {"LESSCLOSE", false, kProgram},
    {"LESSKEY", false, kProgram},
    {"MANPAGER", false, kProgram},
    {"MANOPT", false, kProgram},
    {"VIMINIT", false, kProgram},
    {"EXINIT", false, kProgram},
    {"SUDO_ASKPASS", false, kProgram},
    {"XDG_", true, kConfig},
};

// Exact match only: "COLUMNS" is found, "columns" is not and so stays limited to approved
// commands.
bool inert(std::string_view name) { return std::find(kInert.begin(), kInert.end(), name) != kInert.end(); }

}  // namespace

// The order of the three tests matters. The table comes first because it may mark a name with one
// of qrn's prefixes as harmless, which the prefix test would refuse. The list of output names
// comes last, so it cannot loosen what the table or a prefix has decided. Any name left over goes
// to approved commands only, so an unknown variable needs no entry anywhere to be held back from
// the session.
RepositoryEnvEffect RepositoryEnvEffectOf(std::string_view name) {
  if (const env::OwnVariable* own = env::FindOwnVariable(name)) {
    // Each use returns directly, so the prefix test below sees only names without a table entry.
    switch (own->Use) {
      case env::OwnVariableUse::Harmless: return RepositoryEnvEffect::Session;
      case env::OwnVariableUse::Refused: return RepositoryEnvEffect::Ignored;
      case env::OwnVariableUse::OtherPrograms: return RepositoryEnvEffect::ApprovedCommands;
    }
  }
  if (env::HasOwnPrefix(name)) return RepositoryEnvEffect::Ignored;
  return inert(name) ? RepositoryEnvEffect::Session : RepositoryEnvEffect::ApprovedCommands;
}

// An empty reason means there is nothing to explain, because the value counts for the whole
// session.
std::string_view RepositoryEnvReason(std::string_view name) {
  switch (RepositoryEnvEffectOf(name)) {
    case RepositoryEnvEffect::Session: return "";
    case RepositoryEnvEffect::Ignored: {
      const env::OwnVariable* own = env::FindOwnVariable(name);
      // A name refused only for its prefix has no table entry, so the lookup gives nullptr and the
      // general reason takes its place.
      return own ? own->Why : env::kOwnSettingReason;
    }
    // A name the table marks as another program's also ends up here, and gets its words from the
    // families below rather than from the table's |Why|.
    case RepositoryEnvEffect::ApprovedCommands: break;
  }
  for (const NameFamily& f : kFamilies) {
    // "GIT_DIR" begins with "GIT_" and gets the git reason; "PAGER" must match whole, so "PAGER_X"
    // falls through to the general words.
    if (f.Prefix ? name.starts_with(f.Spelling) : name == f.Spelling) return f.Reason;
  }
  return kAnyProgram;
}

}  // namespace quarn::settings
