// Skill discovery reads the disk on every question (no cache): Skills over
// 200 SKILL.md files in three roots (the configuration directory's, the
// user's and a project's), goal under 10 ms with a warm page cache; the
// listing of the same skills within its budget, goal under 12 ms; a
// DiscoverSkills search over them, goal under 15 ms; 100 touched files in
// one directory, which examine each candidate root once.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/env/env.h"
#include "skill/discovery.h"
#include "tool/builtin/discoverskills/run.h"

namespace {

namespace fs = std::filesystem;

// Fixture for the benchmarks below: the constructor writes the skill files and fills `config`,
// which each benchmark passes to discovery, and the destructor deletes the tree. Build it before
// the timed loop, so that writing 200 files is not measured.
struct SkillTree {
  fs::path dir;
  quarn::skill::DiscoverConfig config;

  SkillTree() {
    std::string tmpl = (fs::temp_directory_path() / "qrn-skill-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
    fs::path home = dir / "home";
    fs::path project = home / "work" / "repo";
    fs::create_directories(project / ".git");
    const fs::path roots[] = {home / ".quarn" / "skills", home / ".agents" / "skills", project / ".agents" / "skills"};
    // The index modulo 3 picks the root, so skill-0 goes to the first, skill-1 to the second and
    // skill-2 to the third. The roots end up with 67, 67 and 66 skills, and no directory name
    // occurs twice.
    for (int i = 0; i < 200; ++i) {
      fs::path skill = roots[i % 3] / ("skill-" + std::to_string(i));
      fs::create_directories(skill);
      // The temporary stream closes at the end of this statement, so each file is complete on disk
      // before the next one is begun.
      std::ofstream(skill / "SKILL.md") << "---\nname: Skill " << i << "\ndescription: Does task number " << i
                                        << " of the benchmark\nallowed-tools: Read, Bash(git status:*)\n"
                                        << "arguments: [target, depth]\n---\n# Skill " << i
                                        << "\n\nDo $target to $depth.\n";
    }
    (void)quarn::platform::Setenv("HOME", home.string());
    (void)quarn::platform::Unsetenv("QUARN_CONFIG_DIR");
    config.WorkingDirectory = project.string();
    config.Env = quarn::env::Map{};
  }
  ~SkillTree() {
    // With the error code overload a failed removal is ignored instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_Skills(benchmark::State& state) {
  SkillTree tree;
  auto discovery = quarn::skill::New();
  for (auto _ : state) {
    auto skills = discovery->Skills(tree.config);
    // The count must match what the fixture wrote; otherwise the time would be for a different
    // amount of work.
    if (skills.size() != 200) state.SkipWithError("not every skill was found");
    benchmark::DoNotOptimize(skills);
  }
}
BENCHMARK(BM_Skills)->Unit(benchmark::kMillisecond);

void BM_Listing(benchmark::State& state) {
  SkillTree tree;
  auto discovery = quarn::skill::New();
  for (auto _ : state) {
    auto entries = discovery->ListingEntries(tree.config);
    if (entries.size() != 200) state.SkipWithError("not every skill was listed");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond);

void BM_DiscoverSkills(benchmark::State& state) {
  SkillTree tree;
  auto discovery = quarn::skill::New();
  quarn::tool::Request request;
  // "task" and "benchmark" occur in every description, while 42 as a whole number occurs only in
  // that of skill-42.
  request.Input = quarn::jsonvalue::Object{{"query", "task benchmark 42"}};
  for (auto _ : state) {
    auto result = quarn::discoverskills::Run(discovery, request, tree.config);
    if (!result || result->IsError) state.SkipWithError("the search failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DiscoverSkills)->Unit(benchmark::kMillisecond);

void BM_RecordFilePaths(benchmark::State& state) {
  SkillTree tree;
  fs::path dir = fs::path(tree.config.WorkingDirectory) / "src" / "deep";
  // Only the directory is created; the file paths recorded below name files that do not exist.
  fs::create_directories(dir);
  for (auto _ : state) {
    // Created inside the loop, unlike in the other benchmarks, so that no iteration starts with
    // paths recorded by an earlier one. Its construction is therefore part of the measured time.
    auto discovery = quarn::skill::New();
    for (int i = 0; i < 100; ++i) discovery->RecordFilePath((dir / ("f" + std::to_string(i) + ".txt")).string(), tree.config);
    benchmark::DoNotOptimize(discovery);
  }
}
BENCHMARK(BM_RecordFilePaths)->Unit(benchmark::kMillisecond);

}  // namespace
