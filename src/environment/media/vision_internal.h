/*
 * Declares the steps that turn a path, URL, data URL or content block into ImageData, with a byte
 * limit held by the resolver. The methods are const and return a Result, so a failure reaches the
 * caller as an error value and the resolver's settings stay as they were.
 */
#pragma once

// Image source resolution, for the runtime and its tests.

#include <memory>
#include <string>
#include <string_view>

#include "environment/media/vision.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/tree.h"

namespace quarn::vision {

// The text of a JSON string; empty for anything else.
inline std::string stringOf(const jsonvalue::Value& v) { return v.IsString() ? std::string(v.AsString()) : ""; }

// The limit in bytes, used when no positive one is configured.
inline constexpr int64_t kDefaultImageLimit = 20'000'000;

struct SourceResolver {
  std::shared_ptr<platform::http::Client> HTTPClient;  // absent: a default client
  int64_t MaxBytes = 0;
  // Zero and negative values both mean "not set": MaxBytes 0 or -1 gives 20,000,000, while
  // 5,000,000 is taken as it is. Read the limit through this method, since the raw field may hold
  // 0.
  int64_t imageLimit() const { return MaxBytes > 0 ? MaxBytes : kDefaultImageLimit; }

  platform::Result<ImageData> resolve(const platform::Context& ctx, std::string_view source,
                                      std::string_view workingDirectory, bool remoteURLs) const;
  platform::Result<ImageData> resolveBlock(const platform::Context& ctx, const jsonvalue::Object& block,
                                           std::string_view workingDirectory, bool remoteURLs) const;
  platform::Result<ImageData> resolveDataURL(std::string_view text) const;
  platform::Result<ImageData> decodeBase64(std::string_view text, std::string_view declared,
                                           std::string_view name) const;
  platform::Result<ImageData> readFile(std::string_view path) const;
  platform::Result<ImageData> download(const platform::Context& ctx, std::string_view url) const;
  platform::Result<ImageData> validateImage(std::string_view bytes, std::string_view declared,
                                            std::string_view name) const;
};

platform::Result<std::string> localPathFromFileURL(std::string_view text);
platform::Result<ImageData> prepareImageForProvider(const platform::Context& ctx, ImageData image);
jsonvalue::Object contentBlock(const ImageData& image);
// The content type of |bytes| by the MIME sniffing table.
std::string sniffContentType(std::string_view bytes);

}  // namespace quarn::vision
