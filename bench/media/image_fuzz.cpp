// Fuzz driver of the image path: header sizes, type detection and the
// default processor, which decodes, resizes and encodes. Built with
// -fsanitize=fuzzer it is a libFuzzer target (the files of image_seeds/ are
// its seed corpus); otherwise its main runs the seeds and a fixed number of
// their mutations from a seed: byte edits, truncations, splices and size
// fields overwritten with large values. Any crash, sanitizer report or hang
// is a failure; every input must come back.
//
//   image_fuzz [--seed N] [--iterations N] [--corpus DIR] [--write-seeds DIR]

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "environment/media/image/image.h"
#include "platform/context/context.h"

#ifndef QUARN_LIBFUZZER
#include "common/fuzz_main.h"
#include "support/images.h"
#endif

namespace {

void feed(std::string_view input) {
  const std::string bytes(input);
  (void)quarn::media::DetectImageMimeType(bytes);
  (void)quarn::media::ImageDimensions(bytes);
  const auto ctx = quarn::platform::Context::Background();
  // Without a token limit only wide pictures decode; a small limit puts
  // every picture over budget, so everything decodable is decoded.
  for (int64_t tokens : {int64_t{0}, int64_t{100}}) {
    (void)quarn::media::DefaultProcessor(ctx, quarn::media::ImageProcessRequest{"", tokens, "", bytes});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  feed(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef QUARN_LIBFUZZER
namespace {

// The cases the fuzzer once kept, and small sound pictures of each format.
std::vector<std::pair<std::string, std::string>> seeds() {
  namespace t = quarn::testing;
  std::string png = t::PhotoPNG(300, 20);
  return {
      {"overflow.png", t::PNGHeaderClaiming(0xFFFFFFFF, 0xFFFFFFFF)},
      {"claims-10000x10000.jpg", t::JPEGClaiming(10000, 10000, false)},
      {"claims-progressive.jpg", t::JPEGClaiming(10000, 10000, true)},
      {"lossless-16384x3072.webp", t::ZeroBitLosslessWebP(16384, 3072)},
      {"mislabelled.webp", t::MislabelledWebP()},
      {"truncated.png", png.substr(0, png.size() / 2)},
      {"photo.png", t::PhotoPNG(64, 48)},
      {"photo.jpg", t::PhotoJPEG(64, 48, 80, false)},
      {"photo-progressive.jpg", t::PhotoJPEG(64, 48, 80, true)},
      {"animated.gif", t::PhotoGIF(64, 48, 2)},
      {"lossy.webp", t::PhotoWebP(64, 48, false)},
      {"lossless.webp", t::PhotoWebP(64, 48, true)},
  };
}

}  // namespace

int main(int argc, char** argv) {
  return quarn::bench::RunFuzzDriver({.Name = "image_fuzz", .Iterations = 2000, .Seeds = seeds, .Feed = feed}, argc, argv);
}
#endif
