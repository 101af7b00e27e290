#pragma once

// Shared set-up of the Bash tool tests: a temporary HOME and TMPDIR, the
// real bash as SHELL, and a lookup of live processes by a unique argument.

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/crypto/crypto.h"
#include "tool/tool.h"
#include "support/temp_dir.h"

namespace quarn::bash::testing {

// The text of a tool result's first block.
inline std::string textOf(const tool::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

// True while a live (not zombie) process has |arg| among its arguments.
inline bool processWithArgumentAlive(std::string_view arg) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string statLine;
    std::getline(stat, statLine);
    const auto close = statLine.rfind(')');
    if (close != std::string::npos && close + 2 < statLine.size() && statLine[close + 2] == 'Z') continue;
    std::ifstream cmdline("/proc/" + name + "/cmdline");
    std::stringstream ss;
    ss << cmdline.rdbuf();
    std::string args = ss.str();
    for (size_t start = 0; start < args.size();) {
      size_t end = args.find('\0', start);
      if (end == std::string::npos) end = args.size();
      if (std::string_view(args).substr(start, end - start) == arg) found = true;
      start = end + 1;
    }
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

// True once no live process has |arg| among its arguments, looked for until
// |bound|: a killed process is gone only when it next gets a core, which on
// a loaded machine comes after the call that killed it has returned.
inline bool processWithArgumentGone(std::string_view arg,
                                    std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (processWithArgumentAlive(arg)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A unique sleep length ("600.<digits>") that names its process.
inline std::string uniqueSleepSeconds() {
  const std::string hex = platform::UniqueLongID("");
  std::string digits;
  for (char c : hex) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return "600." + digits.substr(0, 8) + "1";
}

// HOME and TMPDIR in fresh directories (a fresh snapshot key), SHELL bash.
class ShellSandboxDirs {
 public:
  ShellSandboxDirs()
      : home_("SHELL", "/bin/bash"),
        homeVar_("HOME", homeDir_.str()),
        tmpVar_("TMPDIR", tmpDir_.str()),
        snapshotOff_("QUARN_BASH_DISABLE_SHELL_SNAPSHOT", std::nullopt),
        snapshotOff2_("QUARN_DISABLE_SHELL_SNAPSHOT", std::nullopt) {}
  const quarn::testing::TempDir& Home() const { return homeDir_; }
  const quarn::testing::TempDir& Tmp() const { return tmpDir_; }

 private:
  quarn::testing::TempDir homeDir_{"qrn-bash-home-"};
  quarn::testing::TempDir tmpDir_{"qrn-bash-tmp-"};
  quarn::testing::ScopedEnv home_;
  quarn::testing::ScopedEnv homeVar_;
  quarn::testing::ScopedEnv tmpVar_;
  quarn::testing::ScopedEnv snapshotOff_;
  quarn::testing::ScopedEnv snapshotOff2_;
};

}  // namespace quarn::bash::testing
