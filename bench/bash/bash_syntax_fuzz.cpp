// Fuzz driver of the Bash syntax parser and the shell safety preflight.
// Built with -fsanitize=fuzzer it is a libFuzzer target; otherwise its main
// runs a fixed number of inputs from a seed: random bytes, mutations and
// splices of a corpus of commands, and deeply nested inputs. Any crash,
// sanitizer report or hang is a failure; every input must come back.
//
//   bash_syntax_fuzz [--seed N] [--iterations N] [--corpus FILE]

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz_main.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/destructive_warning.h"
#include "tool/builtin/bash/safety/path_validation.h"
#include "tool/builtin/bash/safety/permissions.h"
#include "tool/builtin/bash/safety/security.h"
#include "tool/builtin/bash/safety/sed_validation.h"
#include "tool/builtin/bash/syntax/syntax.h"

namespace {

void feed(std::string_view input) {
  (void)quarn::bash::syntax::Parse(input);
  (void)quarn::bash::parseCommandSecurity(input);
  // The rule and path judgements strip stacked wrappers one at a time; the
  // huge nesting inputs are for the parser.
  if (input.size() > 4096) return;
  (void)quarn::bash::RuleMatchesCommand(input, "rm:*", true);
  (void)quarn::bash::RuleMatchesCommand(input, "git commit -m *", false);
  const quarn::bash::ParsedCommand parsed(input);
  (void)quarn::bash::CompoundCommandAllowedByRules(parsed, {"ls:*", "echo *"});
  (void)quarn::bash::PermissionSuggestions(input);
  (void)quarn::bash::DestructiveCommandWarning(input);
  (void)quarn::bash::ValidateLocalAutoAllowCommand(parsed, "/nonexistent-fuzz-dir");
  (void)quarn::bash::validatePathConstraints(parsed, "/nonexistent-fuzz-dir", true);
  (void)quarn::bash::validateSedConstraints(parsed, true);
}

std::vector<std::string> readCorpus(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  const std::string lf = "\u23CE";
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("## ")) continue;
    if (line.starts_with("depth: ")) line = line.substr(7);
    std::string entry;
    for (size_t i = 0; i < line.size();) {
      if (line.compare(i, lf.size(), lf) == 0) {
        entry += '\n';
        i += lf.size();
      } else {
        entry += line[i++];
      }
    }
    out.push_back(entry);
  }
  return out;
}

// Bytes that matter to the grammar, drawn more often than the rest.
constexpr std::string_view kShellBytes = " \t\n;&|<>()`$'\"\\{}[]!#=*?@+-~%:/,.^0123456789abcdefinorstuxEOF";

char randomByte(std::mt19937& rng) {
  if (rng() % 4 == 0) return static_cast<char>(rng() % 256);
  return kShellBytes[rng() % kShellBytes.size()];
}

std::string mutate(std::string s, std::mt19937& rng, const std::vector<std::string>& corpus) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0: s.insert(s.begin() + static_cast<ptrdiff_t>(at), randomByte(rng)); break;
      case 1:
        if (at < s.size()) s.erase(at, 1 + rng() % 3);
        break;
      case 2:
        if (at < s.size()) s[at] = randomByte(rng);
        break;
      default:
        if (!corpus.empty()) {
          const std::string& other = corpus[rng() % corpus.size()];
          s.insert(at, other.substr(0, other.empty() ? 0 : rng() % (other.size() + 1)));
        }
    }
  }
  return s;
}

std::string repeated(std::string_view open, size_t n, std::string_view middle = "x", std::string_view close = "") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += open;
  s += middle;
  for (size_t i = 0; i < n; ++i) s += close;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  feed(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef QUARN_LIBFUZZER
int main(int argc, char** argv) {
  quarn::bench::FuzzFlags flags;
  flags.Iterations = 20000;
  if (!quarn::bench::ParseFuzzFlags("bash_syntax_fuzz", argc, argv, flags)) return 2;
  if (!flags.WriteSeeds.empty()) {
    std::fprintf(stderr, "bash_syntax_fuzz: its corpus is a file of the tests, not seeds to write\n");
    return 2;
  }
  const unsigned seed = flags.Seed;
  const long iterations = flags.Iterations;
  const std::string& corpusPath = flags.Corpus;
  const auto corpus = corpusPath.empty() ? std::vector<std::string>{} : readCorpus(corpusPath);
  if (!corpusPath.empty() && corpus.empty()) {
    std::fprintf(stderr, "bash_syntax_fuzz: no entries in %s\n", corpusPath.c_str());
    return 2;
  }
  // Deep nesting must fail as a parse error within the depth limit; long
  // flat inputs must come back.
  constexpr size_t kDeep = 20000;
  const std::vector<std::string> nested = {
      repeated("$(", 100000),            repeated("(", kDeep),           repeated("( ", kDeep),
      repeated("{ ", kDeep, "x", ";}"), repeated("a && ", kDeep),       repeated("a | ", kDeep),
      repeated("! ", kDeep),            repeated("${x:-", kDeep),       repeated("\"$(", kDeep),
      repeated("[[ ( ", kDeep),         repeated("if a; then ", kDeep), repeated("time ", kDeep),
      repeated("$((", kDeep),           repeated("@(", kDeep),          repeated("case x in a) ", kDeep),
      repeated("<(", kDeep),            repeated("x=$(", kDeep),
  };
  const std::vector<std::string> flat = {repeated("a[", kDeep), repeated("a;", kDeep), repeated("a ", kDeep),
                                         repeated("cat <<E\n", 1000)};
  for (const auto& d : nested) {
    if (quarn::bash::syntax::Parse(d).has_value()) {
      std::fprintf(stderr, "bash_syntax_fuzz: a deeply nested input parsed: %.20s...\n", d.c_str());
      return 1;
    }
    feed(d);
  }
  for (const auto& d : flat) feed(d);
  std::mt19937 rng(seed);
  for (long i = 0; i < iterations; ++i) {
    std::string input;
    if (!corpus.empty() && rng() % 3 != 0) {
      input = mutate(corpus[rng() % corpus.size()], rng, corpus);
    } else {
      const size_t n = rng() % 64;
      for (size_t k = 0; k < n; ++k) input += randomByte(rng);
    }
    feed(input);
  }
  std::printf("bash_syntax_fuzz: %ld inputs from seed %u, %zu deep inputs: clean\n", iterations, seed, nested.size() + flat.size());
  return 0;
}
#endif
