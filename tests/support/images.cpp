/*
 * Builds encoded pictures as in-memory byte strings by two routes. The Photo functions run the
 * repeatable RGBA buffer from PhotoPixels through libjpeg, libpng, giflib or libwebp, with write
 * callbacks or a memory writer collecting the output. The claiming and WebP bitstream helpers
 * assemble or patch header fields by hand, so the declared size does not depend on how much data
 * follows. StreamedPNG pulls its rows from a callback, and PhotoPNG is a thin layer over it.
 */
#include "support/images.h"

#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>

// clang-format off
#include <png.h>
#include <jpeglib.h>
#include <gif_lib.h>
#include <webp/encode.h>
// clang-format on

namespace quarn::testing {

namespace {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

void pngAppend(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// A string has nothing to flush, but a null flush callback would make libpng fall back to its
// stdio one, which takes the io pointer for a FILE.
void pngNoFlush(png_structp) {}

// Bits in the order a lossless WebP stream reads them: low bit first.
class BitWriter {
 public:
  // Bits of |value| above the low |bits| are dropped, and |bits| may be at most 32. A new byte
  // starts whenever used_ is a multiple of 8, so put(5, 3) on a fresh writer yields the single
  // byte 0x05.
  void put(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (used_ % 8 == 0) out_.push_back('\0');
      if ((value >> i) & 1) out_.back() = static_cast<char>(out_.back() | (1 << (used_ % 8)));
      ++used_;
    }
  }
  // Leaves used_ unchanged, so one writer serves one stream.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  size_t used_ = 0;
};

std::string encodeJPEG(const std::vector<uint8_t>& rgba, int w, int h, int quality, bool progressive) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates and grows the memory itself, and the caller must free it.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 4;
  // Must be set before jpeg_set_defaults, which picks the JPEG colour space from it. The fourth
  // byte of each pixel is ignored, so alpha is lost.
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgba.data() + static_cast<size_t>(cinfo.next_scanline) * w * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // size and buffer are final only after jpeg_finish_compress; the bytes are copied before the
  // buffer is freed.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// giflib takes any return value other than |n| as a failed write.
int gifAppend(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  return n;
}

}  // namespace

std::string PNGHeaderClaiming(uint32_t w, uint32_t h) {
  // The chunk length promises the 13 data bytes of a full IHDR, but only the 8 of width and height
  // follow.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h);
}

std::string StreamedPNG(uint32_t w, uint32_t h, bool interlaced,
                        const std::function<void(uint32_t y, uint8_t* rgba)>& row) {
  std::string out;
  std::vector<uint8_t> line(static_cast<size_t>(w) * 4);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so a failed encode gives an empty string, not a
  // partial file.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, pngAppend, pngNoFlush);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Adam7 takes 7 passes, and libpng wants every full row in each of them, picking out the pixels
  // it needs. |row| is therefore called 7 × h times and must give the same pixels for the same y;
  // without interlacing there is one pass.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < h; ++y) {
      // The line buffer is reused, so bytes that |row| leaves unset keep their values from the
      // previous call.
      row(y, line.data());
      png_write_row(png, line.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string JPEGClaiming(uint16_t w, uint16_t h, bool progressive) {
  std::string out = encodeJPEG({90, 120, 150, 255}, 1, 1, 90, progressive);
  // Starts after the two-byte start-of-image marker and looks for a baseline (C0) or progressive
  // (C2) frame header. The bound keeps i + 8 inside the string.
  for (size_t i = 2; i + 9 < out.size(); ++i) {
    const auto marker = static_cast<uint8_t>(out[i + 1]);
    if (static_cast<uint8_t>(out[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
      // After the marker come two length bytes and one of precision, then height before width,
      // both big-endian: a height of 0x1234 is stored as 12 34.
      out[i + 5] = static_cast<char>(h >> 8);
      out[i + 6] = static_cast<char>(h);
      out[i + 7] = static_cast<char>(w >> 8);
      out[i + 8] = static_cast<char>(w);
      break;
    }
  }
  return out;
}

namespace {

// A lossless bitstream of |w| × |h| whose prefix codes have one symbol
// each: 14 bytes.
std::string zeroBitStream(uint32_t w, uint32_t h) {
  BitWriter bits;
  bits.put(0x2F, 8);  // signature
  // Sizes are stored less one in 14 bits, so 1 to 16384 fit. put drops higher bits: 16385 would be
  // declared as 1.
  bits.put(w - 1, 14);
  bits.put(h - 1, 14);
  bits.put(0, 1);  // no alpha
  bits.put(0, 3);  // version
  bits.put(0, 1);  // no transform
  bits.put(0, 1);  // no colour cache
  bits.put(0, 1);  // one set of prefix codes
  // One code each for green, red, blue, alpha and distance. A code with a single symbol takes no
  // bits to read, so the pixels add nothing to the stream.
  for (int code = 0; code < 5; ++code) {
    bits.put(1, 1);  // simple code
    bits.put(0, 1);  // one symbol
    bits.put(0, 1);  // of one bit
    bits.put(0, 1);  // symbol 0
  }
  std::string payload = bits.take();
  // The fields above fill 63 bits, or 8 bytes; zeros pad them to 14, an even length that needs no
  // RIFF padding byte.
  payload.resize(14, '\0');
  return payload;
}

}  // namespace

std::string ZeroBitLosslessWebP(uint32_t w, uint32_t h) {
  const std::string payload = zeroBitStream(w, h);
  // The RIFF size counts what follows it: form type, chunk tag and chunk size (12 bytes) plus the
  // payload, 26 in all.
  return "RIFF" + le32(static_cast<uint32_t>(payload.size() + 12)) + "WEBPVP8L" +
         le32(static_cast<uint32_t>(payload.size())) + payload;
}

// The bare bitstream right after the form type: its first four bytes,
// 2F 50 38 4C, read as the chunk tag "/P8L" and declare 14417 × 3377.
std::string MislabelledWebP() { return "RIFF" + le32(18) + "WEBP" + zeroBitStream(14417, 3377); }

std::vector<uint8_t> PhotoPixels(int w, int h) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  uint32_t state = 2024;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A fixed seed and wrapping 32-bit arithmetic give the same picture on every run. The state
      // advances once per pixel in row order, so another width changes the grain too.
      state = state * 1103515245 + 12345;
      const int grain = static_cast<int>((state >> 16) % 7) - 3;
      const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      const double shade = 100 * std::sin(fx * 9.0) * std::cos(fy * 7.0);
      const double detail = 12 * std::sin(x * 0.05 + y * 0.03);
      // Converting an out-of-range double to uint8_t is undefined. Blue can get there: at x = y =
      // 0 its value is just the grain, which may be -3 and becomes 0.
      auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      uint8_t* px = p.data() + (static_cast<size_t>(y) * w + x) * 4;
      px[0] = clamp(128 + shade + detail + grain);
      px[1] = clamp(255 * fy * 0.8 + 20 + detail + grain);
      px[2] = clamp(255 * (fx + fy) / 2 - shade / 3 + grain);
      px[3] = 255;
    }
  }
  return p;
}

std::string PhotoJPEG(int w, int h, int quality, bool progressive) {
  return encodeJPEG(PhotoPixels(w, h), w, h, quality, progressive);
}

std::string PhotoPNG(int w, int h) {
  const std::vector<uint8_t> pixels = PhotoPixels(w, h);
  return StreamedPNG(static_cast<uint32_t>(w), static_cast<uint32_t>(h), false, [&](uint32_t y, uint8_t* rgba) {
    std::memcpy(rgba, pixels.data() + static_cast<size_t>(y) * w * 4, static_cast<size_t>(w) * 4);
  });
}

std::string PhotoGIF(int w, int h, int frames) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gifAppend, &err);
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  // The palette index is laid out as rrrgggbb, each field stretched to 0-255. Index 204 (110 011
  // 00) gives red 218, green 109, blue 0.
  for (int i = 0; i < 256; ++i) {
    map->Colors[i].Red = static_cast<GifByteType>((i >> 5) * 255 / 7);
    map->Colors[i].Green = static_cast<GifByteType>(((i >> 2) & 7) * 255 / 7);
    map->Colors[i].Blue = static_cast<GifByteType>((i & 3) * 255 / 3);
  }
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 8, 0, map);
  const GifByteType loop[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  // Sub-block 1 followed by a 16-bit loop count, where 0 means repeat without end.
  const GifByteType forever[] = {1, 0, 0};
  EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
  EGifPutExtensionBlock(gif, sizeof loop, loop);
  EGifPutExtensionBlock(gif, sizeof forever, forever);
  EGifPutExtensionTrailer(gif);
  // The picture is 16 pixels wider per frame, and frame f shows the window starting at column 16 ×
  // f, so the view pans and each read stays inside the buffer.
  const std::vector<uint8_t> pixels = PhotoPixels(w + frames * 16, h);
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  for (int f = 0; f < frames; ++f) {
    const GifByteType control[] = {0, 10, 0, 0};  // 0.1 s a frame
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof control, control);
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* px = pixels.data() + (static_cast<size_t>(y) * (w + frames * 16) + x + f * 16) * 4;
        // Packs the top bits to match the palette above: (200, 100, 50) becomes 192 + 12 + 0 =
        // 204.
        line[static_cast<size_t>(x)] = static_cast<GifPixelType>((px[0] >> 5) << 5 | (px[1] >> 5) << 2 | px[2] >> 6);
      }
      EGifPutLine(gif, line.data(), w);
    }
  }
  EGifCloseFile(gif, &err);
  // giflib copied the map for the screen descriptor, so this one still belongs to the caller.
  GifFreeMapObject(map);
  return out;
}

std::string PhotoWebP(int w, int h, bool lossless) {
  const std::vector<uint8_t> pixels = PhotoPixels(w, h);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = lossless ? 1 : 0;
  // In lossless mode quality sets effort, not fidelity; 0 with method 0 is the fastest setting.
  config.quality = lossless ? 0 : 80;
  config.method = 0;
  WebPPicture picture;
  WebPPictureInit(&picture);
  // Must precede the import, as must width and height: the import allocates the planes from them
  // and stores either ARGB or YUV.
  picture.use_argb = lossless ? 1 : 0;
  picture.width = w;
  picture.height = h;
  WebPPictureImportRGBA(&picture, pixels.data(), w * 4);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  WebPEncode(&config, &picture);
  std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&picture);
  return out;
}

}  // namespace quarn::testing
