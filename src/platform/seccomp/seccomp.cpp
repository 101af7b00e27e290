#include "platform/seccomp/seccomp.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace quarn::platform {

Result<void> ValidateSeccompFilter(std::string_view bytes) {
  if (bytes.empty() || bytes.size() % kSeccompInstructionSize != 0) return Fail("seccomp filter 格式无效");
  const size_t count = bytes.size() / kSeccompInstructionSize;
  if (count > kMaxSeccompInstructions) {
    return Fail("seccomp filter 指令数 " + std::to_string(count) + " 超过上限 " +
                std::to_string(kMaxSeccompInstructions));
  }
  return {};
}

namespace {

Result<std::string> readSeccompFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(MakePathError("open", path, errno));
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(MakePathError("read", path, err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Records are little-endian on disk whatever the host order.
std::vector<sock_filter> decodeSeccompFilter(std::string_view bytes) {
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

// Empties the permitted, effective and inheritable sets (the ambient set
// follows); under no_new_privs an exec then cannot gain any back, root's
// included.
int dropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return errno;
  return 0;
}

}  // namespace

Error ApplySeccompFileAndExec(const std::string& filterPath, const std::string& program,
                              std::span<const std::string> args, std::span<const std::string> environment) {
  auto bytes = readSeccompFile(filterPath);
  if (!bytes) return Error("读取 seccomp filter: " + bytes.error().message(), bytes.error());
  if (auto valid = ValidateSeccompFilter(*bytes); !valid) return valid.error();
  std::vector<sock_filter> filter = decodeSeccompFilter(*bytes);
  sock_fprog prog{};
  prog.len = static_cast<unsigned short>(filter.size());
  prog.filter = filter.data();

  if (const int err = dropCapabilities(); err != 0) return Error("drop capabilities: " + ErrnoText(err));
  // The kernel accepts a filter from an unprivileged process only under
  // no_new_privs, so it comes first.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Error("设置 no_new_privs: " + ErrnoText(errno));
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
    return Error("加载 seccomp filter: " + ErrnoText(errno));
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), envp.data());
  return Error(ErrnoText(errno));
}

SeccompHelperOutcome RunSeccompHelper(std::span<const std::string> args, std::span<const std::string> environment) {
  if (args.empty() || args[0] != kSeccompHelperFlag) return {};
  if (args.size() < 3) {
    return {true, Error(std::string(kSeccompHelperFlag) + " requires filter path and executable")};
  }
  return {true, ApplySeccompFileAndExec(args[1], args[2], args.subspan(3), environment)};
}

}  // namespace quarn::platform
