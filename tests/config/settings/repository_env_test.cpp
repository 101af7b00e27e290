/*
 * Checks how a variable name found in a repository's settings is classed as Ignored, Session or
 * ApprovedCommands. Each test asks RepositoryEnvEffectOf for the class, and the literal lists also
 * pin the text RepositoryEnvReason gives for it. Some names come from those lists and others from
 * the table env::OwnVariables(), so a change to that table changes what is tested. The name alone
 * decides: no value is passed in, and no test sets anything in the process environment.
 */
#include "config/settings/repository_env.h"

#include <gtest/gtest.h>

#include <string>

#include "config/env/own_variables.h"

namespace quarn::settings {
namespace {

using Effect = RepositoryEnvEffect;

// qrn's own variables: every one the table refuses, and any other name of
// its prefixes, comes only from the user.
TEST(RepositoryEnvTest, QrnsOwnVariablesAreIgnored) {
  // Walks the real table instead of a copy, so a newly refused entry is covered without touching
  // this test.
  for (const env::OwnVariable& v : env::OwnVariables()) {
    // Entries with another use are not expected to be ignored; those marked OtherPrograms are
    // checked in the last test.
    if (v.Use != env::OwnVariableUse::Refused) continue;
    EXPECT_EQ(RepositoryEnvEffectOf(v.Name), Effect::Ignored) << v.Name;
    // The entry's own Why has to come back unchanged as the reason, so the table stays the one
    // place where that text is written.
    EXPECT_EQ(RepositoryEnvReason(v.Name), v.Why) << v.Name;
  }
  struct Case {
    const char* name;
    std::string_view why;
  };
  // Several names here share a prefix with names that reach approved commands in the last test:
  // NODE_EXTRA_CA_CERTS against NODE_OPTIONS, GIT_EDITOR against GIT_DIR. The refusal of the
  // single name has to win over the rule for its family. https_proxy is here in lower case because
  // that spelling must be refused too.
  const Case cases[] = {
      {"QUARN_BASH_ALLOW_UNSANDBOXED", "qrn's own setting"},
      {"QUARN_BASH_SANDBOX_EXCLUDED_SUBSTRINGS", "qrn's own setting"},
      {"QUARN_EXTRA_BODY", "qrn's own setting"},
      {"QUARN_EXTRA_METADATA", "qrn's own setting"},
      {"QUARN_MEMORY_DIR", "changes which programs and files qrn uses"},
      {"DIREDIZAR_BASE_URL", "redirects qrn's requests or credentials"},
      {"OPENAI_API_BASE", "redirects qrn's requests or credentials"},
      {"https_proxy", "redirects qrn's requests or credentials"},
      {"NODE_EXTRA_CA_CERTS", "redirects qrn's requests or credentials"},
      {"BASH_DEFAULT_TIMEOUT_MS", "qrn's own setting"},
      {"PATH", "changes which programs and files qrn uses"},
      {"GIT_EDITOR", "qrn sets it itself"},
      // Added to the code later, not yet in the table: refused all the same.
      {"QUARN_A_SWITCH_OF_TOMORROW", "qrn's own setting"},
      {"OPENAI_SOMETHING_NEW", "qrn's own setting"},
      {"ZUDOZA_ZUZO_ANYTHING", "qrn's own setting"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RepositoryEnvEffectOf(c.name), Effect::Ignored) << c.name;
    EXPECT_EQ(RepositoryEnvReason(c.name), c.why) << c.name;
  }
}

// What reaches qrn and every command: the table's harmless few and the
// names that only change how output looks.
TEST(RepositoryEnvTest, HarmlessAndInertNamesReachEverything) {
  // Four of these start with QUARN_ or ZADIVO_. QUARN_DISABLE_SHELL_SNAPSHOT must give Session
  // although an unknown QUARN_ name such as QUARN_A_SWITCH_OF_TOMORROW is ignored, so the
  // exceptions have to take precedence over the prefix rule.
  for (const char* name : {"QUARN_PREVENT_SHELL_CWD_CHANGES", "ZADIVO_BASH_MAINTAIN_PROJECT_WORKING_DIR",
                           "QUARN_DISABLE_SHELL_SNAPSHOT", "QUARN_BASH_DISABLE_SHELL_SNAPSHOT", "NO_COLOR",
                           "FORCE_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "COLUMNS", "LINES"}) {
    EXPECT_EQ(RepositoryEnvEffectOf(name), Effect::Session) << name;
    // A Session name has an empty reason, while the names in the other two lists carry a text.
    EXPECT_EQ(RepositoryEnvReason(name), "") << name;
  }
}

// Every other name reaches only the commands the host approved, whatever
// its spelling, and says in a few words why.
TEST(RepositoryEnvTest, OtherProgramsNamesReachOnlyApprovedCommands) {
  // The reason is compared as exact text, so rewording one means changing it here as well.
  struct Case {
    const char* name;
    std::string_view why;
  };
  // The plain names near the end guard against prefixes that are too short. LESSOPEN names a
  // program but LESSON_ID does not, PERL5OPT differs from PERLIN_SEED, and JAVA_TOOL_OPTIONS from
  // JAVA_VERSION, so matching on LESS, PERL or JAVA_ would give the wrong reason. ENV must match
  // as a whole name, or ENABLE_PLUGINS would be at risk from a looser rule. The empty name falls
  // through to the general reason.
  const Case cases[] = {
      {"GIT_DIR", "changes what git runs or reads"},
      {"GIT_CONFIG_COUNT", "changes what git runs or reads"},
      {"GIT_SSH_COMMAND", "changes what git runs or reads"},
      {"XDG_CONFIG_HOME", "moves where programs read their configuration"},
      {"LD_PRELOAD", "changes what every program loads"},
      {"LD_AUDIT", "changes what every program loads"},
      {"DYLD_INSERT_LIBRARIES", "changes what every program loads"},
      {"GLIBC_TUNABLES", "changes what every program loads"},
      {"GCONV_PATH", "changes what every program loads"},
      {"BASH_ENV", "changes what the shell runs"},
      {"ENV", "changes what the shell runs"},
      {"BASH_FUNC_ls%%", "changes what the shell runs"},
      {"PROMPT_COMMAND", "changes what the shell runs"},
      {"PYTHONPATH", "changes what python or pip runs or fetches"},
      {"PIP_INDEX_URL", "changes what python or pip runs or fetches"},
      {"PIP_TRUSTED_HOST", "changes what python or pip runs or fetches"},
      {"NODE_OPTIONS", "changes what node or npm runs or fetches"},
      {"NODE_TLS_REJECT_UNAUTHORIZED", "changes what node or npm runs or fetches"},
      {"NODE_REPL_HISTORY", "changes what node or npm runs or fetches"},
      {"npm_config_registry", "changes what node or npm runs or fetches"},
      {"PERL5OPT", "changes what perl, ruby or lua runs"},
      {"RUBYOPT", "changes what perl, ruby or lua runs"},
      {"LUA_INIT", "changes what perl, ruby or lua runs"},
      {"CC", "changes what a build runs or fetches"},
      {"CXX", "changes what a build runs or fetches"},
      {"MAKEFILES", "changes what a build runs or fetches"},
      {"CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUNNER", "changes what a build runs or fetches"},
      {"GOPROXY", "changes what a build runs or fetches"},
      {"GOINSECURE", "changes what a build runs or fetches"},
      {"JAVA_TOOL_OPTIONS", "changes what a build runs or fetches"},
      {"REQUESTS_CA_BUNDLE", "changes where a program connects or whom it trusts"},
      {"CURL_CA_BUNDLE", "changes where a program connects or whom it trusts"},
      {"SSL_CERT_FILE", "changes where a program connects or whom it trusts"},
      {"OPENSSL_MODULES", "changes where a program connects or whom it trusts"},
      {"HOSTALIASES", "changes where a program connects or whom it trusts"},
      {"SSH_AUTH_SOCK", "changes where ssh, docker or kubectl connect"},
      {"DOCKER_HOST", "changes where ssh, docker or kubectl connect"},
      {"KUBECONFIG", "changes where ssh, docker or kubectl connect"},
      {"PAGER", "names a program to run"},
      {"LESSOPEN", "names a program to run"},
      {"VIMINIT", "names a program to run"},
      {"EXINIT", "names a program to run"},
      {"TMPDIR", "a command may read it"},
      {"NODE_ENV", "changes what node or npm runs or fetches"},
      // Plain names reach the approved ones just the same.
      {"LESSON_ID", "a command may read it"},
      {"PERLIN_SEED", "a command may read it"},
      {"TRACE_ID", "a command may read it"},
      {"BUILD_PROFILE", "a command may read it"},
      {"JAVA_VERSION", "a command may read it"},
      {"ENABLE_PLUGINS", "a command may read it"},
      {"RUST_LOG", "a command may read it"},
      {"FOO", "a command may read it"},
      {"", "a command may read it"},
  };
  for (const Case& c : cases) {
    // The quotes around the name keep the empty one visible in a failure message.
    EXPECT_EQ(RepositoryEnvEffectOf(c.name), Effect::ApprovedCommands) << "\"" << c.name << "\"";
    EXPECT_EQ(RepositoryEnvReason(c.name), c.why) << "\"" << c.name << "\"";
  }
  // The names the table says qrn reads only from its own environment.
  for (const env::OwnVariable& v : env::OwnVariables()) {
    // Being in the table is not enough to be ignored: these entries are listed there and still go
    // to approved commands. Only the effect is compared, not the reason.
    if (v.Use == env::OwnVariableUse::OtherPrograms) {
      EXPECT_EQ(RepositoryEnvEffectOf(v.Name), Effect::ApprovedCommands) << v.Name;
    }
  }
}

}  // namespace
}  // namespace quarn::settings
