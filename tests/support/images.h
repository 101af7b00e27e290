#pragma once

// Pictures for the image tests, the fuzz seeds and the media benchmarks:
// hostile ones whose few bytes declare far more than they hold, and
// photograph-like ones (smooth shading with fine detail) in each format.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quarn::testing {

// The PNG signature and the start of an IHDR chunk declaring |w| × |h|: 24
// bytes, nothing after.
std::string PNGHeaderClaiming(uint32_t w, uint32_t h);
// A PNG of |w| × |h| RGBA pixels written one row at a time (|row| fills a row
// of w × 4 bytes), so a huge picture of one colour stays a few bytes long.
std::string StreamedPNG(uint32_t w, uint32_t h, bool interlaced,
                        const std::function<void(uint32_t y, uint8_t* rgba)>& row);
// A 1 × 1 JPEG whose frame header is edited to say |w| × |h|.
std::string JPEGClaiming(uint16_t w, uint16_t h, bool progressive);
// A lossless WebP of |w| × |h| whose prefix codes have one symbol each, so
// every pixel costs no bits: 34 bytes for any size.
std::string ZeroBitLosslessWebP(uint32_t w, uint32_t h);
// A RIFF/WEBP file of 26 bytes whose chunk tag is "/P8L".
std::string MislabelledWebP();

// RGBA pixels of a photograph-like picture.
std::vector<uint8_t> PhotoPixels(int w, int h);
std::string PhotoJPEG(int w, int h, int quality, bool progressive);
std::string PhotoPNG(int w, int h);
// An animated GIF of |frames| frames on a 256-colour palette.
std::string PhotoGIF(int w, int h, int frames);
std::string PhotoWebP(int w, int h, bool lossless);

}  // namespace quarn::testing
