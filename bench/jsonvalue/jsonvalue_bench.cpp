// Read, write and copy-then-change throughput over lines shaped like the
// traffic on standard input and output and in transcripts.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"

// While the memory benchmark counts, every allocation of the process is
// counted by the size the allocator really hands out, so a tree's cost
// includes the allocator's rounding. The other benchmarks run uncounted: the
// allocator's size lookups would weigh on the read and write figures.
std::atomic<int64_t> gLiveBytes{0};
// Rises by one per new and falls by one per delete while gCounting is set. The total is never
// reset, so only the difference between two readings means something.
std::atomic<int64_t> gBlocks{0};
std::atomic<bool> gCounting{false};

// The benchmarks run on one thread, so a plain load and store keeps the
// counts exact without a locked add on every allocation, which would weigh
// on the read and write figures.
inline void CountBlock(int64_t bytes, int64_t blocks) noexcept {
  gLiveBytes.store(gLiveBytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  gBlocks.store(gBlocks.load(std::memory_order_relaxed) + blocks, std::memory_order_relaxed);
}

// A request for zero bytes asks malloc for one, because malloc(0) may return null and that would
// be taken for a failed allocation. The default array forms call these operators, so array
// allocations are counted as well.
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (gCounting.load(std::memory_order_relaxed)) CountBlock(static_cast<int64_t>(malloc_usable_size(p)), 1);
  return p;
}
// The replacement pair allocates with malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  // Freeing null is harmless, but without this return it would lower the block count for a block
  // that was never counted.
  if (!p) return;
  // The size has to be read before free, as the block may not be touched afterwards. It is the
  // same measure that operator new added, so a block made and freed while counting cancels to
  // zero.
  if (gCounting.load(std::memory_order_relaxed)) CountBlock(-static_cast<int64_t>(malloc_usable_size(p)), -1);
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using quarn::jsonvalue::DecodeFirst;
using quarn::jsonvalue::EncodeAppend;
using quarn::jsonvalue::Object;
using quarn::jsonvalue::Value;

// The result carries its own surrounding quotes, so the line templates place it straight after a
// colon. Base64 text is not escaped and gets its quotes from the template.
std::string Escape(const std::string& s) {
  // The corpus is built with the library's own writer, so escapes are real.
  return quarn::jsonvalue::Stringify(Value(s));
}

// The seed alone decides the words, so each run measures the same text. The result holds between n
// - 3 and n bytes, since the trimming at the end can remove one character of up to three bytes.
std::string RandomText(size_t n, uint32_t seed) {
  static const char* kWords[] = {"the", "file", "src/main.cpp", "returned", "error:", "\"quoted\"", "value",
                                 "\t", "line\n", "función", "日本語", "<tag>", "&", "42", "{", "}", "path/to/x"};
  std::mt19937 rng(seed);
  std::string out;
  // The last word can overshoot n. The longest is 12 bytes plus a space, so a string of n - 1
  // bytes grows to n + 12 at most and the buffer is not reallocated.
  out.reserve(n + 16);
  while (out.size() < n) {
    out += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    out += ' ';
  }
  out.resize(n);
  // Cut back to a character boundary.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  // The loop above removes continuation bytes and this line the lead byte they belonged to. If the
  // cut leaves E6 97 of the three-byte E6 97 A5, 97 goes first and E6 here. A whole multi-byte
  // character at the end is dropped the same way, while ASCII stays.
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// Here n is the length of the encoded text, not of the data it would decode to, and no padding is
// added.
std::string Base64(size_t n, uint32_t seed) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(seed);
  std::string out(n, 'A');
  for (char& c : out) c = kAlphabet[rng() % 64];
  return out;
}

std::vector<std::string> AssistantLines() {
  std::vector<std::string> lines;
  // Adding i to a 12-digit number keeps the last uuid group at 12 digits on all lines. The two
  // texts of a line use the seeds i and i + 7, so they differ from each other.
  for (int i = 0; i < 1000; ++i) {
    lines.push_back(
        R"({"type":"assistant","session_id":"5f1c3a2e-8d4b-4c1a-9e7f-0a1b2c3d4e5f","uuid":"b3c9d7e1-0000-4000-8000-)" +
        std::to_string(100000000000 + i) +
        R"(","parent_tool_use_id":null,"message":{"id":"msg_01XyZ)" + std::to_string(i) +
        R"(","type":"message","role":"assistant","model":"diredizar-large-2","stop_reason":"tool_use","stop_sequence":null,"content":[{"type":"thinking","thinking":)" +
        Escape(RandomText(400, i)) + R"(,"signature":"EqQBCkYIBRgCKkB)" + Base64(120, i) +
        R"("},{"type":"text","text":)" + Escape(RandomText(300, i + 7)) +
        R"(},{"type":"tool_use","id":"toolu_01)" + std::to_string(i) +
        R"(","name":"Bash","input":{"command":"grep -rn \"TODO\" src/ | head -50","description":"Find TODO markers","timeout":120000}}],"usage":{"input_tokens":12345,"cache_creation_input_tokens":2048,"cache_read_input_tokens":98765,"output_tokens":321,"service_tier":"standard"}}})");
  }
  return lines;
}

std::vector<std::string> ToolResultLine() {
  return {R"({"type":"user","session_id":"5f1c3a2e-8d4b-4c1a-9e7f-0a1b2c3d4e5f","uuid":"c0ffee00-0000-4000-8000-000000000001","parent_tool_use_id":null,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01abc","is_error":false,"content":)" +
          Escape(RandomText(1 << 20, 99)) + R"(}]},"tool_use_result":{"stdout":"","stderr":"","interrupted":false}})"};
}

std::vector<std::string> ImageLine() {
  return {R"({"type":"user","session_id":"5f1c3a2e-8d4b-4c1a-9e7f-0a1b2c3d4e5f","uuid":"c0ffee00-0000-4000-8000-000000000002","message":{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
          Base64(4 << 20, 5) + R"("}},{"type":"text","text":"What is in this screenshot?"}]}})"};
}

std::vector<std::string> StreamEvents() {
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) {
    // Text sizes cycle through targets of 8 to 47 bytes and the block index through 0, 1 and 2, so
    // neighbouring events differ in length while staying short.
    lines.push_back(
        R"({"type":"stream_event","session_id":"5f1c3a2e-8d4b-4c1a-9e7f-0a1b2c3d4e5f","uuid":"e1)" +
        std::to_string(1000000 + i) +
        R"(","parent_tool_use_id":null,"event":{"type":"content_block_delta","index":)" + std::to_string(i % 3) +
        R"(,"delta":{"type":"text_delta","text":)" + Escape(RandomText(8 + i % 40, i)) + "}}}");
  }
  return lines;
}

// The first call builds all four corpora, whichever one is asked for, and later calls share them.
// Callers make that call before their timed loop or before counting starts, so the construction is
// not measured. The order must match CorpusName, and which must lie in 0 to 3.
const std::vector<std::string>& Corpus(int which) {
  static const std::vector<std::string> corpora[] = {AssistantLines(), ToolResultLine(), ImageLine(),
                                                     StreamEvents()};
  return corpora[which];
}

const char* CorpusName(int which) {
  static const char* names[] = {"assistant_tool_use", "tool_result_1MiB", "image_base64_4MiB", "stream_events"};
  return names[which];
}

size_t Bytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

std::vector<Value> Trees(int which) {
  std::vector<Value> trees;
  for (const auto& line : Corpus(which)) trees.push_back(DecodeFirst(line).value());
  return trees;
}

void BM_Read(benchmark::State& state) {
  const auto& lines = Corpus(static_cast<int>(state.range(0)));
  state.SetLabel(CorpusName(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    for (const auto& line : lines) {
      // The decoded tree dies at the end of each inner pass, so the figure includes freeing it as
      // well as parsing.
      auto v = DecodeFirst(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(lines)));
}

void BM_Write(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(CorpusName(which));
  const auto trees = Trees(which);
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& tree : trees) {
      // Clearing keeps the buffer, so once it has grown to the longest line the writes measure
      // encoding rather than allocation.
      out.clear();
      (void)EncodeAppend(out, tree);
      out.push_back('\n');
      bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The boundary pattern: deep-copy a decoded message, then stamp it.
void BM_CopyThenChange(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(CorpusName(which));
  const auto trees = Trees(which);
  for (auto _ : state) {
    for (const auto& tree : trees) {
      Object copy = quarn::jsonvalue::CloneMap(tree.AsObject());
      copy.Set("session_id", "0d9b8c7a-6e5f-4d3c-2b1a-0f9e8d7c6b5a");
      // Stream events have no "message" member, so for that corpus only session_id is set. The
      // other three also gain a member in the nested object, which reaches one level deeper into
      // the copy.
      if (Value* message = copy.FindMutable("message")) message->Set("stamped", true);
      benchmark::DoNotOptimize(copy);
    }
  }
  // Throughput is stated in bytes of the JSON lines the trees came from, not in bytes of memory
  // copied.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(Corpus(which))));
}

void BM_CloneOnly(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(CorpusName(which));
  const auto trees = Trees(which);
  for (auto _ : state) {
    for (const auto& tree : trees) {
      Object copy = quarn::jsonvalue::CloneMap(tree.AsObject());
      benchmark::DoNotOptimize(copy);
    }
  }
  // Reports trees per second. Set against BM_CopyThenChange on the same corpus, the time
  // difference is the cost of the changes alone.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * trees.size()));
}

// Memory a decoded tree holds per input byte, and heap blocks per line.
void BM_TreeMemory(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(CorpusName(which));
  const auto& lines = Corpus(which);
  double perByte = 0;
  double blocksPerLine = 0;
  for (auto _ : state) {
    std::vector<Value> trees;
    // Reserving before counting starts keeps the vector's own buffer out of the figures, so they
    // cover just what the decoded values hold on the heap.
    trees.reserve(lines.size());
    gCounting.store(true);
    const int64_t before = gLiveBytes.load();
    const int64_t blocksBefore = gBlocks.load();
    for (const auto& line : lines) trees.push_back(DecodeFirst(line).value());
    // Counting must stop before trees goes out of scope, or its frees would be subtracted. The
    // totals therefore keep growing from pass to pass, which is why each pass takes its own
    // starting values. Temporary blocks freed during decoding have already cancelled out.
    gCounting.store(false);
    perByte = static_cast<double>(gLiveBytes.load() - before) / static_cast<double>(Bytes(lines));
    blocksPerLine = static_cast<double>(gBlocks.load() - blocksBefore) / static_cast<double>(lines.size());
    benchmark::DoNotOptimize(trees);
  }
  state.counters["bytes_per_input_byte"] = perByte;
  state.counters["blocks_per_line"] = blocksPerLine;
}

// The structured result of an Edit of one line in a 24 MB, 400,000-line
// file, as the output and transcript writers encode it: the old text and a
// whole-file hunk of both texts' lines, in 256 KiB pieces handed to a sink
// that drops them (argument 1: "<", ">" and "&" escaped, as the transcript
// writes). The dry walk is the check made before a long line's first piece.
Object EditResult() {
  std::string old;
  old.reserve(400000 * 61);
  for (int i = 1; i <= 400000; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "line %06d ", i);
    std::string line = head;
    // The head takes 12 characters and the padding fills the line to 60, so with its newline each
    // line spans 61 bytes and line i starts at (i - 1) * 61.
    line.append(60 - line.size(), 'x');
    old += line;
    old += '\n';
  }
  std::string changed = old;
  changed.replace(9 * 61, 60, "line 000010 changed");
  // The move has to come after changed was copied from old.
  const Value original(std::move(old));
  const Value updated(std::move(changed));
  quarn::jsonvalue::LineList lines;
  lines.Add("-", original);
  lines.Add("+", updated);
  Object hunk{{"old_start", 1}, {"old_lines", 400000}, {"new_start", 1}, {"new_lines", 400000},
              {"lines", lines.Take()}};
  return Object{{"filePath", "/tmp/data.txt"}, {"originalFile", original},
                {"structuredPatch", quarn::jsonvalue::List{Value(hunk)}}};
}

void BM_WriteEditResult(benchmark::State& state) {
  const Value result(EditResult());
  const quarn::jsonvalue::WriteOptions options{.EscapeHTML = state.range(0) != 0};
  size_t bytes = 0;
  for (auto _ : state) {
    // Restarted on each pass, so after the loop it holds the output size of one pass, which is
    // then multiplied by the iterations.
    bytes = 0;
    auto done = quarn::jsonvalue::EncodeChunked(result, options, size_t{256} << 10,
                                                [&](std::string& pending, bool) -> quarn::platform::Result<void> {
                                                  bytes += pending.size();
                                                  benchmark::DoNotOptimize(pending.data());
                                                  // The sink empties the piece after counting it, so
                                                  // the encoded text does not pile up across pieces.
                                                  pending.clear();
                                                  return {};
                                                });
    if (!done) state.SkipWithError("encode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_CheckEditResult(benchmark::State& state) {
  const Value result(EditResult());
  for (auto _ : state) {
    if (!quarn::jsonvalue::CheckEncodable(result)) state.SkipWithError("check failed");
  }
}

BENCHMARK(BM_WriteEditResult)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckEditResult)->Unit(benchmark::kMillisecond);

// The figures are counters taken from the last pass, so a fixed three passes are enough.
BENCHMARK(BM_TreeMemory)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyThenChange)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
// One iteration covers the whole corpus: 1000 trees for argument 0, one each for 1 and 2, and
// 10,000 for 3. Times of different arguments are therefore not per tree.
BENCHMARK(BM_CloneOnly)->DenseRange(0, 3)->Unit(benchmark::kNanosecond);

}  // namespace
