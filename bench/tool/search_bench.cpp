// Grep over a 10,000-file tree (about 1 % of the files match), through
// grep::RunGrep and through `rg` alone with the arguments the tool passes,
// in files mode and content mode. Goal: the tool within 10 % of rg alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tool/builtin/grep/run.h"
#include "tool/read_state.h"

namespace {

using namespace quarn;
namespace fs = std::filesystem;

// Times one search two ways over a single generated tree, so the gap between paired runs shows
// what the tool adds to the rg process. Two helpers take a content flag, and thin wrappers
// register each helper once per mode. Both reach the files through tree(), which builds them on
// first use, before the timed loop starts. Pattern and mode have to agree between the helpers, or
// the figures no longer compare.
constexpr int kFiles = 10000;
constexpr int kMatchEvery = 100;

// The tree, made once and removed at exit.
struct Tree {
  fs::path root;
  Tree() {
    root = fs::temp_directory_path() / ("qrn-search-bench-" + std::to_string(::getpid()));
    // The fixed seed writes the same text on every run, so separate runs search equal content.
    std::mt19937 rng(7);
    for (int i = 0; i < kFiles; ++i) {
      // Ten files share each leaf directory: i = 1234 becomes d12/e4/f1234.txt.
      fs::path dir = root / ("d" + std::to_string(i / 100)) / ("e" + std::to_string(i % 10));
      fs::create_directories(dir);
      std::ofstream out(dir / ("f" + std::to_string(i) + ".txt"));
      for (int line = 0; line < 40; ++line) {
        out << "line " << line << " of file " << i << " value " << rng() << "\n";
      }
      if (i % kMatchEvery == 0) out << "the needle is here\n";
    }
  }
  ~Tree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

// What the tool passes before the search path (its fixed arguments).
std::vector<std::string> toolArgs(bool content) {
  std::vector<std::string> args{"--hidden", "--glob", "!.git",  "--glob",        "!.svn",
                                "--glob",   "!.hg",   "--glob", "!.bzr",         "--glob",
                                "!.jj",     "--glob", "!.sl",   "--max-columns", "500"};
  if (content) {
    args.emplace_back("-n");
  } else {
    args.emplace_back("-l");
  }
  // The pattern follows the options because the caller appends the search path last.
  args.emplace_back("needle");
  return args;
}

void rgAlone(benchmark::State& state, bool content) {
  const std::string root = tree().root.string();
  platform::Command cmd;
  cmd.args = {"/usr/bin/rg"};
  for (auto& a : toolArgs(content)) cmd.args.push_back(a);
  cmd.args.push_back(root);
  size_t lines = 0;
  for (auto _ : state) {
    auto out = platform::Run(platform::Context::Background(), cmd);
    if (!out) state.SkipWithError(out.error().message().c_str());
    // SkipWithError does not leave the function, so a failed run counts 0 instead of reading a
    // missing result. A full run gives 100 in either mode: one path or one matching line for each
    // file with the needle.
    lines = out ? static_cast<size_t>(std::count(out->std_out.begin(), out->std_out.end(), '\n')) : 0;
  }
  state.counters["lines"] = static_cast<double>(lines);
}

void grepTool(benchmark::State& state, bool content) {
  const std::string root = tree().root.string();
  tool::Request request;
  request.Name = "Grep";
  request.Input = jsonvalue::Object{{"pattern", "needle"}, {"head_limit", 0}};
  // Files mode leaves output_mode unset and so rests on the tool's default.
  if (content) request.Input.Set("output_mode", "content");
  auto resolve = [root](std::string_view p) { return tool::ResolvePath(root, p); };
  auto display = [root](std::string_view p) { return tool::DisplayPath(root, p); };
  for (auto _ : state) {
    auto r = grep::RunGrep(platform::Context::Background(), root, resolve, display, 250, request, {});
    if (!r || r->IsError) state.SkipWithError("grep failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_RgAloneFiles(benchmark::State& state) { rgAlone(state, false); }
void BM_GrepToolFiles(benchmark::State& state) { grepTool(state, false); }
void BM_RgAloneContent(benchmark::State& state) { rgAlone(state, true); }
void BM_GrepToolContent(benchmark::State& state) { grepTool(state, true); }

// Wall time is used because rg works in a child process, whose CPU time the benchmark's thread
// clock leaves out.
BENCHMARK(BM_RgAloneFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepToolFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgAloneContent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepToolContent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
