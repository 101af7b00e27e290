/*
 * Makes a picture small enough for a request, or reports that it can go unchanged.
 * DefaultProcessor settles the type and header size, compares the input with its limits and
 * returns an empty result when none is broken. Otherwise it decodes once, straight to the target
 * size, and walks a fixed order of encodings, taking the first that fits the byte budget.
 * ProcessorWithDefault puts a host's processor in front of that path.
 */
#include "environment/media/image/image.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "environment/media/image/image_internal.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::media {

namespace {

constexpr int64_t kMaxSide = 2000;
// Raw image bytes granted per token: a MaxTokens of 1000 gives a budget of 6000 bytes.
constexpr int64_t kBytesPerToken = 6;
// Also raw bytes. 4 * (3932160 / 3) is 5242880, so a result within this budget also stays within
// kMaxBase64Length, and the encoding steps need to check the budget alone.
constexpr int64_t kMaxBudget = 3'932'160;
constexpr int64_t kMaxBase64Length = 5'242'880;
// Highest quality first, so the first one that fits loses the least.
constexpr std::array<int, 4> kQualityLadder = {80, 60, 40, 20};
constexpr int64_t kFallbackWidth = 1000;
constexpr int64_t kLastFallbackBox = 400;
constexpr int kFallbackQuality = 20;

jsonvalue::Object dimensionsObject(Size original, int64_t w, int64_t h) {
  jsonvalue::Object o = jsonvalue::Object::New(4);
  o.Set("originalWidth", original.Width);
  o.Set("originalHeight", original.Height);
  o.Set("displayWidth", w);
  o.Set("displayHeight", h);
  return o;
}

using Processed = std::optional<ImageProcessResult>;

Processed accepted(std::string bytes, jsonvalue::Object dims, std::string_view mime) {
  return ImageProcessResult{std::move(bytes), std::move(dims), std::string(mime)};
}

}  // namespace

std::optional<std::string> ImageMimeType(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "/a.b/photo" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
  const std::string ext = platform::ToLower(path.substr(dot));
  if (ext == ".gif") return std::string(kMimeGIF);
  if (ext == ".jpg" || ext == ".jpeg") return std::string(kMimeJPEG);
  if (ext == ".png") return std::string(kMimePNG);
  if (ext == ".webp") return std::string(kMimeWebP);
  return std::nullopt;
}

std::string DetectImageMimeType(std::string_view b) {
  if (b.starts_with("\xff\xd8\xff")) return std::string(kMimeJPEG);
  if (b.starts_with("GIF")) return std::string(kMimeGIF);
  // The size test has to come first, because substr(8, 4) throws on fewer than 8 bytes.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return std::string(kMimeWebP);
  return std::string(kMimePNG);
}

// A recognised declaration wins even if the bytes disagree. " PNG " becomes "image/png", while
// "image/jpg" matches no line here and is settled by the bytes.
std::string NormalizeImageMimeType(std::string_view declared, std::string_view bytes) {
  const std::string t = platform::ToLower(platform::TrimSpaceView(declared));
  if (t == "gif" || t == kMimeGIF) return std::string(kMimeGIF);
  if (t == "jpg" || t == "jpeg" || t == kMimeJPEG) return std::string(kMimeJPEG);
  if (t == "png" || t == kMimePNG) return std::string(kMimePNG);
  if (t == "webp" || t == kMimeWebP) return std::string(kMimeWebP);
  return DetectImageMimeType(bytes);
}

jsonvalue::Object ImageDimensions(std::string_view bytes) {
  std::optional<Size> size = headerSize(bytes);
  if (!size || size->Width <= 0 || size->Height <= 0) {
    size = webpDimensions(bytes);
    if (!size) return {};
  }
  return dimensionsObject(*size, size->Width, size->Height);
}

Size dimensionSize(const jsonvalue::Object& dimensions) {
  // The resulting 0 × 0 means size unknown: DefaultProcessor then cannot call the picture too wide
  // and takes the size from the decoder if it has to decode.
  if (dimensions.IsNull() || dimensions.empty()) return {};
  return {jsonvalue::IntValueLenient(dimensions.Get("originalWidth")),
          jsonvalue::IntValueLenient(dimensions.Get("originalHeight"))};
}

platform::Result<std::optional<ImageProcessResult>> DefaultProcessor(const platform::Context& ctx,
                                                                     const ImageProcessRequest& request) {
  const std::string& input = request.OriginalBytes;
  if (input.empty()) return Processed{};
  const std::string t = NormalizeImageMimeType(request.MIMEType, input);
  Size original = dimensionSize(ImageDimensions(input));
  // Compared before multiplying: a huge token limit must not overflow.
  const int64_t budget = request.MaxTokens > 0 && request.MaxTokens < kMaxBudget / kBytesPerToken
                             ? kBytesPerToken * request.MaxTokens
                             : kMaxBudget;
  const int64_t n = static_cast<int64_t>(input.size());
  // Base64 turns every started group of 3 bytes into 4 characters: 10 bytes give 4 * (12 / 3) =
  // 16.
  const int64_t base64Length = 4 * ((n + 2) / 3);
  const bool tooWide = original.Width > kMaxSide || original.Height > kMaxSide;
  const bool overBudget = n > budget;
  const bool tooLong = base64Length > kMaxBase64Length;
  if (!tooWide && !overBudget && !tooLong) return Processed{};

  // Decoded straight to the size it is resized to: a header that claims a
  // huge picture costs what the target costs, not what it claims.
  auto decoded = decodeResized(ctx, input, fitInto(original, kMaxSide), kMaxSide);
  if (!decoded) {
    // Asked first, so a cancelled call reports the cancellation and not a decoding failure or a
    // pass.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    // An undecodable picture is an error only if it breaks the side or base64 limit. One that is
    // merely over the budget goes on unchanged.
    if (tooWide || tooLong) {
      return std::unexpected(
          platform::Error(fmt::format("image processing failed for {}: {}", t, decoded.error().message()),
                          decoded.error()));
    }
    return Processed{};
  }
  // Without a header size, decodeResized fitted the decoder's own size into the same box, so the
  // target computed next matches the decoded picture.
  if (original.Width <= 0 || original.Height <= 0) original = decoded->Source;
  const Size target = fitInto(original, kMaxSide);
  // Also guards the division by target.Width further down.
  if (target.Width <= 0 || target.Height <= 0) return platform::Fail("image has invalid dimensions");
  // The fallbacks below sample this picture again rather than the source.
  const Picture& resized = decoded->Image;
  const jsonvalue::Object dims = dimensionsObject(original, target.Width, target.Height);
  // A failed encoding counts as one that does not fit, so the next step is tried. Only the error
  // of the very last encoding reaches the caller.
  auto within = [&](const platform::Result<std::string>& encoded) {
    return encoded && static_cast<int64_t>(encoded->size()) <= budget;
  };

  // Here the type is kept where possible: JPEG stays JPEG, the others become PNG. If the result is
  // over the budget, the steps below still run.
  if (!overBudget && !tooLong) {  // only too wide
    const bool jpeg = t == kMimeJPEG;
    auto encoded = jpeg ? encodeJPEG(resized, kQualityLadder[0]) : encodePNG(resized);
    if (within(encoded)) return accepted(std::move(*encoded), dims, jpeg ? kMimeJPEG : kMimePNG);
  }
  if (t == kMimePNG || t == kMimeGIF) {
    auto encoded = encodePNG(resized);
    if (within(encoded)) return accepted(std::move(*encoded), dims, kMimePNG);
  }
  for (int quality : kQualityLadder) {
    auto encoded = encodeJPEG(resized, quality);
    if (within(encoded)) return accepted(std::move(*encoded), dims, kMimeJPEG);
  }

  const int64_t w1 = std::min(target.Width, kFallbackWidth);
  // Keeps the proportions, rounded to nearest: 2000 × 1333 gives (1333 * 1000 + 1000) / 2000 = 667
  // for a width of 1000.
  const int64_t h1 = std::max<int64_t>((target.Height * w1 + target.Width / 2) / target.Width, 1);
  auto smaller = resizeNearest(ctx, resized, w1, h1);
  if (!smaller) return std::unexpected(smaller.error());
  if (auto encoded = encodeJPEG(*smaller, kFallbackQuality); within(encoded)) {
    return accepted(std::move(*encoded), dimensionsObject(original, w1, h1), kMimeJPEG);
  }

  // Computed from the original size, so the rounding of the earlier steps does not add up: 4000 ×
  // 3000 gives 400 × 300.
  const Size box = fitInto(original, kLastFallbackBox);
  auto smallest = resizeNearest(ctx, resized, box.Width, box.Height);
  if (!smallest) return std::unexpected(smallest.error());
  auto encoded = encodeJPEG(*smallest, kFallbackQuality);
  if (!encoded) return std::unexpected(encoded.error());
  return accepted(std::move(*encoded), dimensionsObject(original, box.Width, box.Height), kMimeJPEG);
}

ImageProcessor ProcessorWithDefault(ImageProcessor host) {
  // Calling an empty std::function would throw, so it is never wrapped.
  if (!host) return DefaultProcessor;
  return [host = std::move(host)](const platform::Context& ctx,
                                  const ImageProcessRequest& request) -> platform::Result<Processed> {
    auto answer = host(ctx, request);
    // A host's error or picture is final. Only an empty answer moves on to DefaultProcessor, so a
    // host cannot use it to keep the input unprocessed.
    if (!answer || *answer) return answer;
    return DefaultProcessor(ctx, request);
  };
}

}  // namespace quarn::media
