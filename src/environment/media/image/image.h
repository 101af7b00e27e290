#pragma once

// Which image type some bytes are, how large the picture is, and how to make
// it small enough for a model request. A host may supply its own processor;
// the built-in one answers whenever it declines.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/tree.h"

namespace quarn::media {

inline constexpr std::string_view kMimePNG = "image/png";
inline constexpr std::string_view kMimeJPEG = "image/jpeg";
inline constexpr std::string_view kMimeGIF = "image/gif";
inline constexpr std::string_view kMimeWebP = "image/webp";

struct ImageProcessRequest {
  std::string FilePath;  // passed on to a host processor only
  int64_t MaxTokens = 0;  // sets the byte budget; 0 or less: none
  std::string MIMEType;   // declared, may be empty
  std::string OriginalBytes;
};

struct ImageProcessResult {
  std::string Bytes;
  // "originalWidth", "originalHeight", "displayWidth", "displayHeight".
  jsonvalue::Object Dimensions;
  std::string MIMEType;
};

// None with no error: use the input bytes unchanged.
using ImageProcessor = std::function<platform::Result<std::optional<ImageProcessResult>>(
    const platform::Context&, const ImageProcessRequest&)>;

// The type of a path's extension (".gif", ".jpg", ".jpeg", ".png", ".webp",
// any case); nullopt for any other or none.
std::optional<std::string> ImageMimeType(std::string_view path);

// The type from the first bytes; "image/png" when nothing else matches.
std::string DetectImageMimeType(std::string_view bytes);

// The declared type when it names one of the four (short names too), else
// the detected one.
std::string NormalizeImageMimeType(std::string_view declared, std::string_view bytes);

// The picture's size from its header, display equal to original; a null
// object when the header gives none.
jsonvalue::Object ImageDimensions(std::string_view bytes);

// Downscales a picture wider than 2000 pixels or over its byte budget along
// a fixed ladder of encodings; pictures within both pass unprocessed.
platform::Result<std::optional<ImageProcessResult>> DefaultProcessor(const platform::Context& ctx,
                                                                     const ImageProcessRequest& request);

// |host| first; DefaultProcessor when it declines or is absent. A host error
// is returned as it is.
ImageProcessor ProcessorWithDefault(ImageProcessor host);

}  // namespace quarn::media
