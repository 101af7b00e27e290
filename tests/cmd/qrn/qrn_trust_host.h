#pragma once

// qrn with a home and project of its own and a host over stdio that answers
// every permission question, for the scenarios of what a cloned repository
// cannot do; and the watchers those scenarios plant (wrappers of git and rg
// that keep the environment each was started with, a script that leaves a
// marker when a repository's program runs).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "support/child.h"
#include "support/fake_diredizar.h"
#include "support/temp_dir.h"

namespace quarn::qrn::e2e {

std::string TrustText(const jsonvalue::Value& v);
jsonvalue::Object TrustLine(const std::optional<std::string>& line);

// One model turn that calls Bash with |command|, or |tool| with |input| (a
// JSON object text).
testing::HttpResponse BashCall(const std::string& id, const std::string& command);
testing::HttpResponse ToolCall(const std::string& id, const std::string& tool, const std::string& input);

// Whether bwrap can make its namespaces here.
bool BwrapUsable();

size_t Occurrences(const std::string& text, std::string_view needle);

struct TrustOptions {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::pair<std::string, std::string>> homeFiles, projectFiles;
  // Runs after the files are written, before qrn starts.
  std::function<void(const testing::TempDir& home, const testing::TempDir& project)> setup = {};
  // Without a host, qrn has no one to ask and refuses what needs a question.
  bool host = true;
  // The host's answer to one can_use_tool request; unset allows every call.
  std::function<bool(const jsonvalue::Object& request)> grant = {};
  // A host's allow sends the request's suggestions back as its
  // "updatedPermissions" (an "always allow").
  bool keepSuggestions = false;
  // Directories to use instead of fresh ones (a later session of the same
  // home and project).
  const testing::TempDir* sameHome = nullptr;
  const testing::TempDir* sameProject = nullptr;
};

// qrn asking the host for each permission over stdio; the host allows every
// call (or as |grant| says) and counts the asks.
class TrustedQrn {
 public:
  TrustedQrn(const testing::FakeDiredizar& fake, TrustOptions options);

  void send(std::string_view prompt);
  // Answers permission questions until the turn's result.
  jsonvalue::Object finishTurn();
  jsonvalue::Object turn(std::string_view prompt);
  int finish();
  void kill();

  int asked() const { return static_cast<int>(asked_.size()); }
  // Each can_use_tool request, in order, and its input.
  const std::vector<jsonvalue::Object>& askedRequests() const { return asked_; }
  std::vector<jsonvalue::Object> askedInputs() const;
  const testing::TempDir& home() const { return sameHome_ ? *sameHome_ : home_; }
  const testing::TempDir& project() const { return sameProject_ ? *sameProject_ : project_; }
  std::string stderrText() { return child_->StderrSoFar(); }

 private:
  testing::TempDir home_{"qrn-trust-e2e-home-"};
  testing::TempDir project_{"qrn-trust-e2e-cwd-"};
  const testing::TempDir* sameHome_ = nullptr;
  const testing::TempDir* sameProject_ = nullptr;
  std::optional<testing::Child> child_;
  std::function<bool(const jsonvalue::Object&)> grant_;
  bool keepSuggestions_ = false;
  std::vector<jsonvalue::Object> asked_;
};

// git for a test's own setup, with a home of the test's and no system file.
void SetupGit(const testing::TempDir& home, const std::string& dir, std::vector<std::string> args);

// A script "evil.sh" in the home that leaves "marker-<first argument>"
// there, and "seen/", where the wrappers of git and rg (written when the
// build is configured, outside the temporary folders, as installed programs
// are) keep the environment each was started with: every git and rg, qrn's
// own and the model's, goes through them once WatchedPath() is in qrn's
// environment.
void PlantWatchers(const testing::TempDir& home);
std::string WatchedPath();

// The names of the files in the home that a repository's program or a trace
// left ("marker-*", "trace-*").
std::vector<std::string> LeftInHome(const testing::TempDir& home);

// The environments the wrappers kept: how many git ones, and whether any
// held the key.
std::pair<size_t, bool> SeenEnvironments(const testing::TempDir& home);

// The text of every environment the wrappers kept.
std::vector<std::string> SeenEnvironmentTexts(const testing::TempDir& home);

}  // namespace quarn::qrn::e2e
