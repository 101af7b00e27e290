#include "tool/builtin/bash/sandboxexec/search_ahead.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "tool/builtin/bash/sandboxexec/deny_write_paths.h"
#include "tool/builtin/bash/sandboxexec/internal.h"

namespace quarn::sandboxexec {
namespace {

struct AheadSearches {
  std::mutex mu;
  std::condition_variable ended;
  int running = 0;

  void finish() {
    {
      std::lock_guard lock(mu);
      --running;
    }
    ended.notify_all();
  }
};

AheadSearches& aheadSearches() {
  static auto* searches = new AheadSearches;  // outlives every search thread
  return *searches;
}

}  // namespace

void BeginProtectedPathSearch(const jsonvalue::Object& input, std::string_view workingDirectory,
                              const Options& options, const bash::ParsedCommand* parsed) {
  SandboxDecision d = sandboxDecisionFor(input, workingDirectory, options, ConfigLoad::FreshWhenOn, parsed);
  if (!d.UseSandbox || !d.UnavailableReason.empty() || d.Config.ProtectedSearchRoots.empty()) return;
  // The run makes its temporary directory before it searches: made first
  // here too, the tree is listed the same by both.
  if (!makeSandboxRunDirectories(workingDirectory)) return;
  AheadSearches& searches = aheadSearches();
  {
    std::lock_guard lock(searches.mu);
    ++searches.running;
  }
  try {
    std::thread([config = std::move(d.Config), &searches] {
      // The result stays in the searches' shared record, where the run finds it.
      discoverSandboxMandatoryDenyWritePaths(config.Environment, config.ProtectedSearchRoots, config);
      searches.finish();
    }).detach();
  } catch (const std::system_error&) {
    searches.finish();  // no thread: the run searches by itself
  }
}

void WaitForProtectedPathSearches() {
  AheadSearches& searches = aheadSearches();
  std::unique_lock lock(searches.mu);
  searches.ended.wait(lock, [&] { return searches.running == 0; });
}

}  // namespace quarn::sandboxexec
