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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "environment/media/image/image.h"
#include "platform/context/context.h"

#ifndef QUARN_LIBFUZZER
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

std::vector<std::string> readCorpus(const std::string& dir) {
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

std::string mutate(std::string s, std::mt19937& rng, const std::vector<std::string>& corpus) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 5) {
      case 0: s.insert(s.begin() + static_cast<ptrdiff_t>(at), static_cast<char>(rng())); break;
      case 1:
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 2: s.resize(at); break;
      case 3:
        // A size field grown: headers keep their sizes in the first bytes.
        for (size_t i = at % 32; i < std::min(s.size(), at % 32 + 4); ++i) s[i] = static_cast<char>(0xFF - rng() % 4);
        break;
      default: {
        const std::string& other = corpus[rng() % corpus.size()];
        s.insert(std::min(at, s.size()), other.substr(rng() % (other.size() + 1)));
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seed = 1;
  long iterations = 2000;
  std::string corpusDir, writeDir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--seed") {
      seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (flag == "--iterations") {
      iterations = std::strtol(argv[i + 1], nullptr, 10);
    } else if (flag == "--corpus") {
      corpusDir = argv[i + 1];
    } else if (flag == "--write-seeds") {
      writeDir = argv[i + 1];
    } else {
      std::fprintf(stderr, "image_fuzz: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (!writeDir.empty()) {
    std::filesystem::create_directories(writeDir);
    for (const auto& [name, bytes] : seeds()) {
      std::ofstream(std::filesystem::path(writeDir) / name, std::ios::binary) << bytes;
    }
    return 0;
  }
  std::vector<std::string> corpus;
  if (corpusDir.empty()) {
    for (auto& [name, bytes] : seeds()) corpus.push_back(std::move(bytes));
  } else {
    corpus = readCorpus(corpusDir);
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "image_fuzz: no seeds\n");
    return 2;
  }
  for (const std::string& entry : corpus) feed(entry);
  std::mt19937 rng(seed);
  for (long i = 0; i < iterations; ++i) feed(mutate(corpus[rng() % corpus.size()], rng, corpus));
  std::printf("image_fuzz: %zu seeds and %ld mutations from seed %u: clean\n", corpus.size(), iterations, seed);
  return 0;
}
#endif
