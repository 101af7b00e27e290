#pragma once

// The codec layer of the default processor, for its tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/tree.h"

namespace quarn::media {

// Decoding refuses pictures whose header declares more pixels than this.
inline constexpr int64_t kMaxDecodePixels = 100'000'000;

// 8-bit RGBA, row-major. |premultiplied| says whether the colour channels
// are already multiplied by alpha.
struct Picture {
  int Width = 0;
  int Height = 0;
  bool Premultiplied = false;
  std::vector<uint8_t> Pixels;
};

struct Size {
  int64_t Width = 0;
  int64_t Height = 0;
};

// Lossy, lossless and extended WebP headers, read by hand.
std::pair<Size, bool> webpDimensions(std::string_view bytes);
// (originalWidth, originalHeight), read leniently; (0, 0) when absent.
Size dimensionSize(const jsonvalue::Object& dimensions);
// The header size by the codec of the bytes' type.
std::pair<Size, bool> headerSize(std::string_view bytes);

// The whole picture (a GIF's first frame), refused above kMaxDecodePixels.
platform::Result<Picture> decodePicture(std::string_view bytes);
// Nearest-neighbour sampling into a premultiplied picture; checks |ctx| once
// per output row.
platform::Result<Picture> resizeNearest(const platform::Context& ctx, const Picture& source, int64_t width,
                                        int64_t height);
platform::Result<std::string> encodePNG(const Picture& picture);
platform::Result<std::string> encodeJPEG(const Picture& picture, int quality);
// Composites over white; the result is opaque.
Picture flattenForJPEG(const Picture& picture);

}  // namespace quarn::media
