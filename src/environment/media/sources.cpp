// Turning whatever names an image into image bytes with a type, or into a
// URL a provider fetches itself: data URLs, Base64 payloads, file URLs,
// local paths and web URLs, only real PNG, JPEG, GIF or WebP data, bounded.

#include <fmt/format.h>

#include <array>

#include "environment/media/image/image.h"
#include "environment/media/vision_internal.h"
#include "platform/crypto/crypto.h"
#include "platform/file/file.h"
#include "platform/http/client.h"
#include "platform/path/path.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::vision {

namespace {

// Stands in as the name for pictures that arrive inside the request as a data URL or a Base64
// field, where no path or URL gives one.
constexpr std::string_view kInlineName = "inline-image";

// The first value that is a string and not blank, trimmed.
std::string firstString(std::initializer_list<const jsonvalue::Value*> values) {
  // The order of the arguments is the order of preference. A value that is missing its string,
  // being a number or an object for example, is passed over like a blank one, so "" is the single
  // sign that nothing usable was given.
  for (const auto* v : values) {
    if (v->IsString() && !platform::IsBlank(v->AsString())) return platform::TrimSpace(v->AsString());
  }
  return "";
}


// Nothing is put between the two texts, so a prefix has to bring its own colon and space. The
// cause travels along with the new error instead of being flattened into its message.
platform::Error wrap(std::string_view prefix, const platform::Error& cause) {
  return platform::Error(fmt::format("{}{}", prefix, cause.message()), cause);
}

// Judges by the name alone and returns "" when the extension is unknown. readFile passes the
// result on only as the declared type. A ".svg" or ".bmp" entry therefore does not admit such a
// file, because validateImage still demands one of the accepted signatures in the bytes.
std::string extensionType(std::string_view path) {
  // The canonical image types, and the common others of the extension table.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kOthers = {{
      {".svg", "image/svg+xml"}, {".bmp", "image/bmp"}, {".ico", "image/x-icon"},
      {".avif", "image/avif"}, {".tif", "image/tiff"}, {".tiff", "image/tiff"}}};
  if (auto type = media::ImageMimeType(path)) return *type;
  const std::string ext = platform::ToLower(platform::Ext(path));
  for (const auto& [e, t] : kOthers) {
    if (ext == e) return std::string(t);
  }
  return "";
}

bool isImageSignature(std::string_view b) {
  if (b.size() < 4) return false;
  // A WebP file is a RIFF container: four letters, a four-byte size, then the form name at offset
  // 8. That is why 12 bytes must be present before it is compared, and why "RIFF" alone is not
  // enough, since WAVE and AVI begin the same way.
  return b.starts_with("\x89PNG") || b.starts_with("\xff\xd8\xff") || b.starts_with("GIF") ||
         (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP");
}

// Percent-decoding that keeps "+" as it is.
platform::Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist. In "ab%4" the sign is at 2 and the size is 4, so 2 + 2 >= 4 fails,
    // while "%41" has 0 + 2 < 3 and goes on.
    if (i + 2 >= s.size()) return platform::Fail(fmt::format("invalid URL escape {}", platform::Quote(s.substr(i))));
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return platform::Fail(fmt::format("invalid URL escape {}", platform::Quote(s.substr(i, 3))));
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Together with the loop's own step this moves past both digits. A decoded percent sign is
    // never looked at again, so "%2541" becomes "%41" and not "A".
    i += 2;
  }
  return out;
}

}  // namespace

// The first match wins: markup, then fixed prefixes, then RIFF forms, and last a scan for control
// bytes that separates binary from text. In validateImage the answer serves only to tell the user
// what a refused source seems to be. It does not decide whether an image is accepted.
std::string sniffContentType(std::string_view data) {
  const std::string_view b = data.substr(0, std::min<size_t>(data.size(), 512));
  size_t ws = 0;
  while (ws < b.size() && (b[ws] == '\t' || b[ws] == '\n' || b[ws] == '\x0c' || b[ws] == '\r' || b[ws] == ' ')) ++ws;
  // Leading white space is skipped for the markup tests only. The binary signatures below are
  // compared from the very first byte.
  const std::string_view rest = b.substr(ws);
  static constexpr std::array<std::string_view, 17> kHTML = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",            "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",  "<!--"};
  for (std::string_view tag : kHTML) {
    // One byte after the tag is needed to see where the name ends. For "<abbr>" the entry "<A"
    // fits, but the next byte is "b", so it is not taken as an anchor tag.
    if (rest.size() <= tag.size()) continue;
    if (!platform::EqualFold(rest.substr(0, tag.size()), tag)) continue;
    const char next = rest[tag.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Exact {
    std::string_view prefix, type;
  };
  static constexpr std::array<Exact, 14> kExact = {{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xfe\xff", "text/plain; charset=utf-16be"},
      {"\xff\xfe", "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbf", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"BM", "image/bmp"},
      {"OggS\x00", "application/ogg"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1a\x07", "application/x-rar-compressed"},
  }};
  for (const auto& e : kExact) {
    if (b.starts_with(e.prefix)) return std::string(e.type);
  }
  // The length is given because a view built from the bare literal would stop at the leading zero
  // byte. It would then be empty, and every input starts with an empty prefix.
  if (b.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (b.starts_with(std::string_view("\x00\x61\x73\x6d", 4))) return "application/wasm";
  if (b.size() >= 12 && b.starts_with("RIFF")) {
    if (b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.substr(8, 4) == "WAVE") return "audio/wave";
    if (b.substr(8, 4) == "AVI ") return "video/avi";
  }
  if (b.starts_with("ID3")) return "audio/mpeg";
  // Tab, line feed, form feed, carriage return and escape (0x1B) are let through as text. The loop
  // variable is unsigned so that bytes from 0x80 up, as in UTF-8, do not turn negative and pass
  // for control bytes.
  for (unsigned char c : b) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Data URLs, Base64 fields, files and downloads all end here, so this is the one place where size
// and signature are enforced. An image that resolve hands on as a bare URL has no bytes and does
// not come through.
platform::Result<ImageData> SourceResolver::validateImage(std::string_view bytes, std::string_view declared,
                                                          std::string_view name) const {
  if (bytes.empty()) return platform::Fail("vision: image is empty");
  // Exactly the limit is still accepted. The file and download readers ask for up to one byte
  // more, so that an oversized source can be told apart from one that just fits.
  if (static_cast<int64_t>(bytes.size()) > imageLimit()) {
    return platform::Fail(fmt::format("vision: image exceeds {} byte limit", imageLimit()));
  }
  if (!isImageSignature(bytes)) {
    return platform::Fail(fmt::format("vision: source is not an image ({})", sniffContentType(bytes)));
  }
  return ImageData{std::string(bytes), media::NormalizeImageMimeType(declared, bytes), std::string(name), ""};
}

platform::Result<ImageData> SourceResolver::decodeBase64(std::string_view text, std::string_view declared,
                                                         std::string_view name) const {
  std::string compact;
  // Wrapped Base64 has line breaks inside, which are dropped before decoding. Spaces within the
  // text are kept for the decoder to judge. The size limit later applies to the decoded bytes and
  // not to this longer text.
  for (char c : platform::TrimSpaceView(text)) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  auto bytes = platform::Base64Decode(compact);
  if (!bytes) return std::unexpected(wrap("vision: decode base64 image: ", bytes.error()));
  return validateImage(*bytes, declared, name);
}

platform::Result<ImageData> SourceResolver::resolveDataURL(std::string_view text) const {
  // The first comma ends the header, and later ones belong to the payload. For
  // "data:image/png;base64,AAAA" the comma is at 21, the header is the 16 characters
  // "image/png;base64", and the payload is "AAAA".
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos || !text.substr(0, comma).starts_with("data:")) {
    return platform::Fail("vision: invalid data URL");
  }
  const std::string_view header = text.substr(5, comma - 5);
  const std::string_view payload = text.substr(comma + 1);
  // Without a semicolon find returns npos, and substr then takes the whole header as the type.
  const std::string_view declared = header.substr(0, header.find(';'));
  if (platform::ToLower(header).find(";base64") != std::string::npos) return decodeBase64(payload, declared, kInlineName);
  auto decoded = percentDecode(payload);
  if (!decoded) return std::unexpected(wrap("vision: decode data URL: ", decoded.error()));
  return validateImage(*decoded, declared, kInlineName);
}

platform::Result<std::string> localPathFromFileURL(std::string_view text) {
  std::string path;
  std::string host;
  if (auto url = platform::ParseURL(text); url && platform::ToLower(url->scheme) == "file") {
    // The path comes back decoded once; the raw form is what gets decoded here.
    path = url->EscapedPath();
    if (path.empty()) path = url->opaque;
    host = url->host;
  } else {
    // Reached when the text does not parse as a file URL. The first five characters, "file:", are
    // cut off and the rest is taken as the path, with no host.
    path = std::string(text.size() > 5 ? text.substr(5) : std::string_view());
  }
  // Decoding happens exactly once. "100%25.png" means the file "100%.png", and a second pass would
  // fail on "%.p".
  auto decoded = percentDecode(path);
  if (!decoded) return std::unexpected(wrap("vision: decode file URL: ", decoded.error()));
  path = std::move(*decoded);
  // A host other than localhost becomes the start of a network path: host "server" with
  // "/share/a.png" gives "//server/share/a.png". The path's own slash is removed first so that it
  // is not doubled.
  if (!host.empty() && platform::ToLower(host) != "localhost") {
    path = "//" + host + "/" + (path.starts_with('/') ? path.substr(1) : path);
  }
  if (platform::IsBlank(path)) return platform::Fail("vision: file URL path is empty");
  return path;
}

// The reader's cap is one byte above the limit. A file that is too large is stopped either by the
// reader or by validateImage, and both paths give the same message.
platform::Result<ImageData> SourceResolver::readFile(std::string_view given) const {
  const std::string path = platform::Clean(platform::TrimSpaceView(given));
  // A pipe or device named by the model answers at once instead of blocking.
  auto bytes = platform::ReadRegularFile(path, static_cast<size_t>(imageLimit()) + 1);
  if (!bytes) {
    if (platform::RefusalOf(bytes.error()) == platform::FileRefusal::kTooLarge) {
      return platform::Fail(fmt::format("vision: image exceeds {} byte limit", imageLimit()));
    }
    // The message for a pipe, device or directory is replaced by a plain one, while the reader's
    // own error is kept as its cause.
    platform::Error cause = platform::RefusalOf(bytes.error()) == platform::FileRefusal::kNotRegular
                                ? platform::Error("not a regular file", bytes.error())
                                : bytes.error();
    return std::unexpected(platform::Error(
        fmt::format("vision: read image {}: {}", platform::Quote(path), cause.message()), cause));
  }
  return validateImage(*bytes, extensionType(path), platform::Base(path));
}

platform::Result<ImageData> SourceResolver::download(const platform::Context& ctx, std::string_view url) const {
  // Built once, on the first download, and then shared by all resolvers that bring no client of
  // their own.
  static const auto fallback = std::make_shared<platform::http::Client>(platform::http::ClientOptions{.MaxRedirects = 10});
  const auto& client = HTTPClient ? HTTPClient : fallback;
  platform::http::Request request;
  request.URL = std::string(url);
  auto response = client->Do(ctx, request);
  if (!response) return std::unexpected(wrap("vision: download image: ", response.error()));
  // Closes the body on each return below, including the early ones. The response is declared
  // earlier and so destroyed later, which keeps the raw pointer valid when this runs.
  platform::ScopeExit closer([body = response->Body.get()] { platform::IgnoreResult(body->Close()); });
  // Without this test an error page would go on to the signature check and be reported as "not an
  // image", hiding the status.
  if (response->StatusCode < 200 || response->StatusCode > 299) {
    return platform::Fail(fmt::format("vision: download image returned status {}", response->StatusCode));
  }
  // One byte over the limit is enough to prove that the body is too large. With a limit of 10 and
  // a body of 50, reading stops at 11 bytes and validateImage refuses them.
  const size_t max = static_cast<size_t>(imageLimit()) + 1;
  std::string body;
  std::string chunk(1 << 16, '\0');
  while (body.size() < max) {
    auto n = response->Body->Read(chunk.data(), std::min(chunk.size(), max - body.size()));
    if (!n) {
      // The normal end of the body arrives as an error value too, so it has to be told apart from
      // a real read failure.
      if (n.error().Is(platform::EndOfInput())) break;
      return std::unexpected(wrap("vision: read image response: ", n.error()));
    }
    body.append(chunk.data(), *n);
  }
  std::string name;
  // The name comes from the URL that was asked for, even after redirects, and stays empty when
  // that does not parse.
  if (auto parsed = platform::ParseURL(url)) name = platform::Base(parsed->path);
  return validateImage(body, response->Header.Get("Content-Type"), name);
}

// The data and file forms are tested before web URLs, and whatever is left is taken as a path,
// relative ones under the working directory. Except for a web URL with remoteURLs set, success
// means that validated bytes are in hand.
platform::Result<ImageData> SourceResolver::resolve(const platform::Context& ctx, std::string_view given,
                                                    std::string_view workingDirectory, bool remoteURLs) const {
  const std::string_view source = platform::TrimSpaceView(given);
  if (source.empty()) return platform::Fail("vision: image source is required");
  if (source.starts_with("data:")) return resolveDataURL(source);
  if (source.size() >= 5 && platform::EqualFold(source.substr(0, 5), "file:")) {
    auto path = localPathFromFileURL(source);
    if (!path) return std::unexpected(path.error());
    return readFile(*path);
  }
  if (auto url = platform::ParseURL(source); url && (url->scheme == "http" || url->scheme == "https")) {
    // Nothing is fetched or checked here. Data stays empty, and a filled URL field is how
    // prepareImageForProvider and contentBlock recognise this case.
    if (remoteURLs) return ImageData{"", "", platform::Base(url->path), std::string(source)};
    return download(ctx, source);
  }
  std::string path(source);
  if (!path.starts_with('/')) path = platform::Join(workingDirectory, path);
  return readFile(path);
}

// A url on the block itself comes first, then the source object, then the block's own data field.
// A source whose type is neither "url" nor "base64" is ignored, and the block's own data is tried.
platform::Result<ImageData> SourceResolver::resolveBlock(const platform::Context& ctx, const jsonvalue::Object& block,
                                                         std::string_view workingDirectory, bool remoteURLs) const {
  if (std::string url = firstString({&block.Get("url")}); !url.empty()) {
    return resolve(ctx, url, workingDirectory, remoteURLs);
  }
  const jsonvalue::Object source = block.Get("source").AsObject();
  if (source.IsPresent()) {
    const std::string type = platform::ToLower(platform::TrimSpace(stringOf(source.Get("type"))));
    if (type == "url") return resolve(ctx, stringOf(source.Get("url")), workingDirectory, remoteURLs);
    if (type == "base64") {
      return decodeBase64(stringOf(source.Get("data")),
                          firstString({&source.Get("media_type"), &source.Get("mime_type")}), kInlineName);
    }
  }
  return decodeBase64(stringOf(block.Get("data")), firstString({&block.Get("mime_type"), &block.Get("mimeType")}),
                      kInlineName);
}

platform::Result<ImageData> prepareImageForProvider(const platform::Context& ctx, ImageData image) {
  // An image that is only a URL has no bytes to process and passes unchanged.
  if (!image.URL.empty() || image.Data.empty()) return image;
  auto processed = media::DefaultProcessor(ctx, media::ImageProcessRequest{image.Name, 0, image.MIMEType, image.Data});
  if (!processed) return std::unexpected(wrap("vision: prepare image for provider: ", processed.error()));
  // An empty result means that the image can go out as it is. Otherwise bytes and type are
  // replaced together, because the new bytes may be in another format.
  if (*processed) {
    image.Data = std::move((*processed)->Bytes);
    image.MIMEType = std::move((*processed)->MIMEType);
  }
  return image;
}

jsonvalue::Object contentBlock(const ImageData& image) {
  // A block carries either a URL or Base64 data, not both, and the URL wins.
  if (!platform::IsBlank(image.URL)) return jsonvalue::Object{{"type", "image"}, {"url", platform::TrimSpace(image.URL)}};
  return jsonvalue::Object{{"type", "image"}, {"data", platform::Base64Encode(image.Data)}, {"mime_type", image.MIMEType}};
}

}  // namespace quarn::vision
