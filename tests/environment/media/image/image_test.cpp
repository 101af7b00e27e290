#include "environment/media/image/image.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "environment/media/image/image_internal.h"
#include "platform/context/context.h"
#include "protocol/jsonvalue/accessors.h"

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
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG whose header declares |w| × |h| and whose data is missing.
std::string pngHeaderOnly(uint32_t w, uint32_t h, size_t padTo) {
  std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n" + be32(13) + ihdr + be32(crc32(ihdr));
  if (out.size() < padTo) out.resize(padTo, '\0');
  return out;
}

TEST(ImageTypesTest, ExtensionsSignaturesAndDeclaredTypes) {
  EXPECT_EQ(ImageMimeType("/a/b/SHOT.JPEG"), (std::pair<std::string, bool>{"image/jpeg", true}));
  EXPECT_EQ(ImageMimeType("/a/x.webp").first, "image/webp");
  EXPECT_FALSE(ImageMimeType("/a.png/file").second);
  EXPECT_FALSE(ImageMimeType("/a/notes.txt").second);

  EXPECT_EQ(DetectImageMimeType("\xff\xd8\xff\xe0rest"), "image/jpeg");
  EXPECT_EQ(DetectImageMimeType("GIF89a"), "image/gif");
  EXPECT_EQ(DetectImageMimeType("RIFF\x01\x02\x03\x04WEBPVP8 "), "image/webp");
  EXPECT_EQ(DetectImageMimeType("BM\x00\x00"), "image/png");
  EXPECT_EQ(DetectImageMimeType(""), "image/png");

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
  webp.resize(30, '\0');
  webp[20] = 0x2F;
  webp[21] = static_cast<char>(0xFF);
  webp[22] = 0x3F;
  auto [size, found] = webpDimensions(webp);
  ASSERT_TRUE(found);
  EXPECT_EQ(size.Width, 16384);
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
  if (!out || !out->second) return {};
  auto header = ImageDimensions(out->first.Bytes);
  return {out->first.MIMEType, dim(header, "originalWidth"), dim(header, "originalHeight"), out->first.Dimensions};
}

TEST(DefaultProcessorTest, ResizesWidePicturesKeepingTheAspect) {
  auto jpeg = encodeJPEG(solid(3000, 1000, 10, 200, 30), 90);
  ASSERT_TRUE(jpeg);
  Processed wide = process(*jpeg, "image/jpeg");
  EXPECT_EQ(wide.type, "image/jpeg");
  EXPECT_EQ(wide.w, 2000);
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
  auto same = DefaultProcessor(platform::Context::Background(), ImageProcessRequest{"", 1, "", *small});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->second) << "one token of budget is six bytes";
  auto left = DefaultProcessor(platform::Context::Background(), ImageProcessRequest{"", 0, "", *small});
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->second);
}

TEST(DefaultProcessorTest, OverBudgetFallsToJPEGWithinTheBudget) {
  auto png = encodePNG(noise(1200, 800));
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 150000u);
  auto out = DefaultProcessor(platform::Context::Background(), ImageProcessRequest{"", 25000, "", *png});
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->second);
  EXPECT_EQ(out->first.MIMEType, "image/jpeg");
  EXPECT_LE(out->first.Bytes.size(), 150000u);
}

TEST(DefaultProcessorTest, UndecodableBytesFailOnlyWhenTheyMustShrink) {
  const auto ctx = platform::Context::Background();
  // 3,932,160 bytes are within the cap, whether MaxTokens is absent or huge.
  for (int64_t tokens : {int64_t{0}, int64_t{1000000}}) {
    auto within = DefaultProcessor(ctx, ImageProcessRequest{"", tokens, "", std::string(3932160, 'x')});
    ASSERT_TRUE(within) << tokens;
    EXPECT_FALSE(within->second) << tokens;
    auto beyond = DefaultProcessor(ctx, ImageProcessRequest{"", tokens, "", std::string(3932161, 'x')});
    ASSERT_FALSE(beyond) << tokens;
    EXPECT_TRUE(beyond.error().message().starts_with("image processing failed for image/png: "))
        << beyond.error().message();
  }
  auto passes = DefaultProcessor(ctx, ImageProcessRequest{"", 25000, "", std::string(200000, 'x')});
  ASSERT_TRUE(passes);
  EXPECT_FALSE(passes->second);
}

TEST(DefaultProcessorTest, RefusesHugeDeclaredPicturesBeforeDecoding) {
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
  ASSERT_TRUE(out->second);
  ASSERT_EQ(out->first.MIMEType, "image/jpeg");
  auto decoded = decodePicture(out->first.Bytes);
  ASSERT_TRUE(decoded);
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

}  // namespace
}  // namespace quarn::media
