/*
 * Checks where a secret is taken from and in what order: an inherited descriptor, then a file,
 * then named environment variables, each looked up in the session map before the process. Pipes
 * stand in for inherited descriptors, and scoped variables set up the process environment. The
 * first tests use private variable names through the internal resolver; the last one uses the
 * public resolvers with their real variables and files.
 */
#include "agent/runtime/bootstrap/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent/runtime/bootstrap/internal.h"
#include "platform/file/file.h"
#include "support/temp_dir.h"

namespace quarn::bootstrap {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kFDVar = "QUARN_TEST_SECRET_FD";
constexpr std::string_view kEnvA = "QUARN_TEST_SECRET_A";
constexpr std::string_view kEnvB = "QUARN_TEST_SECRET_B";

// A pipe whose read end holds |content| and is at end of input.
class SecretPipe {
 public:
  explicit SecretPipe(std::string_view content) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    // Nobody reads yet, so the content must fit in the pipe's buffer or this write would block.
    EXPECT_EQ(write(fds[1], content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    // Closing the write end is what gives the reader an end of input; with it open, a read to the
    // end would wait forever.
    close(fds[1]);
  }
  // Closing here relies on the resolver leaving the descriptor open, as the first test verifies.
  ~SecretPipe() { close(read_); }
  int fd() const { return read_; }
  std::string number() const { return std::to_string(read_); }

 private:
  int read_ = -1;
};

// A descriptor number that is not open in this process.
std::string ClosedDescriptor() {
  // Opening and closing a file yields a number that was valid a moment ago. It stays unused only
  // until something else opens a descriptor.
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  close(fd);
  return std::to_string(fd);
}

// Fixes the variable names so that the cases differ only in map and file; A is tried before B.
std::string Resolve(const env::Map& overrides, const std::string& file) {
  return internal::resolveSecret(overrides, kFDVar, file, {kEnvA, kEnvB});
}

TEST(BootstrapCredentials, DescriptorThenFileThenEnvironment) {
  TempDir dir;
  const std::string file = dir.WriteFile("key", "\n  from-file  \n").string();
  const std::string blankFile = dir.WriteFile("blank", "   \n").string();
  const std::string missing = dir.Join("missing").string();
  // With A unset and B set in the process, "from-process-b" can appear only after both lookups of
  // A have failed.
  ScopedEnv envA(std::string(kEnvA), std::nullopt);
  ScopedEnv envB(std::string(kEnvB), " from-process-b ");

  {
    SecretPipe pipe("  from-fd\n");
    // The blanks around the number show that it is trimmed before it is parsed.
    ScopedEnv fd(std::string(kFDVar), " " + pipe.number() + " ");
    // The map holds a value for A as well, so all three sources could answer and the descriptor
    // must win.
    const env::Map m{{std::string(kEnvA), "a"}};
    EXPECT_EQ(Resolve(m, file), "from-fd");
    // The inherited descriptor stays open; a second read finds it drained.
    EXPECT_NE(fcntl(pipe.fd(), F_GETFD), -1);
    EXPECT_EQ(Resolve(m, file), "from-file");
  }

  SecretPipe blank(" \n\t ");
  const std::string closed = ClosedDescriptor();  // after the pipe, so it stays free
  struct Case {
    std::string descriptor;
    std::string file;
    env::Map extra;
    std::string want;
  };
  // Each row makes the earlier sources fail in some way and names the next one that should answer.
  // For example, with a closed descriptor, a blank file and a blank A in the map, the search goes
  // on to B in the process.
  const Case cases[] = {
      {closed, file, {}, "from-file"},  // not open: falls through
      {"-1", file, {}, "from-file"},
      {"x", file, {}, "from-file"},
      {"99999999999", file, {}, "from-file"},
      {blank.number(), file, {}, "from-file"},  // only blanks: falls through
      {closed, missing, {{std::string(kEnvA), " map-a "}}, "map-a"},
      {closed, blankFile, {{std::string(kEnvA), "  "}}, "from-process-b"},
      {"", "  " + file + "  ", {}, "from-file"},  // the path is trimmed
      {"", missing, {}, "from-process-b"},
      {"0", file, {}, "from-file"},  // the standard streams are never read
      {"2", file, {}, "from-file"},
  };
  for (const Case& c : cases) {
    // An empty string in the table stands for an unset variable, not for one set to an empty
    // value.
    ScopedEnv fd(std::string(kFDVar),
                 c.descriptor.empty() ? std::nullopt : std::optional<std::string>(c.descriptor));
    EXPECT_EQ(Resolve(c.extra, c.file), c.want) << "descriptor " << c.descriptor << " file " << c.file;
  }

  ScopedEnv none(std::string(kEnvB), std::nullopt);
  // With B gone as well, no source is left, and the result is an empty string rather than an
  // error.
  EXPECT_EQ(Resolve({}, missing), "");
}

TEST(BootstrapCredentials, DescriptorVariableOnlyFromProcessEnvironment) {
  SecretPipe pipe("proc-fd");
  ScopedEnv fd(std::string(kFDVar), pipe.number());
  EXPECT_EQ(internal::readSecretFromFileDescriptor(kFDVar), "proc-fd");

  // A session map (which project settings can fill) never names the descriptor.
  SecretPipe planted("planted");
  ScopedEnv none(std::string(kFDVar), std::nullopt);
  ScopedEnv envA(std::string(kEnvA), std::nullopt);
  ScopedEnv envB(std::string(kEnvB), std::nullopt);
  // Every other source is absent here, so if the map's descriptor were used, "planted" would show
  // up in the result.
  EXPECT_EQ(Resolve({{std::string(kFDVar), planted.number()}}, "/nonexistent/key"), "");
}

TEST(BootstrapCredentials, PublicResolversUseTheirVariables) {
  // These files come before the environment and would hide the values set below. A failed check
  // counts as present, so in doubt the test is skipped.
  if (platform::Exists(kAPIKeyFile).value_or(true) ||
      platform::Exists(kOAuthTokenFile).value_or(true)) {
    GTEST_SKIP() << "a real credential file is present on this machine";
  }
  ScopedEnv fdKey(std::string(kAPIKeyDescriptorEnv), std::nullopt);
  ScopedEnv fdTok(std::string(kOAuthTokenDescriptorEnv), std::nullopt);
  ScopedEnv key(std::string(kAPIKeyEnv), " proc-key ");
  ScopedEnv oauth(std::string(kOAuthTokenEnv), std::nullopt);
  ScopedEnv auth(std::string(kAuthTokenEnv), "proc-auth");

  EXPECT_EQ(ResolveAPIKey({}), "proc-key");
  EXPECT_EQ(ResolveAPIKey({{std::string(kAPIKeyEnv), "map-key"}}), "map-key");
  // The OAuth variable is unset, so the lookup goes on to the second name.
  EXPECT_EQ(ResolveOAuthToken({}), "proc-auth");
  // Names are tried in order, each in the map and then the process.
  EXPECT_EQ(ResolveOAuthToken({{std::string(kOAuthTokenEnv), "map-oauth"}}), "map-oauth");

  SecretPipe pipe("fd-token");
  ScopedEnv fdTok2(std::string(kOAuthTokenDescriptorEnv), pipe.number());
  // The descriptor wins even over a map entry for the first name.
  EXPECT_EQ(ResolveOAuthToken({{std::string(kOAuthTokenEnv), "map-oauth"}}), "fd-token");
}

}  // namespace
}  // namespace quarn::bootstrap
