// Fuzz driver of the reader of git's object files behind the system
// prompt's recent commits. An input is a list of records that become an
// objects directory: loose commits (named by their content), raw loose
// files, pack entries whole, as deltas or raw, and the pack's index
// (built, or raw), then HEAD; the reader walks it with its default
// limits and no deadline, so every bound must hold by itself.
//
// Built with -fsanitize=fuzzer it is a libFuzzer target (the files of
// git_objects_seeds/ are its seed corpus); otherwise its main runs the
// seeds and a fixed number of their mutations from a seed. Any crash,
// sanitizer report or hang is a failure; every input must come back.
//
//   git_objects_fuzz [--seed N] [--iterations N] [--corpus DIR] [--write-seeds DIR]
//
// The reader compiles on its own, so clang builds the libFuzzer target
// from the sources (from the worktree's top; one command, split here):
//
//   clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined
//     -DQUARN_LIBFUZZER -Isrc -Itests bench/agent/git_objects_fuzz.cpp
//     src/agent/runtime/gitobjects/*.cpp src/platform/crypto/digest.cpp
//     src/platform/text/unicode.cpp src/platform/text/utf8.cpp
//     -lcrypto -lz -lutf8proc -o git_objects_fuzz
//
// and runs it in jobs of their own (-fork=1), since the fuzzer's tables and
// the sanitizer's caches grow with a long run in one process; each job
// stops the run at a crash, at 1 s for an input or at 64 MiB:
//
//   ASAN_OPTIONS=quarantine_size_mb=1:malloc_context_size=5 ./git_objects_fuzz
//     -fork=1 -ignore_crashes=0 -ignore_ooms=0 -ignore_timeouts=0
//     -rss_limit_mb=64 -malloc_limit_mb=64 -timeout=1 -max_total_time=900
//     corpus/ bench/agent/git_objects_seeds/
//
// The seed files are what `--write-seeds` of the other build writes.

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/runtime/gitobjects/git_objects.h"
#include "support/git_packs.h"

#ifndef QUARN_LIBFUZZER
#include "common/fuzz_main.h"
#endif

namespace {

namespace fs = std::filesystem;
using quarn::gitobjects::ObjectID;
using namespace quarn::testing::gitpacks;

// Record kinds: a kind byte, a three-byte little-endian length, the bytes.
constexpr char kCommit = 'C';   // a loose commit of this content
constexpr char kLoose = 'L';    // 20-byte name, then a loose file's bytes as they are
constexpr char kWhole = 'O';    // a pack entry: type byte, content
constexpr char kDelta = 'D';    // a pack entry: 6 with a 2-byte entry index, or 7 with a 20-byte
                                // base name; its own 20-byte name; the delta
constexpr char kRaw = 'E';      // a pack entry: its 20-byte name, then header and data as they are
constexpr char kChain = 'K';    // pack entries: a 2-byte count of offset deltas, each on the
                                // entry before it; the last one's 20-byte name; the delta
constexpr char kIndex = 'X';    // the pack's index as it is, instead of the one built
constexpr char kHead = 'H';     // HEAD's 20-byte name

ObjectID nameAt(std::string_view bytes) {
  ObjectID id{};
  std::memcpy(id.data(), bytes.data(), std::min(bytes.size(), id.size()));
  return id;
}

std::string record(char kind, std::string_view bytes) {
  std::string out(1, kind);
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((bytes.size() >> (8 * i)) & 0xff));
  out.append(bytes);
  return out;
}

struct Repository {
  std::map<std::string, std::string> Files;  // path below objects/ -> bytes
  ObjectID Head{};
};

// The objects directory an input describes.
Repository repositoryOf(std::string_view input) {
  Repository repo;
  PackWriter entries;
  std::optional<std::string> rawIndex;
  bool headSet = false;
  auto loose = [&repo](const ObjectID& id, std::string bytes) { repo.Files[loosePath(id)] = std::move(bytes); };
  while (input.size() >= 4) {
    const char kind = input[0];
    size_t size = 0;
    for (int i = 0; i < 3; ++i) size |= size_t{static_cast<uint8_t>(input[1 + i])} << (8 * i);
    input.remove_prefix(4);
    const std::string_view bytes = input.substr(0, std::min(size, input.size()));
    input.remove_prefix(bytes.size());
    switch (kind) {
      case kCommit: {
        const ObjectID id = nameOf("commit", bytes);
        loose(id, deflated(framed("commit", bytes)));
        if (!headSet) repo.Head = id;
        break;
      }
      case kLoose:
        if (bytes.size() >= 20) loose(nameAt(bytes), std::string(bytes.substr(20)));
        break;
      case kWhole: {
        if (bytes.empty()) break;
        const int type = static_cast<uint8_t>(bytes[0]) % 8;
        const std::string_view content = bytes.substr(1);
        static constexpr const char* kTypes[] = {"", "commit", "tree", "blob", "tag", "", "", ""};
        const size_t at = entries.addWhole(type, kTypes[type], content);
        if (!headSet && type == 1) repo.Head = entries.entries()[at].ID;
        break;
      }
      case kDelta: {
        if (bytes.empty()) break;
        const bool byOffset = (static_cast<uint8_t>(bytes[0]) & 1) == 0;
        const size_t baseSize = byOffset ? 2 : 20;
        if (bytes.size() < 1 + baseSize + 20) break;
        const std::string_view base = bytes.substr(1, baseSize);
        const ObjectID name = nameAt(bytes.substr(1 + baseSize));
        const std::string_view delta = bytes.substr(1 + baseSize + 20);
        if (byOffset) {
          // Past the entries before it: an entry based on itself.
          const size_t at = size_t{static_cast<uint8_t>(base[0])} | size_t{static_cast<uint8_t>(base[1])} << 8;
          entries.addOffsetDelta(name, at % (entries.entries().size() + 1), delta);
        } else {
          entries.addNameDelta(name, nameAt(base), delta);
        }
        break;
      }
      case kRaw:
        if (bytes.size() >= 20) entries.add({nameAt(bytes), std::string(bytes.substr(20))});
        break;
      case kChain: {
        if (bytes.size() < 2 + 20 || entries.entries().empty()) break;
        const std::string_view delta = bytes.substr(2 + 20);
        const std::string data = deflated(delta);
        // A little past the depth bound is far enough, in a pack of at
        // most a MiB and 5,000 entries, which the driver builds in time.
        const size_t room = (1 << 20) - std::min<uint64_t>(entries.bytes(), 1 << 20);
        const size_t count = std::min<size_t>(
            {size_t{static_cast<uint8_t>(bytes[0])} | size_t{static_cast<uint8_t>(bytes[1])} << 8, 4200,
             room / (data.size() + 8), 5000 - std::min<size_t>(entries.entries().size(), 5000)});
        for (size_t i = 1; i <= count; ++i) {
          // Names of their own without a digest each: the pack is built
          // for every input.
          const ObjectID name =
              i == count ? nameAt(bytes.substr(2)) : ObjectID{0xfe, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
          entries.addDeflatedOffsetDelta(name, entries.entries().size() - 1, delta.size(), data);
        }
        break;
      }
      case kIndex: rawIndex = std::string(bytes); break;
      case kHead:
        repo.Head = nameAt(bytes);
        headSet = true;
        break;
      default: break;
    }
  }
  if (!entries.entries().empty() || rawIndex) {
    auto [pack, index] = entries.files();
    repo.Files["pack/pack-1.pack"] = std::move(pack);
    repo.Files["pack/pack-1.idx"] = rawIndex ? std::move(*rawIndex) : std::move(index);
  }
  return repo;
}

// The directory the inputs' files go to, removed when the process exits
// (registered once it exists, so that it is still there then).
const fs::path& workDir() {
  static const fs::path dir = [] {
    const char* shm = "/dev/shm";
    fs::path base = fs::is_directory(shm) ? fs::path(shm) : fs::temp_directory_path();
    return base / ("qrn-git-objects-fuzz-" + std::to_string(::getpid()));
  }();
  static const bool removed = [] {
    return std::atexit([] {
      std::error_code ec;
      fs::remove_all(workDir(), ec);
    }) == 0;
  }();
  (void)removed;
  return dir;
}

void feed(std::string_view input) {
  const Repository repo = repositoryOf(input);
  const fs::path objects = workDir() / "objects";
  std::error_code ec;
  fs::remove_all(objects, ec);
  fs::create_directories(objects / "pack", ec);
  for (const auto& [path, bytes] : repo.Files) {
    fs::create_directories((objects / path).parent_path(), ec);
    std::ofstream(objects / path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const quarn::gitobjects::RecentCommits commits =
      quarn::gitobjects::ReadRecentCommits(objects.string(), repo.Head, 5, quarn::gitobjects::ReadLimits{});
  // Five lines at most, each a name and a subject.
  if (commits.Kind == quarn::gitobjects::RecentCommits::Outcome::Read &&
      std::count(commits.Text.begin(), commits.Text.end(), '\n') > 5) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  feed(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef QUARN_LIBFUZZER
namespace {

// Small sound repositories and the hostile forms the reader must decline.
std::vector<std::pair<std::string, std::string>> seeds() {
  std::vector<std::pair<std::string, std::string>> out;
  // Loose history: a merge and a multi-line message.
  {
    const std::string base = commitText("base\n", {}, 100);
    const std::string side = commitText("side\n\nbody\n", {nameOf("commit", base)}, 300);
    const std::string main = commitText("main one\nmain two\n", {nameOf("commit", base)}, 200);
    const std::string merge = commitText("merge\n", {nameOf("commit", main), nameOf("commit", side)}, 400);
    out.emplace_back("loose-merge", record(kCommit, base) + record(kCommit, side) + record(kCommit, main) +
                                        record(kCommit, merge) + record(kHead, bytesOf(nameOf("commit", merge))));
  }
  // Packed: a whole commit and one made from it by each kind of delta.
  {
    const std::string first = commitText("first\n", {}, 100);
    const ObjectID firstID = nameOf("commit", first);
    const std::string second = commitText("second\n", {firstID}, 200);
    const ObjectID secondID = nameOf("commit", second);
    const std::string delta = deltaFrom(first, second);
    std::string whole(1, '\1');
    whole += first;
    out.emplace_back("packed-offset-delta",
                     record(kWhole, whole) + record(kDelta, std::string("\0\0\0", 3) + bytesOf(secondID) + delta) +
                         record(kHead, bytesOf(secondID)));
    out.emplace_back("packed-name-delta", record(kWhole, whole) +
                                              record(kDelta, "\1" + bytesOf(firstID) + bytesOf(secondID) + delta) +
                                              record(kHead, bytesOf(secondID)));
  }
  const std::string commit = commitText("hello\n", {}, 100);
  const ObjectID name = nameOf("commit", commit);
  // A delta naming itself as its base, of 1 MiB of zeros.
  {
    const std::string zeros(1 << 20, '\0');
    out.emplace_back("self-reference", record(kRaw, bytesOf(name) + entryHeader(7, zeros.size()) + bytesOf(name) +
                                                        deflated(zeros)) +
                                           record(kHead, bytesOf(name)));
  }
  // Two deltas naming each other.
  {
    const ObjectID other = nameOf("blob", "other");
    const std::string zeros(1 << 16, '\0');
    out.emplace_back("mutual-reference",
                     record(kRaw, bytesOf(name) + entryHeader(7, zeros.size()) + bytesOf(other) + deflated(zeros)) +
                         record(kRaw, bytesOf(other) + entryHeader(7, zeros.size()) + bytesOf(name) + deflated(zeros)) +
                         record(kHead, bytesOf(name)));
  }
  // A chain of offset deltas past the depth bound, each copying its base,
  // and one whose copies outgrow the budget.
  auto chain = [](const std::string& base, uint16_t count) {
    PackWriter pack;
    pack.addWhole(1, "commit", base);
    const Entry& whole = pack.entries()[0];
    return record(kRaw, bytesOf(nameOf("blob", "base")) + whole.Bytes) +
           record(kChain, std::string{static_cast<char>(count & 0xff), static_cast<char>(count >> 8)} +
                              bytesOf(whole.ID) + copyAll(base.size())) +
           record(kHead, bytesOf(whole.ID));
  };
  out.emplace_back("long-chain", chain(commit, 4100));
  out.emplace_back("deep-chain", chain(commit, 4000));
  out.emplace_back("copies-past-budget", chain(commitText(std::string(600000, 'x') + "\n", {}, 100), 8));
  // Headers announcing far more than their data: packed and loose.
  {
    out.emplace_back("packed-size-announced", record(kRaw, bytesOf(name) + entryHeader(1, uint64_t{1} << 60) +
                                                               deflated(commit)) +
                                                  record(kHead, bytesOf(name)));
    out.emplace_back("loose-size-announced",
                     record(kLoose, bytesOf(name) + deflated("commit 1152921504606846976" + std::string(1, '\0') +
                                                             commit)) +
                         record(kHead, bytesOf(name)));
  }
  // Subjects far longer than a line, in loose files as they are.
  {
    std::string in;
    std::vector<ObjectID> parent;
    for (int i = 0; i < 5; ++i) {
      const std::string text = commitText(std::string(100000, static_cast<char>('a' + i)) + "\n", parent, 100 + i);
      parent = {nameOf("commit", text)};
      in += record(kLoose, bytesOf(parent[0]) + deflated(framed("commit", text)));
    }
    out.emplace_back("long-subjects", in + record(kHead, bytesOf(parent[0])));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return quarn::bench::RunFuzzDriver(
      {.Name = "git_objects_fuzz", .Iterations = 1000, .Seeds = seeds, .Feed = feed, .SizeFieldSpan = 1 << 20},
      argc, argv);
}
#endif
