#pragma once

// The main of a fuzz driver built without libFuzzer: its seeds (or a
// corpus directory) fed once, then a fixed number of their mutations from
// a seed: byte edits, truncations, splices and size fields overwritten
// with large values. --write-seeds writes the seeds as files, the
// libFuzzer target's seed corpus.
//
//   <driver> [--seed N] [--iterations N] [--corpus DIR] [--write-seeds DIR]

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::bench {

struct FuzzDriver {
  std::string_view Name;
  long Iterations = 1000;
  // Named seeds: a file each under --write-seeds.
  std::function<std::vector<std::pair<std::string, std::string>>()> Seeds;
  std::function<void(std::string_view)> Feed;
  // Where size fields are grown: the first bytes of a picture's header,
  // or anywhere in an input of records.
  size_t SizeFieldSpan = 32;
};

inline std::vector<std::string> ReadFuzzCorpus(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back(text.str());
  }
  return out;
}

inline std::string MutateFuzzInput(std::string s, std::mt19937& rng, const std::vector<std::string>& corpus,
                                   size_t sizeFieldSpan) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 5) {
      case 0: s.insert(s.begin() + static_cast<ptrdiff_t>(at), static_cast<char>(rng())); break;
      case 1:
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 2: s.resize(at); break;
      case 3: {
        // A size field grown.
        const size_t from = at % sizeFieldSpan;
        for (size_t i = from; i < std::min(s.size(), from + 4); ++i) s[i] = static_cast<char>(0xFF - rng() % 4);
        break;
      }
      default: {
        const std::string& other = corpus[rng() % corpus.size()];
        s.insert(std::min(at, s.size()), other.substr(rng() % (other.size() + 1)));
      }
    }
  }
  return s;
}

// The flags of a fuzz driver's main; false (after a message) on an
// unknown one.
struct FuzzFlags {
  unsigned Seed = 1;
  long Iterations = 0;
  std::string Corpus;
  std::string WriteSeeds;
};

inline bool ParseFuzzFlags(std::string_view name, int argc, char** argv, FuzzFlags& flags) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--seed") {
      flags.Seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (flag == "--iterations") {
      flags.Iterations = std::strtol(argv[i + 1], nullptr, 10);
    } else if (flag == "--corpus") {
      flags.Corpus = argv[i + 1];
    } else if (flag == "--write-seeds") {
      flags.WriteSeeds = argv[i + 1];
    } else {
      std::fprintf(stderr, "%.*s: unknown flag %s\n", static_cast<int>(name.size()), name.data(), argv[i]);
      return false;
    }
  }
  return true;
}

inline int RunFuzzDriver(const FuzzDriver& driver, int argc, char** argv) {
  const std::string name(driver.Name);
  FuzzFlags flags;
  flags.Iterations = driver.Iterations;
  if (!ParseFuzzFlags(name, argc, argv, flags)) return 2;
  const unsigned seed = flags.Seed;
  const long iterations = flags.Iterations;
  const std::string& corpusDir = flags.Corpus;
  const std::string& writeDir = flags.WriteSeeds;
  if (!writeDir.empty()) {
    std::filesystem::create_directories(writeDir);
    for (const auto& [file, bytes] : driver.Seeds()) {
      std::ofstream(std::filesystem::path(writeDir) / file, std::ios::binary) << bytes;
    }
    return 0;
  }
  std::vector<std::string> corpus;
  if (corpusDir.empty()) {
    for (auto& [file, bytes] : driver.Seeds()) corpus.push_back(std::move(bytes));
  } else {
    corpus = ReadFuzzCorpus(corpusDir);
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "%s: no seeds\n", name.c_str());
    return 2;
  }
  for (const std::string& entry : corpus) driver.Feed(entry);
  std::mt19937 rng(seed);
  for (long i = 0; i < iterations; ++i) {
    driver.Feed(MutateFuzzInput(corpus[rng() % corpus.size()], rng, corpus, driver.SizeFieldSpan));
  }
  std::printf("%s: %zu seeds and %ld mutations from seed %u: clean\n", name.c_str(), corpus.size(), iterations, seed);
  return 0;
}

}  // namespace quarn::bench
