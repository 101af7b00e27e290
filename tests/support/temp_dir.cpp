/*
 * Gives tests directories and environment values that are undone by destructors. TempDir owns one
 * directory through path_, where an empty path means it owns nothing; moving hands the path over,
 * and Remove clears it. ScopedEnv remembers a variable's earlier state and writes it back, and
 * ScopedHome combines the two. Problems are reported with ADD_FAILURE, which marks the running
 * test as failed but lets it go on.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env/env.h"

namespace quarn::testing {
namespace {

namespace fs = std::filesystem;

void WriteEnv(const std::string& name, const std::optional<std::string>& value) {
  platform::Result<void> done = value ? platform::Setenv(name, *value) : platform::Unsetenv(name);
  if (!done) ADD_FAILURE() << "test env: cannot change " << name << ": " << done.error().message();
}

// Tests may leave directories without write or search permission; give them
// back so the tree can be removed. Symlinks are never followed.
void MakeRemovable(const fs::path& dir) {
  ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so the symlink check is what keeps the walk from changing modes
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) MakeRemovable(it->path());
  }
}

// Judges the text alone: "a/../b" is refused although it would end up inside. Absolute paths are
// refused because operator/ would drop the base directory for them.
bool SafeRelative(std::string_view relative) {
  fs::path p(relative);
  if (p.is_absolute()) return false;
  for (const fs::path& part : p) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string base = platform::Getenv("TMPDIR").value_or("");
  if (base.empty()) base = "/tmp";
  std::string pattern = base + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "temp dir: cannot create " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = buffer.data();
}

TempDir::~TempDir() { Remove(); }

// exchange leaves the source's path empty, so its destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::Remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  // The first attempt fails where a test took permissions away; modes are then restored and
  // removal is tried once more.
  if (ec) {
    MakeRemovable(path_);
    ec.clear();
    fs::remove_all(path_, ec);
  }
  if (ec) ADD_FAILURE() << "temp dir: cannot remove " << path_ << ": " << ec.message();
  path_.clear();
}

fs::path TempDir::Join(std::string_view relative) const {
  if (!SafeRelative(relative)) {
    ADD_FAILURE() << "temp dir: path leaves the directory: " << relative;
  }
  return path_ / fs::path(relative);
}

fs::path TempDir::WriteFile(std::string_view relative, std::string_view content) const {
  fs::path target = Join(relative);
  std::error_code ec;
  // The error code is not looked at here: if the parent is missing, the open fails and the check
  // after close reports it.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing first flushes the buffer, so a late write error also shows in the check below.
  out.close();
  if (!out) ADD_FAILURE() << "temp dir: cannot write " << target;
  return target;
}

fs::path TempDir::MakeDir(std::string_view relative) const {
  fs::path target = Join(relative);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) ADD_FAILURE() << "temp dir: cannot create " << target << ": " << ec.message();
  return target;
}

std::optional<std::string> TempDir::ReadFile(std::string_view relative) const {
  std::ifstream in(Join(relative), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

bool TempDir::Exists(std::string_view relative) const {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as existing.
  return fs::symlink_status(Join(relative), ec).type() != fs::file_type::not_found && !ec;
}

// previous_ is read through name_, which works because name_ is declared first and therefore
// initialised first.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(platform::Getenv(name_)) {
  WriteEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { WriteEnv(name_, previous_); }

// dir_ must stay the first member: home_ needs its path, and since members are destroyed in
// reverse, HOME is restored before the directory goes.
ScopedHome::ScopedHome()
    : dir_("qrn-home-"), home_("HOME", dir_.str()), config_dir_("QUARN_CONFIG_DIR", std::nullopt) {}

std::string WriteScript(const TempDir& dir, std::string_view relative, std::string_view body) {
  fs::path path = dir.WriteFile(relative, "#!/bin/sh\n" + std::string(body) + "\n");
  if (::chmod(path.c_str(), 0755) != 0) ADD_FAILURE() << "test script: cannot chmod " << path;
  return path.string();
}

}  // namespace quarn::testing
