/*
 * Checks image handling end to end: recognising types and sizes from a few header bytes, and
 * DefaultProcessor, which returns a re-encoded picture, nothing when the input can be sent as it
 * is, or an error. Test pictures are made in memory, by the helpers here or by those in
 * support/images.h, and re-encoded output is read back through ImageDimensions or decodePicture.
 * The later tests use files that are truncated or claim far more pixels than they hold, and
 * compare decoding straight to a reduced size with a whole decode followed by resizeNearest.
 */
#include "environment/media/image/image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include <png.h>

#include "environment/media/image/image_internal.h"
#include "platform/context/context.h"
#include "protocol/jsonvalue/accessors.h"
#include "support/images.h"

namespace quarn::media {
namespace {

// A straight-alpha picture of one colour.
Picture solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  Picture p;
  p.Width = w;
  p.Height = h;
  p.Pixels.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < p.Pixels.size(); i += 4) {
    p.Pixels[i] = r;
    p.Pixels[i + 1] = g;
    p.Pixels[i + 2] = b;
    p.Pixels[i + 3] = a;
  }
  return p;
}

// Pixels that do not compress, so the encodings are large.
Picture noise(int w, int h) {
  Picture p = solid(w, h, 0, 0, 0);
  // A fixed seed gives the same picture in each run. The colour bytes come from bits 16 to 23 of
  // the state, because the lowest bits of such a generator repeat after short periods. Alpha is
  // not touched and stays 255.
  uint32_t state = 12345;
  for (size_t i = 0; i < p.Pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      state = state * 1103515245 + 12345;
      p.Pixels[i + static_cast<size_t>(c)] = static_cast<uint8_t>(state >> 16);
    }
  }
  return p;
}

int64_t dim(const jsonvalue::Object& o, std::string_view key) { return jsonvalue::IntValueLenient(o.Get(key)); }

uint32_t crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch. This is the CRC-32 that PNG chunks carry.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG whose header declares |w| × |h| and whose data is missing.
std::string pngHeaderOnly(uint32_t w, uint32_t h, size_t padTo) {
  // The chunk data is 13 bytes, 4 + 4 + 5, which is the length written below. The last five need
  // an explicit length because the literal contains NULs. The chunk's CRC covers the tag and the
  // data but not the length, so the tag is part of this string.
  std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n" + be32(13) + ihdr + be32(crc32(ihdr));
  if (out.size() < padTo) out.resize(padTo, '\0');
  return out;
}

TEST(ImageTypesTest, ExtensionsSignaturesAndDeclaredTypes) {
  EXPECT_EQ(ImageMimeType("/a/b/SHOT.JPEG"), std::optional<std::string>("image/jpeg"));
  EXPECT_EQ(ImageMimeType("/a/x.webp").value_or(""), "image/webp");
  // Only the last path component's extension counts, so a directory called a.png does not make an
  // image.
  EXPECT_FALSE(ImageMimeType("/a.png/file").has_value());
  EXPECT_FALSE(ImageMimeType("/a/notes.txt").has_value());

  EXPECT_EQ(DetectImageMimeType("\xff\xd8\xff\xe0rest"), "image/jpeg");
  EXPECT_EQ(DetectImageMimeType("GIF89a"), "image/gif");
  EXPECT_EQ(DetectImageMimeType("RIFF\x01\x02\x03\x04WEBPVP8 "), "image/webp");
  EXPECT_EQ(DetectImageMimeType("BM\x00\x00"), "image/png");
  EXPECT_EQ(DetectImageMimeType(""), "image/png");

  // A declared type that is understood wins over the bytes: JPG is trimmed and read without regard
  // to case, although the data is a GIF. image/jpg is not among the accepted names, so the
  // signature decides there.
  EXPECT_EQ(NormalizeImageMimeType("  JPG ", "GIF89a"), "image/jpeg");
  EXPECT_EQ(NormalizeImageMimeType("image/jpg", "GIF89a"), "image/gif");
  EXPECT_EQ(NormalizeImageMimeType("", "\x89PNG"), "image/png");
}

TEST(ImageDimensionsTest, HeadersAndTheWebPFallback) {
  auto png = encodePNG(solid(30, 20, 1, 2, 3));
  ASSERT_TRUE(png);
  auto dims = ImageDimensions(*png);
  ASSERT_TRUE(dims.IsPresent());
  EXPECT_EQ(dim(dims, "originalWidth"), 30);
  EXPECT_EQ(dim(dims, "displayHeight"), 20);
  EXPECT_TRUE(ImageDimensions("not an image").IsNull());

  // A lossless WebP header with the largest width.
  std::string webp("RIFF\0\0\0\0WEBPVP8L", 16);
  // The buffer is filled with zeros up to 30 bytes before single bytes are set. Width minus one is
  // stored in 14 bits from byte 21 on, low bits first: 0xFF and 0x3F give 0x3FFF, which is 16383,
  // so the width is 16384.
  webp.resize(30, '\0');
  webp[20] = 0x2F;
  webp[21] = static_cast<char>(0xFF);
  webp[22] = 0x3F;
  auto size = webpDimensions(webp);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->Width, 16384);
}

struct Processed {
  std::string type;
  int64_t w, h;
  jsonvalue::Object dims;
};

Processed process(const std::string& bytes, std::string_view mime, int64_t maxTokens = 0) {
  auto out = DefaultProcessor(platform::Context::Background(),
                              ImageProcessRequest{"/x", maxTokens, std::string(mime), bytes});
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  // An error and "nothing to change" both give an empty result with sizes 0, so a caller expecting
  // a picture fails on its own checks without a dereference.
  if (!out || !out->has_value()) return {};
  auto header = ImageDimensions((*out)->Bytes);
  return {(*out)->MIMEType, dim(header, "originalWidth"), dim(header, "originalHeight"), (*out)->Dimensions};
}

TEST(DefaultProcessorTest, ResizesWidePicturesKeepingTheAspect) {
  auto jpeg = encodeJPEG(solid(3000, 1000, 10, 200, 30), 90);
  ASSERT_TRUE(jpeg);
  Processed wide = process(*jpeg, "image/jpeg");
  EXPECT_EQ(wide.type, "image/jpeg");
  EXPECT_EQ(wide.w, 2000);
  // 1000 * 2000 / 3000 is 666.67 and is rounded to 667.
  EXPECT_EQ(wide.h, 667);
  EXPECT_EQ(dim(wide.dims, "originalWidth"), 3000);
  EXPECT_EQ(dim(wide.dims, "originalHeight"), 1000);
  EXPECT_EQ(dim(wide.dims, "displayWidth"), 2000);
  EXPECT_EQ(dim(wide.dims, "displayHeight"), 667);

  auto png = encodePNG(solid(1000, 5000, 0, 0, 255));
  ASSERT_TRUE(png);
  Processed tall = process(*png, "image/png");
  EXPECT_EQ(tall.type, "image/png");
  EXPECT_EQ(tall.w, 400);
  EXPECT_EQ(tall.h, 2000);

  // Within 2000 pixels and the budget: left as it is.
  auto small = encodePNG(solid(100, 100, 0, 0, 0));
  ASSERT_TRUE(small);
  // The picture fits into 2000 pixels, so the six-byte budget alone forces a new encoding, even
  // though no encoding can be that small. With 0 tokens, below, the same bytes are left alone.
  auto same = DefaultProcessor(platform::Context::Background(), ImageProcessRequest{"", 1, "", *small});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->has_value()) << "one token of budget is six bytes";
  auto left = DefaultProcessor(platform::Context::Background(), ImageProcessRequest{"", 0, "", *small});
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->has_value());
}

TEST(DefaultProcessorTest, OverBudgetFallsToJPEGWithinTheBudget) {
  auto png = encodePNG(noise(1200, 800));
  ASSERT_TRUE(png);
  // 25000 tokens are 150000 bytes. The PNG has to exceed that, or the processor would leave it as
  // it is and the test would show nothing; 1200 x 800 is within 2000 pixels, so only the budget is
  // at work.
  ASSERT_GT(png->size(), 150000u);
  auto out = DefaultProcessor(platform::Context::Background(), ImageProcessRequest{"", 25000, "", *png});
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->MIMEType, "image/jpeg");
  EXPECT_LE((*out)->Bytes.size(), 150000u);
}

TEST(DefaultProcessorTest, UndecodableBytesFailOnlyWhenTheyMustShrink) {
  const auto ctx = platform::Context::Background();
  // 3,932,160 bytes are within the cap, whether MaxTokens is absent or huge.
  for (int64_t tokens : {int64_t{0}, int64_t{1000000}}) {
    // A million tokens would allow 6,000,000 bytes, so at that value the cap is what decides; with
    // one byte more than the cap the data must be decoded, which fails.
    auto within = DefaultProcessor(ctx, ImageProcessRequest{"", tokens, "", std::string(3932160, 'x')});
    ASSERT_TRUE(within) << tokens;
    EXPECT_FALSE(within->has_value()) << tokens;
    auto beyond = DefaultProcessor(ctx, ImageProcessRequest{"", tokens, "", std::string(3932161, 'x')});
    ASSERT_FALSE(beyond) << tokens;
    EXPECT_TRUE(beyond.error().message().starts_with("image processing failed for image/png: "))
        << beyond.error().message();
  }
  // 200000 bytes are over the 150000 of the budget but under the cap. Failing to decode is then no
  // error and the bytes are left as they are.
  auto passes = DefaultProcessor(ctx, ImageProcessRequest{"", 25000, "", std::string(200000, 'x')});
  ASSERT_TRUE(passes);
  EXPECT_FALSE(passes->has_value());
}

TEST(DefaultProcessorTest, RefusesHugeDeclaredPicturesBeforeDecoding) {
  // 1,600,000,000 pixels are claimed by a file that has nothing but zeros after its header. An
  // error that names the size, and not missing data, shows that the check comes before the
  // decoder.
  auto out = DefaultProcessor(platform::Context::Background(),
                              ImageProcessRequest{"", 0, "", pngHeaderOnly(40000, 40000, 4096)});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "image processing failed for image/png: image is too large to decode (40000x40000 pixels, max "
            "100000000)");
}

TEST(DefaultProcessorTest, TranslucentPixelsAreCompositedOverWhite) {
  // Declared JPEG, so the wide PNG leaves as JPEG.
  auto png = encodePNG(solid(2100, 16, 255, 0, 0, 128));
  ASSERT_TRUE(png);
  auto out = DefaultProcessor(platform::Context::Background(), ImageProcessRequest{"", 0, "image/jpeg", *png});
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->has_value());
  ASSERT_EQ((*out)->MIMEType, "image/jpeg");
  auto decoded = decodePicture((*out)->Bytes);
  ASSERT_TRUE(decoded);
  // Row 8, column 1000 is well inside the 2000 pixel wide result. Half-transparent red over white
  // keeps red at 255 and leaves 255 * 127 / 255 = 127 of the white in green and blue; the
  // tolerance of 3 is for JPEG's loss.
  const uint8_t* px = decoded->Pixels.data() + (8 * decoded->Width + 1000) * 4;
  EXPECT_NEAR(px[0], 255, 3);
  EXPECT_NEAR(px[1], 127, 3);
  EXPECT_NEAR(px[2], 127, 3);

  Picture clear = flattenForJPEG(solid(1, 1, 9, 9, 9, 0));
  EXPECT_EQ(clear.Pixels, (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST(DefaultProcessorTest, ResizeStopsWhenCancelled) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  auto out = resizeNearest(ctx, solid(10, 10, 0, 0, 0), 5, 5);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(platform::Canceled()));
  EXPECT_EQ(resizeNearest(platform::Context::Background(), solid(10, 10, 0, 0, 0), 0, 5).error().message(),
            "image has invalid dimensions");
}


using testing::JPEGClaiming;
using testing::MislabelledWebP;
using testing::PNGHeaderClaiming;
using testing::StreamedPNG;
using testing::ZeroBitLosslessWebP;

// A picture of one opaque grey, |w| × |h|, a few hundred bytes per megapixel.
std::string greyPNG(uint32_t w, uint32_t h, bool interlaced = false) {
  return StreamedPNG(w, h, interlaced, [w](uint32_t, uint8_t* rgba) {
    if (rgba[3] == 255) return;  // the row buffer is kept from row to row
    for (uint32_t x = 0; x < w; ++x) {
      rgba[x * 4] = rgba[x * 4 + 1] = rgba[x * 4 + 2] = 128;
      rgba[x * 4 + 3] = 255;
    }
  });
}

// Unlike process, this hands back the whole result, so tests can tell an error from "left as it
// is". The type is left empty and so is taken from the bytes.
platform::Result<std::optional<ImageProcessResult>> processBytes(const std::string& bytes, int64_t maxTokens = 0) {
  return DefaultProcessor(platform::Context::Background(), ImageProcessRequest{"/x", maxTokens, "", bytes});
}

// Headers that claim more than any decode may hold are refused by their
// size alone, and the size checks never overflow (the sanitizers abort on a
// signed overflow).
TEST(HostilePicturesTest, OversizedHeadersAreRefusedBeforeDecoding) {
  ASSERT_EQ(PNGHeaderClaiming(0xFFFFFFFF, 0xFFFFFFFF),
            std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\xff\xff\xff\xff\xff\xff\xff\xff", 24));
  struct Case {
    std::string name, bytes, error;
  };
  // Two limits are at work. The first three rows exceed 100,000,000 pixels. 16384 x 3072 is only
  // 50,331,648 pixels, but at four bytes each 201,326,592 bytes, which is over 67,108,864. The
  // progressive JPEG has exactly the permitted number of pixels and fails on the bytes as well.
  const std::vector<Case> cases = {
      {"png 4294967295 x 4294967295", PNGHeaderClaiming(0xFFFFFFFF, 0xFFFFFFFF),
       "image processing failed for image/png: image is too large to decode (4294967295x4294967295 pixels, max "
       "100000000)"},
      {"png 4294967295 x 1", PNGHeaderClaiming(0xFFFFFFFF, 1),
       "image processing failed for image/png: image is too large to decode (4294967295x1 pixels, max 100000000)"},
      {"png 65536 x 65536", PNGHeaderClaiming(65536, 65536),
       "image processing failed for image/png: image is too large to decode (65536x65536 pixels, max 100000000)"},
      {"lossless webp 16384 x 3072", ZeroBitLosslessWebP(16384, 3072),
       "image processing failed for image/webp: image is too large to decode (16384x3072 pixels, more than "
       "67108864 bytes decoded)"},
      {"progressive jpeg 10000 x 10000", JPEGClaiming(10000, 10000, true),
       "image processing failed for image/jpeg: image is too large to decode (10000x10000 pixels, more than "
       "67108864 bytes decoded)"},
  };
  for (const Case& c : cases) {
    auto out = processBytes(c.bytes);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(ZeroBitLosslessWebP(16384, 3072).size(), 34u);
  // 2^40 times 2^40 is 2^80, far beyond int64_t, so the limit cannot be checked by simply
  // multiplying. The limit itself is still allowed: 10,000 x 10,000 is exactly 100,000,000.
  EXPECT_FALSE(withinPixelLimit(int64_t{1} << 40, int64_t{1} << 40));
  EXPECT_FALSE(withinPixelLimit(100'000'001, 1));
  EXPECT_TRUE(withinPixelLimit(10'000, 10'000));
}

// A token limit near the largest integer gives the capped budget instead of
// overflowing when it is multiplied.
TEST(HostilePicturesTest, HugeTokenLimitsKeepTheCappedBudget) {
  // The second value is the smallest whose product with 6, the bytes per token, no longer fits
  // into int64_t.
  for (int64_t tokens : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 6 + 1}) {
    auto within = processBytes(std::string(3932160, 'x'), tokens);
    ASSERT_TRUE(within) << tokens;
    EXPECT_FALSE(within->has_value()) << tokens;
    EXPECT_FALSE(processBytes(std::string(3932161, 'x'), tokens)) << tokens;
  }
}

// Only the container's own chunk tags make a WebP: a bare bitstream right
// after the form type ("/P8L" is its first four bytes) is not decoded.
TEST(HostilePicturesTest, AWebPWithAForeignChunkTagIsNoWebP) {
  const std::string bytes = MislabelledWebP();
  ASSERT_EQ(bytes.size(), 26u);
  ASSERT_EQ(bytes.substr(12, 4), "/P8L");
  EXPECT_TRUE(ImageDimensions(bytes).IsNull());
  EXPECT_FALSE(headerSize(bytes).has_value());
  EXPECT_EQ(decodePicture(bytes).error().message(), "image: unknown format");
  auto out = processBytes(bytes);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value()) << "small and of no known size: sent as it is";
  // The same stream in a proper chunk is a picture.
  auto proper = headerSize(ZeroBitLosslessWebP(14417, 3377));
  ASSERT_TRUE(proper.has_value());
  EXPECT_EQ(proper->Width, 14417);
}

// Pictures that claim a large size in a few bytes cost only their target:
// each is decoded straight to the size it is resized to.
TEST(HostilePicturesTest, SmallFilesWithLargeClaimsDecodeToTheTarget) {
  struct Case {
    std::string name, bytes;
    int64_t width, height;
  };
  // 10000 x 10000 lies exactly on the pixel limit, and passes as a baseline JPEG where the
  // progressive one is refused. 4000 x 4000 at four bytes is 64,000,000 bytes, just under the
  // 67,108,864 allowed.
  const std::vector<Case> cases = {
      {"baseline jpeg 10000 x 10000 from 1 x 1", JPEGClaiming(10000, 10000, false), 10000, 10000},
      {"png 9000 x 9000", greyPNG(9000, 9000), 9000, 9000},
      {"interlaced png 4100 x 2100", greyPNG(4100, 2100, true), 4100, 2100},
      {"lossless webp 4000 x 4000", ZeroBitLosslessWebP(4000, 4000), 4000, 4000},
  };
  for (const Case& c : cases) {
    auto out = processBytes(c.bytes);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    ASSERT_TRUE(out->has_value()) << c.name;
    const Size target = fitInto({c.width, c.height}, 2000);
    EXPECT_EQ(dim((*out)->Dimensions, "originalWidth"), c.width) << c.name;
    EXPECT_EQ(dim((*out)->Dimensions, "originalHeight"), c.height) << c.name;
    EXPECT_EQ(dim((*out)->Dimensions, "displayWidth"), target.Width) << c.name;
    EXPECT_EQ(dim((*out)->Dimensions, "displayHeight"), target.Height) << c.name;
    auto header = ImageDimensions((*out)->Bytes);
    EXPECT_EQ(dim(header, "originalWidth"), target.Width) << c.name;
  }
}

// Truncated files: PNG and GIF data that ends early fail with the decoder's
// error when the picture must shrink; a JPEG decoder fills what is missing.
TEST(HostilePicturesTest, TruncatedFiles) {
  const std::string png = greyPNG(3000, 100);
  const std::string gif = testing::PhotoGIF(2400, 300, 1);
  const std::string jpeg = testing::PhotoJPEG(2400, 300, 80, false);
  auto cutPNG = processBytes(png.substr(0, png.size() / 2));
  ASSERT_FALSE(cutPNG);
  EXPECT_TRUE(cutPNG.error().message().starts_with("image processing failed for image/png: png: "))
      << cutPNG.error().message();
  auto cutGIF = processBytes(gif.substr(0, gif.size() / 2));
  ASSERT_FALSE(cutGIF);
  EXPECT_TRUE(cutGIF.error().message().starts_with("image processing failed for image/gif: gif: "))
      << cutGIF.error().message();
  auto cutJPEG = processBytes(jpeg.substr(0, jpeg.size() / 2));
  ASSERT_TRUE(cutJPEG) << cutJPEG.error().message();
  EXPECT_EQ(dim(cutJPEG->value_or(ImageProcessResult{}).Dimensions, "displayWidth"), 2000);
  // Only over budget, never decodable: sent as it is.
  auto cutSmall = processBytes(greyPNG(100, 100).substr(0, 60), 1);
  ASSERT_TRUE(cutSmall);
  EXPECT_FALSE(cutSmall->has_value());
}

double meanDifference(const Picture& a, const Picture& b) {
  double sum = 0;
  // The loop runs over a's bytes, so b must have at least as many. Alpha counts like a colour.
  for (size_t i = 0; i < a.Pixels.size(); ++i) sum += std::abs(int(a.Pixels[i]) - int(b.Pixels[i]));
  return a.Pixels.empty() ? 0 : sum / static_cast<double>(a.Pixels.size());
}

// Photographs decoded at the reduced size match the whole decode followed by
// the nearest-neighbour resize: exactly where rows are sampled as they come
// (PNG, GIF), within the codec's rounding where the codec scales (JPEG's
// DCT scaling, WebP's scaled decoding).
TEST(ScaledDecodeTest, MatchesTheWholeDecodeFollowedByTheResize) {
  struct Case {
    std::string name, bytes;
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"jpeg 4000 x 3000", testing::PhotoJPEG(4000, 3000, 90, false), 4},
      {"progressive jpeg 2400 x 1600", testing::PhotoJPEG(2400, 1600, 90, true), 4},
      {"png 3000 x 2000", testing::PhotoPNG(3000, 2000), 0},
      {"animated gif 2100 x 1000", testing::PhotoGIF(2100, 1000, 2), 0},
      {"lossy webp 2400 x 1600", testing::PhotoWebP(2400, 1600, false), 4},
      {"lossless webp 2100 x 1400", testing::PhotoWebP(2100, 1400, true), 4},
  };
  const auto ctx = platform::Context::Background();
  for (const Case& c : cases) {
    auto whole = decodePicture(c.bytes);
    ASSERT_TRUE(whole) << c.name << ": " << whole.error().message();
    const Size target = fitInto({whole->Width, whole->Height}, 2000);
    auto expected = resizeNearest(ctx, *whole, target.Width, target.Height);
    ASSERT_TRUE(expected) << c.name;
    auto scaled = decodeResized(ctx, c.bytes, target, 2000);
    ASSERT_TRUE(scaled) << c.name << ": " << scaled.error().message();
    EXPECT_EQ(scaled->Source.Width, whole->Width) << c.name;
    ASSERT_EQ(scaled->Image.Width, target.Width) << c.name;
    ASSERT_EQ(scaled->Image.Height, target.Height) << c.name;
    // The size does not change here; the second pass puts the scaled picture through the same
    // alpha handling as the expected one.
    auto again = resizeNearest(ctx, scaled->Image, target.Width, target.Height);  // premultiplied alike
    ASSERT_TRUE(again) << c.name;
    const double diff = meanDifference(*again, *expected);
    if (c.tolerance == 0) {
      EXPECT_EQ(again->Pixels, expected->Pixels) << c.name;
    } else {
      EXPECT_LE(diff, c.tolerance) << c.name;
    }
  }
}

// Interlaced rows arrive pass by pass, each with its own columns; the
// sampled result matches libpng's own whole decode.
TEST(ScaledDecodeTest, InterlacedPNGMatchesLibpng) {
  const auto ctx = platform::Context::Background();
  // In pictures this small some of the seven interlace passes have no columns or rows at all: 1 x
  // 1 has its pixel in the first pass only.
  for (auto [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 9}, {3, 3}, {37, 23}, {300, 170}}) {
    uint32_t state = w * 31 + h;
    const std::string bytes = StreamedPNG(w, h, true, [&](uint32_t, uint8_t* rgba) {
      // All four channels are random, alpha too, so errors in handling translucent pixels show up.
      // The state runs on from row to row because the lambda captures it by reference.
      for (uint32_t i = 0; i < w * 4; ++i) {
        state = state * 1103515245 + 12345;
        rgba[i] = static_cast<uint8_t>(state >> 16);
      }
    });
    // libpng's simplified reader wants a zeroed struct with the version set before the first call.
    // The format must be chosen before PNG_IMAGE_SIZE, which computes the buffer size from it; a
    // stride of 0 means tightly packed rows.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
    image.format = PNG_FORMAT_RGBA;
    Picture reference;
    reference.Width = static_cast<int>(w);
    reference.Height = static_cast<int>(h);
    reference.Pixels.resize(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, reference.Pixels.data(), 0, nullptr));
    // The picture is sampled at its own size, shrunk to fit 16 pixels and enlarged, so rows are
    // also skipped and used more than once.
    for (Size target : {Size{w, h}, fitInto({w, h}, 16), Size{w * 2, h + 5}}) {
      auto expected = resizeNearest(ctx, reference, target.Width, target.Height);
      ASSERT_TRUE(expected);
      auto sampled = decodeResized(ctx, bytes, target, 0);
      ASSERT_TRUE(sampled) << sampled.error().message();
      EXPECT_EQ(sampled->Image.Pixels, expected->Pixels) << w << "x" << h << " to " << target.Width << "x"
                                                         << target.Height;
    }
  }
}

TEST(ScaledDecodeTest, DecodingStopsWhenCancelled) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  // 3000 pixels of width force a decode in each of the three formats; a picture small enough to be
  // left alone might never look at the context.
  for (const std::string& bytes : {greyPNG(3000, 200), testing::PhotoJPEG(3000, 200, 80, false),
                                   testing::PhotoGIF(3000, 200, 1)}) {
    auto out = DefaultProcessor(ctx, ImageProcessRequest{"", 0, "", bytes});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(platform::Canceled())) << out.error().message();
  }
}

}  // namespace
}  // namespace quarn::media
