// The four codecs behind the default processor: header sizes, decoding,
// nearest-neighbour resizing and the PNG and JPEG encoders.

#include <csetjmp>
#include <cstdio>
#include <cstring>

// clang-format off
#include <png.h>
#include <jpeglib.h>
#include <gif_lib.h>
#include <webp/decode.h>
// clang-format on

#include <fmt/format.h>

#include "environment/media/image/image.h"
#include "environment/media/image/image_internal.h"

namespace quarn::media {

namespace {

uint32_t le16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8);
}
uint32_t le24(std::string_view b, size_t at) {
  return le16(b, at) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16);
}
uint8_t byteAt(std::string_view b, size_t at) { return static_cast<uint8_t>(b[at]); }

platform::Error tooLarge(int64_t w, int64_t h) {
  return platform::Error(
      fmt::format("image is too large to decode ({}x{} pixels, max {})", w, h, kMaxDecodePixels));
}

platform::Result<void> checkPixels(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return platform::Fail("image: invalid format: missing dimensions");
  if (w * h > kMaxDecodePixels) return std::unexpected(tooLarge(w, h));
  return {};
}

// ---- PNG

uint32_t be32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(byteAt(b, at)) << 24) | (static_cast<uint32_t>(byteAt(b, at + 1)) << 16) |
         (static_cast<uint32_t>(byteAt(b, at + 2)) << 8) | byteAt(b, at + 3);
}

// The IHDR chunk alone: the signature, its length and tag, then the size.
std::pair<Size, bool> pngSize(std::string_view bytes) {
  if (bytes.size() < 24 || be32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR") return {{}, false};
  return {{be32(bytes, 16), be32(bytes, 20)}, true};
}

platform::Result<Picture> decodePNG(std::string_view bytes) {
  if (auto [size, found] = pngSize(bytes); found) {
    if (auto ok = checkPixels(size.Width, size.Height); !ok) return std::unexpected(ok.error());
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return platform::Fail(fmt::format("png: {}", image.message));
  }
  if (auto ok = checkPixels(image.width, image.height); !ok) {
    png_image_free(&image);
    return std::unexpected(ok.error());
  }
  image.format = PNG_FORMAT_RGBA;
  Picture p;
  p.Width = static_cast<int>(image.width);
  p.Height = static_cast<int>(image.height);
  p.Pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.Pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return platform::Fail("png: " + message);
  }
  return p;
}

struct PNGSink {
  std::string out;
};

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PNGSink*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), length);
}
void pngFlush(png_structp) {}

// Row buffers live in the caller, so a longjmp out of libpng skips nothing.
bool pngEncodeRows(PNGSink* sink, const Picture& p, bool opaque, std::vector<png_bytep>* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, pngWrite, pngFlush);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.Width), static_cast<png_uint_32>(p.Height), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- JPEG

struct JPEGError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JPEGError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}
void jpegNoOutput(j_common_ptr) {}

// Fills |size| from the header; |pixels| receives RGBA when |decode|.
bool jpegRead(std::string_view bytes, bool decode, Size* size, std::vector<uint8_t>* pixels,
              std::vector<uint8_t>* row, char* message) {
  jpeg_decompress_struct cinfo;
  JPEGError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.output_message = jpegNoOutput;
  err.message[0] = '\0';
  if (setjmp(err.jump)) {
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  size->Width = cinfo.image_width;
  size->Height = cinfo.image_height;
  if (!decode) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  if (size->Width * size->Height > kMaxDecodePixels || size->Width <= 0 || size->Height <= 0) {
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", "");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const size_t stride = static_cast<size_t>(cinfo.output_width) * 4;
  pixels->resize(stride * cinfo.output_height);
  row->resize(stride);
  while (cinfo.output_scanline < cinfo.output_height) {
    uint8_t* dest = pixels->data() + stride * cinfo.output_scanline;
    JSAMPROW rowPtr = dest;
    jpeg_read_scanlines(&cinfo, &rowPtr, 1);
    if (cmyk) {
      // Adobe writes CMYK inverted: each channel already is 255 - ink.
      for (size_t x = 0; x < stride; x += 4) {
        const unsigned k = dest[x + 3];
        dest[x] = static_cast<uint8_t>(dest[x] * k / 255);
        dest[x + 1] = static_cast<uint8_t>(dest[x + 1] * k / 255);
        dest[x + 2] = static_cast<uint8_t>(dest[x + 2] * k / 255);
        dest[x + 3] = 255;
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

platform::Result<Picture> decodeJPEG(std::string_view bytes) {
  Size size;
  std::vector<uint8_t> pixels, row;
  char message[JMSG_LENGTH_MAX] = {0};
  if (!jpegRead(bytes, true, &size, &pixels, &row, message)) {
    if (size.Width > 0 && size.Height > 0 && size.Width * size.Height > kMaxDecodePixels) {
      return std::unexpected(tooLarge(size.Width, size.Height));
    }
    return platform::Fail(fmt::format("jpeg: {}", message[0] ? message : "invalid data"));
  }
  Picture p;
  p.Width = static_cast<int>(size.Width);
  p.Height = static_cast<int>(size.Height);
  p.Pixels = std::move(pixels);
  return p;
}

struct JPEGSink {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JPEGSink() { std::free(buffer); }
};

bool jpegEncodeRows(const Picture& rgb, int quality, JPEGSink* sink, char* message) {
  jpeg_compress_struct cinfo;
  JPEGError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.output_message = jpegNoOutput;
  if (setjmp(err.jump)) {
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &sink->buffer, &sink->size);
  cinfo.image_width = static_cast<JDIMENSION>(rgb.Width);
  cinfo.image_height = static_cast<JDIMENSION>(rgb.Height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(rgb.Width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.Pixels.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---- GIF

struct GIFSource {
  std::string_view bytes;
  size_t at = 0;
};

int gifRead(GifFileType* gif, GifByteType* buffer, int length) {
  auto* src = static_cast<GIFSource*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(length), src->bytes.size() - src->at);
  std::memcpy(buffer, src->bytes.data() + src->at, n);
  src->at += n;
  return static_cast<int>(n);
}

struct GIFHandle {
  GifFileType* gif = nullptr;
  ~GIFHandle() {
    if (gif != nullptr) DGifCloseFile(gif, nullptr);
  }
};

platform::Error gifError(int code) {
  const char* text = GifErrorString(code);
  return platform::Error(fmt::format("gif: {}", text ? text : "invalid data"));
}

std::pair<Size, bool> gifSize(std::string_view bytes) {
  GIFSource src{bytes};
  int code = 0;
  GIFHandle h{DGifOpen(&src, gifRead, &code)};
  if (h.gif == nullptr) return {{}, false};
  return {{h.gif->SWidth, h.gif->SHeight}, true};
}

platform::Result<Picture> decodeGIF(std::string_view bytes) {
  GIFSource src{bytes};
  int code = 0;
  GIFHandle h{DGifOpen(&src, gifRead, &code)};
  if (h.gif == nullptr) return std::unexpected(gifError(code));
  GifFileType* gif = h.gif;
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return platform::Fail("gif: no image in file");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext = 0;
      GifByteType* data = nullptr;
      if (DGifGetExtension(gif, &ext, &data) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
      if (ext == GRAPHICS_EXT_FUNC_CODE && data != nullptr && data[0] >= 4 && (data[1] & 1) != 0) {
        transparent = data[4];
      }
      while (data != nullptr) {
        if (DGifGetExtensionNext(gif, &data) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
    const int w = gif->Image.Width, hgt = gif->Image.Height;
    if (auto ok = checkPixels(w, hgt); !ok) return std::unexpected(ok.error());
    const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    if (map == nullptr) return platform::Fail("gif: no color table");
    std::vector<GifPixelType> indices(static_cast<size_t>(w) * static_cast<size_t>(hgt));
    auto readRow = [&](int y) { return DGifGetLine(gif, indices.data() + static_cast<size_t>(y) * w, w); };
    if (gif->Image.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < hgt; y += kStep[pass]) {
          if (readRow(y) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
        }
      }
    } else {
      for (int y = 0; y < hgt; ++y) {
        if (readRow(y) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
      }
    }
    Picture p;
    p.Width = w;
    p.Height = hgt;
    p.Pixels.resize(indices.size() * 4);
    for (size_t i = 0; i < indices.size(); ++i) {
      const int index = indices[i];
      uint8_t* px = p.Pixels.data() + i * 4;
      if (index == transparent || index >= map->ColorCount) {
        px[0] = px[1] = px[2] = px[3] = 0;
        continue;
      }
      px[0] = map->Colors[index].Red;
      px[1] = map->Colors[index].Green;
      px[2] = map->Colors[index].Blue;
      px[3] = 255;
    }
    return p;
  }
}

// ---- WebP

platform::Result<Picture> decodeWebP(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(data, bytes.size(), &w, &h)) return platform::Fail("webp: invalid format");
  if (auto ok = checkPixels(w, h); !ok) return std::unexpected(ok.error());
  Picture p;
  p.Width = w;
  p.Height = h;
  p.Pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  if (WebPDecodeRGBAInto(data, bytes.size(), p.Pixels.data(), p.Pixels.size(), w * 4) == nullptr) {
    return platform::Fail("webp: invalid format");
  }
  return p;
}

bool isPNG(std::string_view b) { return b.starts_with("\x89PNG\r\n\x1a\n"); }
bool isJPEG(std::string_view b) { return b.starts_with("\xff\xd8"); }
bool isGIF(std::string_view b) { return b.starts_with("GIF8"); }
bool isWebP(std::string_view b) { return b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP"; }

}  // namespace

std::pair<Size, bool> webpDimensions(std::string_view b) {
  if (b.size() < 30 || !b.starts_with("RIFF") || b.substr(8, 4) != "WEBP") return {{}, false};
  const std::string_view tag = b.substr(12, 4);
  if (tag == "VP8 ") {
    if (byteAt(b, 23) != 0x9D || byteAt(b, 24) != 0x01 || byteAt(b, 25) != 0x2A) return {{}, false};
    const int64_t w = le16(b, 26) & 0x3FFF, h = le16(b, 28) & 0x3FFF;
    if (w == 0 || h == 0) return {{}, false};
    return {{w, h}, true};
  }
  if (tag == "VP8L") {
    if (byteAt(b, 20) != 0x2F) return {{}, false};
    const int64_t w = (((byteAt(b, 22) & 0x3F) << 8) | byteAt(b, 21)) + 1;
    const int64_t h = (((byteAt(b, 24) & 0x0F) << 10) | (byteAt(b, 23) << 2) | (byteAt(b, 22) >> 6)) + 1;
    return {{w, h}, true};
  }
  if (tag == "VP8X") return {{static_cast<int64_t>(le24(b, 24)) + 1, static_cast<int64_t>(le24(b, 27)) + 1}, true};
  return {{}, false};
}

std::pair<Size, bool> headerSize(std::string_view bytes) {
  if (isPNG(bytes)) return pngSize(bytes);
  if (isJPEG(bytes)) {
    Size s;
    std::vector<uint8_t> unused, row;
    char message[JMSG_LENGTH_MAX] = {0};
    if (!jpegRead(bytes, false, &s, &unused, &row, message)) return {{}, false};
    return {s, true};
  }
  if (isGIF(bytes)) return gifSize(bytes);
  if (isWebP(bytes)) {
    int w = 0, h = 0;
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h)) return {{}, false};
    return {{w, h}, true};
  }
  return {{}, false};
}

platform::Result<Picture> decodePicture(std::string_view bytes) {
  if (isPNG(bytes)) return decodePNG(bytes);
  if (isJPEG(bytes)) return decodeJPEG(bytes);
  if (isGIF(bytes)) return decodeGIF(bytes);
  if (isWebP(bytes)) return decodeWebP(bytes);
  return platform::Fail("image: unknown format");
}

platform::Result<Picture> resizeNearest(const platform::Context& ctx, const Picture& source, int64_t width,
                                        int64_t height) {
  if (width <= 0 || height <= 0 || source.Width <= 0 || source.Height <= 0) {
    return platform::Fail("image has invalid dimensions");
  }
  Picture out;
  out.Width = static_cast<int>(width);
  out.Height = static_cast<int>(height);
  out.Premultiplied = true;
  out.Pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  const size_t srcStride = static_cast<size_t>(source.Width) * 4;
  for (int64_t y = 0; y < height; ++y) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    const int64_t sy = y * source.Height / height;
    const uint8_t* srcRow = source.Pixels.data() + srcStride * static_cast<size_t>(sy);
    uint8_t* dst = out.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    for (int64_t x = 0; x < width; ++x) {
      const uint8_t* px = srcRow + static_cast<size_t>(x * source.Width / width) * 4;
      uint8_t* o = dst + static_cast<size_t>(x) * 4;
      const unsigned a = px[3];
      if (source.Premultiplied || a == 255) {
        std::memcpy(o, px, 4);
      } else {
        o[0] = static_cast<uint8_t>((px[0] * a + 127) / 255);
        o[1] = static_cast<uint8_t>((px[1] * a + 127) / 255);
        o[2] = static_cast<uint8_t>((px[2] * a + 127) / 255);
        o[3] = static_cast<uint8_t>(a);
      }
    }
  }
  return out;
}

platform::Result<std::string> encodePNG(const Picture& picture) {
  bool opaque = true;
  for (size_t i = 3; i < picture.Pixels.size(); i += 4) {
    if (picture.Pixels[i] != 255) {
      opaque = false;
      break;
    }
  }
  // PNG holds straight alpha; opaque pictures drop the channel.
  const size_t n = static_cast<size_t>(picture.Width) * static_cast<size_t>(picture.Height);
  const int channels = opaque ? 3 : 4;
  std::vector<uint8_t> data(n * static_cast<size_t>(channels));
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* px = picture.Pixels.data() + i * 4;
    uint8_t* o = data.data() + i * static_cast<size_t>(channels);
    const unsigned a = px[3];
    for (int c = 0; c < 3; ++c) {
      unsigned v = px[c];
      if (picture.Premultiplied && a != 255) v = a == 0 ? 0 : std::min(255u, (v * 255 + a / 2) / a);
      o[c] = static_cast<uint8_t>(v);
    }
    if (!opaque) o[3] = static_cast<uint8_t>(a);
  }
  std::vector<png_bytep> rows(static_cast<size_t>(picture.Height));
  const size_t stride = static_cast<size_t>(picture.Width) * static_cast<size_t>(channels);
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = data.data() + y * stride;
  PNGSink sink;
  if (!pngEncodeRows(&sink, picture, opaque, &rows)) return platform::Fail("png: encoding failed");
  return std::move(sink.out);
}

Picture flattenForJPEG(const Picture& picture) {
  Picture out;
  out.Width = picture.Width;
  out.Height = picture.Height;
  out.Premultiplied = true;
  out.Pixels.resize(picture.Pixels.size());
  for (size_t i = 0; i < picture.Pixels.size(); i += 4) {
    const uint8_t* px = picture.Pixels.data() + i;
    const unsigned a = px[3];
    for (int c = 0; c < 3; ++c) {
      unsigned v = px[c];
      if (!picture.Premultiplied) v = (v * a + 127) / 255;
      // Over white: the premultiplied colour plus the white let through.
      out.Pixels[i + static_cast<size_t>(c)] = static_cast<uint8_t>(std::min(255u, v + (255 - a)));
    }
    out.Pixels[i + 3] = 255;
  }
  return out;
}

platform::Result<std::string> encodeJPEG(const Picture& picture, int quality) {
  if (picture.Width <= 0 || picture.Height <= 0) return platform::Fail("image has invalid dimensions");
  const Picture flat = flattenForJPEG(picture);
  JPEGSink sink;
  char message[JMSG_LENGTH_MAX] = {0};
  if (!jpegEncodeRows(flat, quality, &sink, message)) return platform::Fail(fmt::format("jpeg: {}", message));
  return std::string(reinterpret_cast<const char*>(sink.buffer), sink.size);
}

}  // namespace quarn::media
