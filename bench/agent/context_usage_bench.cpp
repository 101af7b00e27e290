#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/runtime/context_usage.h"
#include "agent/runtime/runtime.h"

namespace quarn::runtime {
namespace {

// A private project with one instruction file for one benchmark.
class usageBenchDir {
 public:
  usageBenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qrn-usage-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    std::filesystem::create_directories(path_ / "project");
  }
  ~usageBenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string join(std::string_view rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

// The report a host asks for before the first request: the projected
// request (system prompt, user context, instruction prefix, tool pool),
// the lists, the categories and the grid.
void BM_ContextUsageBeforeFirstRequest(benchmark::State& state) {
  usageBenchDir dir;
  if (FILE* f = std::fopen(dir.join("project/AGENTS.md").c_str(), "w")) {
    std::fputs("Keep every function short and name it plainly.\n", f);
    std::fclose(f);
  }
  Config config;
  config.ConfigDir = dir.join("config");
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.join("project");
  config.Session.CWD = config.Project.CWD;
  config.Session.SessionID = "bench";
  config.Session.DisablePersistence = true;
  config.Tools.Workspace.WorkingDirectory = config.Project.CWD;
  config.Model.Model = "zadivo-mezzo-4-6";
  auto built = Runtime::New(std::move(config));
  if (!built) {
    state.SkipWithError("runtime not built");
    return;
  }
  std::shared_ptr<Runtime> runtime = *built;
  runtime->ContextUsage("default");  // fills the section cache
  size_t categories = 0;
  for (auto _ : state) {
    ContextUsageReport report = runtime->ContextUsage("default");
    categories = report.Categories.size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["categories"] = static_cast<double>(categories);
}
BENCHMARK(BM_ContextUsageBeforeFirstRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn::runtime
