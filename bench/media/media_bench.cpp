// The image path's cost.
//
// BM_DefaultProcessorJPEG4000x3000: the default processor on a photograph of
// 4000 × 3000 pixels (within the byte budget, so resized to 2000 × 1500 and
// encoded once); goal: no slower than the whole decode followed by the
// resize, which DCT scaling makes faster.
// BM_QrnReadsPicture/<case>: one turn of the built qrn whose model Reads a
// picture of the project (against a fake Diredizar server on 127.0.0.1):
// a 1 × 1 JPEG whose frame header says 10000 × 10000, a 34-byte lossless
// WebP of 16384 × 3072, a PNG of 9000 × 9000 and, for comparison, a small
// text file. "peak_rss_kb" is qrn's peak resident set (VmHWM) after the
// turn, "children_maxrss_kb" getrusage's largest resident set of the
// processes this bench has waited for so far; goal: both under 100 MiB.

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/resident_memory.h"
#include "environment/media/image/image.h"
#include "platform/context/context.h"
#include "platform/file/descriptor.h"
#include "platform/process/process.h"
#include "support/fake_diredizar.h"
#include "support/images.h"

namespace quarn::media {
namespace {

void BM_DefaultProcessorJPEG4000x3000(benchmark::State& state) {
  static const std::string photo = testing::PhotoJPEG(4000, 3000, 90, false);
  for (auto _ : state) {
    auto out = DefaultProcessor(platform::Context::Background(), ImageProcessRequest{"", 0, "", photo});
    if (!out || !*out) {
      state.SkipWithError("not processed");
      break;
    }
    benchmark::DoNotOptimize((*out)->Bytes.data());
  }
}
BENCHMARK(BM_DefaultProcessorJPEG4000x3000)->Unit(benchmark::kMillisecond);

struct Picture {
  const char* name;
  std::string (*bytes)();
};

const Picture kPictures[] = {
    {"claims.jpg", [] { return testing::JPEGClaiming(10000, 10000, false); }},
    {"lossless.webp", [] { return testing::ZeroBitLosslessWebP(16384, 3072); }},
    {"large.png",
     [] {
       return testing::StreamedPNG(9000, 9000, false, [](uint32_t, uint8_t* rgba) {
         for (int x = 0; x < 9000 * 4; ++x) rgba[x] = x % 4 == 3 ? 255 : 128;
       });
     }},
    {"notes.txt", [] { return std::string("one line\n"); }},
};

// Reads the lines of |fd| up to the next result line; false at its end.
bool untilResult(int fd, std::string* buf) {
  for (;;) {
    for (size_t nl; (nl = buf->find('\n')) != std::string::npos;) {
      const bool result = std::string_view(*buf).substr(0, nl).find(R"("type":"result")") != std::string_view::npos;
      buf->erase(0, nl + 1);
      if (result) return true;
    }
    char chunk[16384];
    const ssize_t n = platform::RetryOnEintr([&] { return ::read(fd, chunk, sizeof chunk); });
    if (n <= 0) return false;
    buf->append(chunk, static_cast<size_t>(n));
  }
}

void BM_QrnReadsPicture(benchmark::State& state) {
  const Picture& picture = kPictures[state.range(0)];
  state.SetLabel(picture.name);
  char tmpl[] = "/tmp/qrn-media-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const std::string home = tmpl;
  std::ofstream(home + "/" + picture.name, std::ios::binary) << picture.bytes();
  testing::FakeDiredizar fake{testing::HttpServerOptions{.keep_requests = false}};
  fake.SetHandler([&](const testing::DiredizarRequest& request) {
    const bool answersTool = request.http.body.find("\"tool_result\"") != std::string::npos;
    testing::SseTurn turn;
    if (answersTool) {
      turn.Start().Text({"seen"}).Stop();
    } else {
      turn.Start()
          .ToolUse("toolu_read", "Read", {std::string(R"({"file_path":")") + picture.name + "\"}"})
          .Stop("tool_use");
    }
    return testing::StreamReply(turn);
  });
  long peak = 0;
  for (auto _ : state) {
    platform::Command cmd;
    cmd.args = {QRN_BINARY};
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + home, "QUARN_MANAGED_SETTINGS_PATH=" + home + "/managed.json",
               "DIREDIZAR_BASE_URL=" + fake.url(), "DIREDIZAR_API_KEY=test-key",
               "DIREDIZAR_MODEL=zadivo-mezzo-4-6"};
    cmd.dir = home;
    cmd.std_in = platform::Stdio::Pipe();
    cmd.std_out = platform::Stdio::Pipe();
    auto process = platform::Spawn(cmd);
    if (!process) std::abort();
    std::string buf;
    const std::string line = R"({"type":"user","message":{"role":"user","content":"look"}})" "\n";
    if (!platform::WriteAll(process->Stdin().get(), line) || !untilResult(process->Stdout().get(), &buf)) {
      state.SkipWithError("qrn gave no result");
    }
    peak = std::max(peak, bench::PeakResidentKb(process->Pid()));
    process->Stdin().reset();
    while (untilResult(process->Stdout().get(), &buf)) {
    }
    (void)process->Wait();
  }
  struct rusage children {};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
  state.counters["children_maxrss_kb"] = static_cast<double>(children.ru_maxrss);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}
BENCHMARK(BM_QrnReadsPicture)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quarn::media
