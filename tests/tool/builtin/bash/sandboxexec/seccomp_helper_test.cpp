/*
 * Feeds argument lists to the seccomp helper's entry point and raw byte strings to the filter
 * validator behind it. An outcome carries two separate answers: whether the first argument claimed
 * the call, and why a claimed call was refused. Operands are checked before the filter file is
 * read, and its contents after that.
 */
#include "tool/builtin/bash/sandboxexec/internal.h"
#include "tool/builtin/bash/sandboxexec/seccomp_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quarn::sandboxexec {
namespace {

TEST(SeccompHelperTest, OtherFirstArgumentsAreNotHandled) {
  // The flag counts only as an exact first argument: second place, an "=x" suffix or a leading
  // space all leave the call to the ordinary program.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--version"},
      {"hello", std::string(kSeccompHelperFlag), "f", "p"},
      {"--quarn-sandbox-apply-seccomp=x", "f", "p"},
      {" --quarn-sandbox-apply-seccomp", "f", "p"},
  };
  for (const auto& args : cases) {
    SeccompHelperOutcome out = HandleSandboxSeccompHelper(args);
    EXPECT_FALSE(out.handled) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(out.error.has_value());
  }
}

TEST(SeccompHelperTest, MissingOperandsAreRefused) {
  const std::string flag(kSeccompHelperFlag);
  for (const auto& args : std::vector<std::vector<std::string>>{{flag}, {flag, "filter.bpf"}}) {
    SeccompHelperOutcome out = HandleSandboxSeccompHelper(args);
    EXPECT_TRUE(out.handled);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->message(), "--quarn-sandbox-apply-seccomp requires filter path and executable");
  }
}

TEST(SeccompHelperTest, FilterValidation) {
  struct Case {
    size_t bytes;
    std::string want;  // empty: valid
  };
  // An instruction takes 8 bytes, so 7 and 9 are malformed, and so is an empty filter. 4096 * 8 =
  // 32768 bytes sits exactly on the limit; one more instruction is refused with its count.
  const Case cases[] = {
      {0, "seccomp filter 格式无效"},
      {7, "seccomp filter 格式无效"},
      {9, "seccomp filter 格式无效"},
      {8, ""},
      {4096 * 8, ""},
      {4097 * 8, "seccomp filter 指令数 4097 超过上限 4096"},
  };
  for (const Case& c : cases) {
    auto r = platform::ValidateSeccompFilter(std::string(c.bytes, '\0'));
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.bytes;
    } else {
      ASSERT_FALSE(r.has_value()) << c.bytes;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// Failures found before no_new_privs is set leave this process untouched,
// so they can be checked in-process; the exec path runs in the qrn tests.
TEST(SeccompHelperTest, BadFilterFilesFailBeforeTouchingTheProcess) {
  testing::TempDir dir;
  const std::string flag(kSeccompHelperFlag);
  const std::string odd = dir.WriteFile("odd.bpf", std::string(12, '\0')).string();
  const std::string huge = dir.WriteFile("huge.bpf", std::string(5000 * 8, '\0')).string();
  const std::string missing = dir.Join("missing.bpf").string();

  struct Case {
    std::string filter;
    std::string want;
  };
  const Case cases[] = {
      {odd, "seccomp filter 格式无效"},
      {huge, "seccomp filter 指令数 5000 超过上限 4096"},
      {missing, "读取 seccomp filter: open " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    // Every filter listed must be a bad one, since a valid one would carry this test process on
    // into the exec path.
    SeccompHelperOutcome out = HandleSandboxSeccompHelper(std::vector<std::string>{flag, c.filter, "/bin/true"});
    EXPECT_TRUE(out.handled);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->message(), c.want);
  }
}

}  // namespace
}  // namespace quarn::sandboxexec
