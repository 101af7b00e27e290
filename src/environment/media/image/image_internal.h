#pragma once

// The codec layer of the default processor, for its tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/tree.h"

namespace quarn::media {

// Decoding refuses pictures whose header declares more pixels than this.
inline constexpr int64_t kMaxDecodePixels = 100'000'000;
// A picture that a codec can only decode whole (lossless WebP, WebP with an
// alpha channel) is refused when its decoded RGBA would exceed this; so is a
// JPEG whose decoder would need more working memory.
inline constexpr int64_t kMaxDecodeBytes = int64_t{64} << 20;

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
std::optional<Size> webpDimensions(std::string_view bytes);
// (originalWidth, originalHeight), read leniently; (0, 0) when absent.
Size dimensionSize(const jsonvalue::Object& dimensions);
// The header size by the codec of the bytes' type.
std::optional<Size> headerSize(std::string_view bytes);

// Whether |w| × |h| is a size that may be decoded: both sides positive and
// the product within kMaxDecodePixels, compared without overflow.
bool withinPixelLimit(int64_t w, int64_t h);
// Fits |s| into box × box, width first, with rounded integer arithmetic;
// each side at least 1. An empty size stays empty.
Size fitInto(Size s, int64_t box);

struct Decoded {
  Picture Image;  // premultiplied unless the codec scaled it itself
  Size Source;    // the decoded picture's own size
};

// The picture (a GIF's first frame) sampled to |target| by nearest
// neighbour, as resizeNearest of the whole picture would give it, without
// holding the whole picture where the codec allows: PNG and GIF rows go
// straight into the sampler, JPEG decodes at the smallest DCT scale at or
// above the target, WebP decodes scaled. An empty |target| means the
// decoder's own size fitted into |box| (its own size when |box| is 0 or
// less). Checks |ctx| between rows.
platform::Result<Decoded> decodeResized(const platform::Context& ctx, std::string_view bytes, Size target,
                                        int64_t box);
// The whole picture at its own size, refused above kMaxDecodePixels.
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
