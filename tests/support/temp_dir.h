#pragma once

// Temporary directories and environment overrides that undo themselves.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on
// destruction. Relative paths given to the helpers must stay inside it; a
// failure is reported to the running test.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qrn-test-");
  ~TempDir();

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // path() / relative, without touching the disk.
  std::filesystem::path Join(std::string_view relative) const;
  // Writes |content| (replacing any file), creating parent directories.
  std::filesystem::path WriteFile(std::string_view relative, std::string_view content) const;
  std::filesystem::path MakeDir(std::string_view relative) const;
  // The whole file, or nullopt when it cannot be read.
  std::optional<std::string> ReadFile(std::string_view relative) const;
  bool Exists(std::string_view relative) const;

 private:
  void Remove() noexcept;

  std::filesystem::path path_;
};

// An executable "#!/bin/sh" script of |body| at |relative| under |dir|
// (mode 0755); its path.
std::string WriteScript(const TempDir& dir, std::string_view relative, std::string_view body);

// Sets (or unsets) one process environment variable for the scope and puts
// back the previous state, present or absent, on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A temporary home: HOME points at a fresh directory and QUARN_CONFIG_DIR is
// unset, so configuration resolves inside it. Both are restored afterwards.
class ScopedHome {
 public:
  ScopedHome();

  const std::filesystem::path& path() const { return dir_.path(); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv config_dir_;
};

}  // namespace quarn::testing
