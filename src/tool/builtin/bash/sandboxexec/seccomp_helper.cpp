#include "tool/builtin/bash/sandboxexec/seccomp_helper.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "platform/env/env.h"
#include "platform/file/file.h"
#include "tool/builtin/bash/sandboxexec/internal.h"

namespace quarn::sandboxexec {

using platform::Error;
using platform::Result;

Result<void> validateSandboxSeccompFilter(std::string_view bytes) {
  if (bytes.empty() || bytes.size() % kSeccompInstructionSize != 0) {
    return platform::Fail("seccomp filter 格式无效");
  }
  const size_t count = bytes.size() / kSeccompInstructionSize;
  if (count > kMaxSeccompInstructions) {
    return platform::Fail(fmt::format("seccomp filter 指令数 {} 超过上限 {}", count, kMaxSeccompInstructions));
  }
  return {};
}

namespace {

// Records are little-endian on disk whatever the host order.
std::vector<sock_filter> decodeFilter(std::string_view bytes) {
  auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::vector<sock_filter> program(bytes.size() / kSeccompInstructionSize);
  for (size_t n = 0; n < program.size(); ++n) {
    const size_t at = n * kSeccompInstructionSize;
    program[n].code = static_cast<uint16_t>(u8(at) | (u8(at + 1) << 8));
    program[n].jt = static_cast<uint8_t>(u8(at + 2));
    program[n].jf = static_cast<uint8_t>(u8(at + 3));
    program[n].k = u8(at + 4) | (u8(at + 5) << 8) | (u8(at + 6) << 16) | (u8(at + 7) << 24);
  }
  return program;
}

}  // namespace

Error applySandboxSeccompAndExec(const std::string& filterPath, const std::string& program,
                                 std::span<const std::string> args) {
  auto bytes = platform::ReadFile(filterPath);
  if (!bytes) return Error("读取 seccomp filter: " + bytes.error().message(), bytes.error());
  if (auto valid = validateSandboxSeccompFilter(*bytes); !valid) return valid.error();

  std::vector<sock_filter> filter = decodeFilter(*bytes);
  sock_fprog prog{};
  prog.len = static_cast<unsigned short>(filter.size());
  prog.filter = filter.data();

  // The kernel accepts a filter from an unprivileged process only under
  // no_new_privs, so it comes first.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Error("设置 no_new_privs: " + platform::ErrnoText(errno));
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
    return Error("加载 seccomp filter: " + platform::ErrnoText(errno));
  }

  std::vector<std::string> env = platform::Environ();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  execve(program.c_str(), argv.data(), envp.data());
  return Error(platform::ErrnoText(errno));
}

SeccompHelperOutcome HandleSandboxSeccompHelper(std::span<const std::string> args) {
  if (args.empty() || args[0] != kSeccompHelperFlag) return {};
  if (args.size() < 3) {
    return {true, Error(fmt::format("{} requires filter path and executable", kSeccompHelperFlag))};
  }
  return {true, applySandboxSeccompAndExec(args[1], args[2], args.subspan(3))};
}

}  // namespace quarn::sandboxexec
