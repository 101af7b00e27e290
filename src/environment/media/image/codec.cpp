// The four codecs behind the default processor: header sizes, decoding,
// nearest-neighbour resizing and the PNG and JPEG encoders.

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

// clang-format off
#include <png.h>
#include <jpeglib.h>
#include <jerror.h>
#include <gif_lib.h>
#include <webp/decode.h>
// clang-format on

#include <fmt/format.h>

#include "environment/media/image/image.h"
#include "environment/media/image/image_internal.h"

namespace quarn::media {

namespace {

// No bounds check: the caller must know that |at| + 1 is inside |b|. The cast to uint8_t comes
// first because char may be signed and would smear its sign over the upper bits. Bytes 34 12 read
// as 0x1234.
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

platform::Error tooMuchMemory(int64_t w, int64_t h) {
  return platform::Error(fmt::format("image is too large to decode ({}x{} pixels, more than {} bytes decoded)", w,
                                     h, kMaxDecodeBytes));
}

// Run on header sizes, so that an oversized picture is refused before its row buffers and output
// are allocated.
platform::Result<void> checkPixels(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return platform::Fail("image: invalid format: missing dimensions");
  if (!withinPixelLimit(w, h)) return std::unexpected(tooLarge(w, h));
  return {};
}

// |want| when given, else |source| fitted into |box| (|source| itself when
// |box| is 0 or less); empty when the result has no pixels or too many.
Size targetFor(Size want, Size source, int64_t box) {
  // |want| counts only when both of its sides are positive; otherwise the box decides. An empty
  // Size with box 0 therefore means full size, which is how decodePicture asks for it.
  Size t = want.Width > 0 && want.Height > 0 ? want : box > 0 ? fitInto(source, box) : source;
  return withinPixelLimit(t.Width, t.Height) ? t : Size{};
}

// The colour channels multiplied by alpha, rounded, as the resize stores them.
inline void storePremultiplied(const uint8_t* px, uint8_t* o) {
  const unsigned a = px[3];
  if (a == 255) {
    std::memcpy(o, px, 4);
    return;
  }
  // Adding 127, half the divisor, rounds to nearest: 200 at alpha 128 gives (25600 + 127) / 255 =
  // 100.
  o[0] = static_cast<uint8_t>((px[0] * a + 127) / 255);
  o[1] = static_cast<uint8_t>((px[1] * a + 127) / 255);
  o[2] = static_cast<uint8_t>((px[2] * a + 127) / 255);
  o[3] = static_cast<uint8_t>(a);
}

// Nearest-neighbour sampling of source rows that arrive one at a time, in any
// order, into a premultiplied picture of the target size: output (x, y)
// takes source (x × srcW / w, y × srcH / h), as resizeNearest does, so only
// the target is ever held. Sizes are within kMaxDecodePixels, so the
// products below fit in 64 bits.
class RowSampler {
 public:
  // Both target sides must be positive, since they divide here and in firstRow; the decoders check
  // the target before they build a sampler. The column table is worked out once for all rows: 10
  // source columns onto 4 give 0, 2, 5, 7. Pixels start zeroed, so a column that no row delivers
  // stays transparent.
  RowSampler(int64_t srcW, int64_t srcH, Size target) : srcH_(srcH), w_(target.Width), h_(target.Height) {
    out_.Width = static_cast<int>(w_);
    out_.Height = static_cast<int>(h_);
    out_.Premultiplied = true;
    out_.Pixels.resize(static_cast<size_t>(w_) * static_cast<size_t>(h_) * 4);
    cols_.resize(static_cast<size_t>(w_));
    for (int64_t x = 0; x < w_; ++x) cols_[static_cast<size_t>(x)] = static_cast<uint32_t>(x * srcW / w_);
  }

  // Lets a row loop skip the colour conversion of a row that would be dropped; put makes the same
  // test itself.
  bool wants(int64_t sy) const { return firstRow(sy) < h_; }

  // |row| holds the source row |sy| as straight-alpha RGBA; |keep(sx)| says
  // which columns it really holds (an interlaced pass holds some).
  template <class Keep>
  void put(int64_t sy, const uint8_t* row, Keep keep) {
    int64_t y = firstRow(sy);
    if (y >= h_) return;
    const size_t stride = static_cast<size_t>(w_) * 4;
    uint8_t* first = out_.Pixels.data() + static_cast<size_t>(y) * stride;
    for (size_t x = 0; x < cols_.size(); ++x) {
      if (keep(cols_[x])) storePremultiplied(row + static_cast<size_t>(cols_[x]) * 4, first + x * 4);
    }
    // Output rows that sample the same source row repeat the first.
    for (++y; y < h_ && y * srcH_ / h_ == sy; ++y) {
      // The whole row is copied, not just the columns kept this time. In an interlaced picture the
      // first row gathers columns over several passes, and the copy made in the last contributing
      // pass leaves the repeats complete.
      std::memcpy(out_.Pixels.data() + static_cast<size_t>(y) * stride, first, stride);
    }
  }
  void put(int64_t sy, const uint8_t* row) {
    put(sy, row, [](uint32_t) { return true; });
  }

  // Moves the picture out, so it is to be called once, after the last row.
  Picture take() { return std::move(out_); }

 private:
  // The first output row that samples source row |sy|; h when none does.
  int64_t firstRow(int64_t sy) const {
    // The division rounds up to the first candidate row, and the next line checks that it really
    // samples |sy|. With 10 source rows onto 4, row 5 gives (20 + 9) / 10 = 2, and 2 × 10 / 4 = 5
    // confirms it; row 3 also gives 2 and is skipped. With 2 rows onto 5, row 1 starts at output
    // row 3 and put repeats it into row 4.
    const int64_t y = (sy * h_ + srcH_ - 1) / srcH_;
    return y < h_ && y * srcH_ / h_ == sy ? y : h_;
  }

  int64_t srcH_, w_, h_;
  std::vector<uint32_t> cols_;
  Picture out_;
};

// How a codec's row loop ended.
enum class Step { kDone, kFailed, kTooLarge, kTooMuchMemory, kNoPixels, kCancelled };

// Polled between rows: once every 64 rows is often enough to stop a decode
// promptly and rare enough to cost nothing.
bool cancelledAt(const platform::Context& ctx, int64_t row) { return (row & 63) == 0 && ctx.Err().has_value(); }

// The size goes into the message for the two "too large" steps, so a row loop must have set the
// job's source before it returns either of them.
platform::Result<Decoded> stepError(Step step, Size source, std::string_view codec, const char* message,
                                    const platform::Context& ctx) {
  switch (step) {
    case Step::kTooLarge: return std::unexpected(tooLarge(source.Width, source.Height));
    case Step::kTooMuchMemory: return std::unexpected(tooMuchMemory(source.Width, source.Height));
    case Step::kNoPixels: return platform::Fail("image has invalid dimensions");
    // The error is asked for again here, with a plain cancellation standing in should the context
    // report none.
    case Step::kCancelled: return std::unexpected(ctx.Err().value_or(platform::Canceled()));
    default: return platform::Fail(fmt::format("{}: {}", codec, message[0] ? message : "invalid data"));
  }
}

// What the PNG and JPEG row loops read and fill. The loops return through
// longjmp on a codec error, so everything with a destructor lives here, in
// the caller's frame.
struct RowJob {
  // A view: the encoded data must outlive the job.
  std::string_view bytes;
  size_t at = 0;            // PNG: bytes read so far
  bool headerOnly = false;  // JPEG: the size alone
  const platform::Context* ctx = nullptr;
  Size want;
  int64_t box = 0;
  // The size the header states, set as soon as it is known. It stays the original size even when
  // the JPEG decoder scales its output.
  Size source;
  // Empty until the size checks have passed, because its constructor allocates the output picture.
  std::optional<RowSampler> sampler;
  std::vector<uint8_t> row;
  // Filled by the codec's error hook before it jumps; when still empty, stepError reports "invalid
  // data" instead.
  char message[JMSG_LENGTH_MAX] = {0};
};

// Runs a codec's row loop and hands back its sampled picture or its error.
platform::Result<Decoded> decodeRows(const platform::Context& ctx, std::string_view bytes, Size want, int64_t box,
                                     std::string_view codec, Step (*rows)(RowJob*)) {
  RowJob job{.bytes = bytes, .ctx = &ctx, .want = want, .box = box};
  const Step step = rows(&job);
  if (step != Step::kDone) return stepError(step, job.source, codec, job.message, ctx);
  // The sampler is set here: with headerOnly off, both row loops reach kDone only through the
  // branch that creates it.
  return Decoded{job.sampler->take(), job.source};
}

// ---- PNG

uint32_t be32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(byteAt(b, at)) << 24) | (static_cast<uint32_t>(byteAt(b, at + 1)) << 16) |
         (static_cast<uint32_t>(byteAt(b, at + 2)) << 8) | byteAt(b, at + 3);
}

// The IHDR chunk alone: the signature, its length and tag, then the size.
std::optional<Size> pngSize(std::string_view bytes) {
  // 24 bytes are the 8 of the signature, 4 of length, 4 of tag and 4 for each side; 13 is the
  // fixed length of IHDR data. The signature itself is not compared here, as callers have already
  // gone through isPNG.
  if (bytes.size() < 24 || be32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  return Size{be32(bytes, 16), be32(bytes, 20)};
}


void pngReadData(png_structp png, png_bytep out, png_size_t n) {
  auto* job = static_cast<RowJob*>(png_get_io_ptr(png));
  // |at| never passes the end of the data, so the subtraction cannot wrap. png_error does not
  // return: it lands in pngFail and from there at the setjmp.
  if (job->bytes.size() - job->at < n) png_error(png, "unexpected end of data");
  std::memcpy(out, job->bytes.data() + job->at, n);
  job->at += n;
}
void pngFail(png_structp png, png_const_charp message) {
  auto* job = static_cast<RowJob*>(png_get_error_ptr(png));
  // libpng requires that an error hook not return. The text is copied into the job first because
  // the jump abandons the frames below.
  std::snprintf(job->message, sizeof job->message, "%s", message);
  png_longjmp(png, 1);
}
void pngWarn(png_structp, png_const_charp) {}

// Rows go into the sampler one at a time, each pass of an interlaced picture
// giving only its own columns; libpng's default limits bound a row.
Step pngDecodeRows(RowJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, pngFail, pngWarn);
  if (png == nullptr) return Step::kFailed;
  png_infop info = png_create_info_struct(png);
  // Errors from the libpng calls after this point come back here. The branch touches just |png|
  // and |info|, which are not reassigned after setjmp; a local changed since then, such as |step|,
  // would have an indeterminate value. The null test comes first so that no jump target is set for
  // a half-built reader.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Step::kFailed;
  }
  Step step = Step::kDone;
  png_set_read_fn(png, job, pngReadData);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  job->source = {w, h};
  const Size target = targetFor(job->want, job->source, job->box);
  // decodePNG has already tested the size it found at the fixed header offsets; this tests the one
  // libpng itself will decode by.
  if (!withinPixelLimit(w, h)) {
    step = Step::kTooLarge;
  } else if (target.Width <= 0) {
    step = Step::kNoPixels;
  } else {
    // Together these turn each PNG colour type into 8-bit RGBA with straight alpha: palettes,
    // low-depth grey and transparency chunks are expanded, 16-bit samples scaled down, grey
    // widened to RGB, and a missing alpha channel filled with 255. They must be requested before
    // png_read_update_info, which fixes the row layout.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_alpha_mode(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
    // Seven passes for an interlaced file, one otherwise.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row buffer is sized for four bytes a pixel and png_read_row writes a full row without
    // knowing its size, so any other layout must stop here.
    if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) png_error(png, "unexpected row layout");
    job->row.resize(static_cast<size_t>(w) * 4);
    RowSampler& sampler = job->sampler.emplace(w, h, target);
    for (int pass = 0; pass < passes && step == Step::kDone; ++pass) {
      for (png_uint_32 y = 0; y < h; ++y) {
        if (cancelledAt(*job->ctx, y)) {
          step = Step::kCancelled;
          break;
        }
        // Read even when no output row needs it, since libpng advances one row per call and the
        // compressed stream cannot be skipped.
        png_read_row(png, job->row.data(), nullptr);
        if (passes == 1) {
          sampler.put(y, job->row.data());
        } else if (PNG_ROW_IN_INTERLACE_PASS(y, pass) && sampler.wants(y)) {
          // The buffer is shared by all rows, so columns outside this pass hold leftovers from
          // other rows and must not be stored. Pass 0, for example, delivers columns 0, 8, 16 and
          // so on of rows 0, 8, 16 and so on.
          sampler.put(y, job->row.data(), [pass](uint32_t x) { return PNG_COL_IN_INTERLACE_PASS(x, pass); });
        }
      }
    }
  }
  // Reached after a cancelled loop as well as a full one. Chunks after the image data are not
  // read.
  png_destroy_read_struct(&png, &info, nullptr);
  return step;
}

platform::Result<Decoded> decodePNG(const platform::Context& ctx, std::string_view bytes, Size want, int64_t box) {
  // A header that pngSize cannot read is no error yet: libpng then gets the data and gives its own
  // message.
  if (auto size = pngSize(bytes)) {
    if (auto ok = checkPixels(size->Width, size->Height); !ok) return std::unexpected(ok.error());
  }
  return decodeRows(ctx, bytes, want, box, "png", pngDecodeRows);
}

struct PNGSink {
  std::string out;
};

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PNGSink*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), length);
}
// Nothing is buffered outside the string, but the function is still needed: given a null flush
// hook, libpng would install its stdio one, which takes the io pointer for a FILE.
void pngFlush(png_structp) {}

// Row buffers live in the caller, so a longjmp out of libpng skips nothing.
bool pngEncodeRows(PNGSink* sink, const Picture& p, bool opaque, std::vector<png_bytep>* rows) {
  // With null hooks libpng keeps its default error handling, which also jumps to png_jmpbuf; the
  // caller learns of a failure but gets no text.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, pngWrite, pngFlush);
  png_set_compression_level(png, 9);
  // |opaque| must agree with how the caller packed |rows|: three bytes a pixel when true, four
  // when false. libpng derives the row length from this header and would otherwise read past the
  // packed data.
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
  // Must stay the first member: libjpeg hands back a pointer to the manager, and the hooks cast it
  // to the whole struct.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default hook, which ends the process. The message is formatted while |cinfo|
// is still intact.
void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JPEGError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}
void jpegNoOutput(j_common_ptr) {}

// A progressive file of many scans makes the decoder pass over every block
// once per scan; real encoders write a dozen at most.
constexpr int kMaxJPEGScans = 100;

// Installed as the progress monitor, which libjpeg calls repeatedly while it works, so the count
// is tested during the decode and not after it. Scan 100 passes and scan 101 fails.
void jpegScanLimit(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number <= kMaxJPEGScans) return;
  auto* err = reinterpret_cast<JPEGError*>(cinfo->err);
  std::snprintf(err->message, sizeof err->message, "more than %d scans", kMaxJPEGScans);
  longjmp(err->jump, 1);
}

// The smallest DCT scale (n/8) whose output still covers |target|.
void chooseJPEGScale(jpeg_decompress_struct* cinfo, Size target) {
  for (unsigned n = 1; n <= 8; ++n) {
    cinfo->scale_num = n;
    cinfo->scale_denom = 8;
    jpeg_calc_output_dimensions(cinfo);
    if (cinfo->output_width >= target.Width && cinfo->output_height >= target.Height) return;
  }
}

// Reads the header into |job->source|; unless |headerOnly|, decodes at the
// smallest DCT scale that covers the target, each scanline straight into
// the sampler. The decoder's working memory is capped: a file that would
// need more (a large progressive one) fails instead of allocating it.
Step jpegDecodeRows(RowJob* job) {
  jpeg_decompress_struct cinfo;
  JPEGError err;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = jpegScanLimit;
  // jpeg_std_error fills in the whole manager, so our hooks are set after it; and all of this
  // precedes jpeg_create_decompress, which can already report an error.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.output_message = jpegNoOutput;
  err.message[0] = '\0';
  if (setjmp(err.jump)) {
    std::snprintf(job->message, sizeof job->message, "%s", err.message);
    // These two codes are how libjpeg reports that the memory cap was hit or an allocation failed.
    // A nonzero source width shows that the header had been read, so the message can state a size;
    // without one it is an ordinary failure.
    const bool memory = err.mgr.msg_code == JERR_NO_BACKING_STORE || err.mgr.msg_code == JERR_OUT_OF_MEMORY;
    jpeg_destroy_decompress(&cinfo);
    return memory && job->source.Width > 0 ? Step::kTooMuchMemory : Step::kFailed;
  }
  jpeg_create_decompress(&cinfo);
  // Creating the decompressor clears the struct and sets up its memory manager, so the cap and the
  // progress hook can be set only from here on.
  cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodeBytes);
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(job->bytes.data()),
               static_cast<unsigned long>(job->bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  job->source = {cinfo.image_width, cinfo.image_height};
  Step step = Step::kDone;
  const Size target = targetFor(job->want, job->source, job->box);
  // This branch must stay ahead of the row loop: headerSize leaves |ctx| null, and the loop
  // dereferences it.
  if (job->headerOnly) {
    // The size alone.
  } else if (!withinPixelLimit(job->source.Width, job->source.Height)) {
    step = Step::kTooLarge;
  } else if (target.Width <= 0) {
    step = Step::kNoPixels;
  } else {
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    // libjpeg does not convert CMYK or YCCK to RGB, so those come out as CMYK and are converted
    // below. Either choice gives four bytes a pixel, which the stride relies on.
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    chooseJPEGScale(&cinfo, target);
    jpeg_start_decompress(&cinfo);
    const size_t stride = static_cast<size_t>(cinfo.output_width) * 4;
    job->row.resize(stride);
    // The sampler's source is the DCT-scaled picture, not the header size, because those are the
    // rows it will receive.
    RowSampler& sampler = job->sampler.emplace(cinfo.output_width, cinfo.output_height, target);
    while (cinfo.output_scanline < cinfo.output_height) {
      const JDIMENSION y = cinfo.output_scanline;
      if (cancelledAt(*job->ctx, y)) {
        step = Step::kCancelled;
        break;
      }
      uint8_t* dest = job->row.data();
      JSAMPROW rowPtr = dest;
      jpeg_read_scanlines(&cinfo, &rowPtr, 1);
      // Tested after the read: scanlines come strictly in order, so an unwanted one is still
      // consumed.
      if (!sampler.wants(y)) continue;
      if (cmyk) {
        // Adobe writes CMYK inverted: each channel already is 255 - ink.
        for (size_t x = 0; x < stride; x += 4) {
          // With inverted values a product does the mixing: 200 with k 128 gives 200 × 128 / 255 =
          // 100, and k 0, full black ink, gives 0. The fourth byte then becomes alpha, as the
          // sampler expects RGBA.
          const unsigned k = dest[x + 3];
          dest[x] = static_cast<uint8_t>(dest[x] * k / 255);
          dest[x + 1] = static_cast<uint8_t>(dest[x + 1] * k / 255);
          dest[x + 2] = static_cast<uint8_t>(dest[x + 2] * k / 255);
          dest[x + 3] = 255;
        }
      }
      sampler.put(y, dest);
    }
  }
  // Destroyed without jpeg_finish_decompress, which would raise an error when the loop stopped
  // before the last scanline.
  jpeg_destroy_decompress(&cinfo);
  return step;
}

platform::Result<Decoded> decodeJPEG(const platform::Context& ctx, std::string_view bytes, Size want, int64_t box) {
  return decodeRows(ctx, bytes, want, box, "jpeg", jpegDecodeRows);
}

// The null buffer and zero size make jpeg_mem_dest allocate its own with malloc, hence the free.
// The struct lives in the caller's frame, so its destructor still runs after a longjmp in the
// encoder. The final pointer and size are in place once jpeg_finish_compress returns.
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
  // Four bytes a pixel go in and the fourth is ignored, so the caller must have flattened
  // transparency first. These fields come before jpeg_set_defaults, which picks the file's colour
  // space from them.
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(rgb.Width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's signature lacks const; the encoder just reads the row.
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
  // At the end of the data this returns fewer bytes than asked for, and finally 0, which giflib
  // takes as a read error.
  const size_t n = std::min(static_cast<size_t>(length), src->bytes.size() - src->at);
  std::memcpy(buffer, src->bytes.data() + src->at, n);
  src->at += n;
  return static_cast<int>(n);
}

// decodeGIF returns from many places, and the destructor closes the file on each. Declare it after
// its GIFSource, so that it is destroyed first.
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

std::optional<Size> gifSize(std::string_view bytes) {
  GIFSource src{bytes};
  int code = 0;
  GIFHandle h{DGifOpen(&src, gifRead, &code)};
  if (h.gif == nullptr) return std::nullopt;
  // The logical screen's size. decodeGIF reports the first frame's own size instead, and the two
  // may differ.
  return Size{h.gif->SWidth, h.gif->SHeight};
}

// The first frame, one row at a time into the sampler.
platform::Result<Decoded> decodeGIF(const platform::Context& ctx, std::string_view bytes, Size want, int64_t box) {
  GIFSource src{bytes};
  int code = 0;
  GIFHandle h{DGifOpen(&src, gifRead, &code)};
  if (h.gif == nullptr) return std::unexpected(gifError(code));
  GifFileType* gif = h.gif;
  // -1 equals no colour index, so without a graphics control extension no pixel is made
  // transparent by index.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return platform::Fail("gif: no image in file");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext = 0;
      GifByteType* data = nullptr;
      if (DGifGetExtension(gif, &ext, &data) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
      // data[0] is the block's length and the fields follow it: bit 0 of data[1] says that data[4]
      // names the transparent colour. The bytes 04 01 00 00 07 make index 7 transparent.
      if (ext == GRAPHICS_EXT_FUNC_CODE && data != nullptr && data[0] >= 4 && (data[1] & 1) != 0) {
        transparent = data[4];
      }
      // The remaining sub-blocks must be consumed before the next record can be read; giflib sets
      // |data| to null after the last one.
      while (data != nullptr) {
        if (DGifGetExtensionNext(gif, &data) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
    const int w = gif->Image.Width, hgt = gif->Image.Height;
    if (auto ok = checkPixels(w, hgt); !ok) return std::unexpected(ok.error());
    const Size source{w, hgt};
    const Size target = targetFor(want, source, box);
    if (target.Width <= 0) return platform::Fail("image has invalid dimensions");
    // A frame's own colour table takes precedence over the file's shared one.
    const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    if (map == nullptr) return platform::Fail("gif: no color table");
    std::vector<GifPixelType> indices(static_cast<size_t>(w));
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * 4);
    RowSampler sampler(w, hgt, target);
    auto readRow = [&](int y) -> platform::Result<void> {
      if (cancelledAt(ctx, y)) return std::unexpected(ctx.Err().value_or(platform::Canceled()));
      // Each line is decoded even when the sampler has no use for it, because the LZW stream is
      // sequential.
      if (DGifGetLine(gif, indices.data(), w) == GIF_ERROR) return std::unexpected(gifError(gif->Error));
      if (!sampler.wants(y)) return {};
      for (size_t i = 0; i < indices.size(); ++i) {
        const int index = indices[i];
        uint8_t* px = rgba.data() + i * 4;
        // An index beyond the colour table is drawn as transparent too, which keeps the lookup
        // below inside the table.
        if (index == transparent || index >= map->ColorCount) {
          px[0] = px[1] = px[2] = px[3] = 0;
          continue;
        }
        px[0] = map->Colors[index].Red;
        px[1] = map->Colors[index].Green;
        px[2] = map->Colors[index].Blue;
        px[3] = 255;
      }
      sampler.put(y, rgba.data());
      return {};
    };
    // Interlaced rows arrive in four passes: for a height of 10 they are 0 8, then 4, then 2 6,
    // then 1 3 5 7 9. The sampler takes rows in any order, so each can go straight in.
    if (gif->Image.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < hgt; y += kStep[pass]) {
          if (auto ok = readRow(y); !ok) return std::unexpected(ok.error());
        }
      }
    } else {
      for (int y = 0; y < hgt; ++y) {
        if (auto ok = readRow(y); !ok) return std::unexpected(ok.error());
      }
    }
    // Returns from inside the loop after the first image, so later frames are never decoded.
    return Decoded{sampler.take(), source};
  }
}

// ---- WebP

// Only the container's own first chunks make a WebP: the decoder would take
// any other tag for the start of a bare bitstream.
bool isWebP(std::string_view b) {
  if (b.size() < 16 || !b.starts_with("RIFF") || b.substr(8, 4) != "WEBP") return false;
  const std::string_view tag = b.substr(12, 4);
  return tag == "VP8 " || tag == "VP8L" || tag == "VP8X";
}

// Lossy data decodes scaled to the target, row by row; lossless data and an
// alpha plane are decoded whole whatever the output, so such a picture is
// refused when its whole RGBA would pass kMaxDecodeBytes.
platform::Result<Decoded> decodeWebP(const platform::Context& ctx, std::string_view bytes, Size want,
                                     int64_t box) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config) || WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK) {
    return platform::Fail("webp: invalid format");
  }
  const Size source{config.input.width, config.input.height};
  if (auto ok = checkPixels(source.Width, source.Height); !ok) return std::unexpected(ok.error());
  // Format 1 is pure lossy data; lossless and mixed or undefined formats count as decoded whole.
  const bool whole = config.input.format != 1 || config.input.has_alpha;
  if (whole && source.Width * source.Height * 4 > kMaxDecodeBytes) {
    return std::unexpected(tooMuchMemory(source.Width, source.Height));
  }
  const Size target = targetFor(want, source, box);
  if (target.Width <= 0) return platform::Fail("image has invalid dimensions");
  // The decoder's own scaling is used when at least one side shrinks and neither grows. For
  // 100x100 to 50x200 the picture is decoded at full size and resizeNearest does the rest.
  const bool scaled = target.Width <= source.Width && target.Height <= source.Height &&
                      (target.Width < source.Width || target.Height < source.Height);
  const Size out = scaled ? target : source;
  Picture p;
  p.Width = static_cast<int>(out.Width);
  p.Height = static_cast<int>(out.Height);
  p.Pixels.resize(static_cast<size_t>(out.Width) * static_cast<size_t>(out.Height) * 4);
  config.output.colorspace = MODE_RGBA;
  // The decoder writes straight into p.Pixels, within the given stride and size. The vector must
  // not be resized before WebPDecode returns, and WebPFreeDecBuffer leaves this memory alone.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = p.Pixels.data();
  config.output.u.RGBA.stride = p.Width * 4;
  config.output.u.RGBA.size = p.Pixels.size();
  if (scaled) {
    config.options.use_scaling = 1;
    config.options.scaled_width = p.Width;
    config.options.scaled_height = p.Height;
  }
  const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return platform::Fail("webp: invalid format");
  // MODE_RGBA is straight alpha, unlike the sampler's premultiplied output, so users of a decoded
  // picture must look at its Premultiplied flag.
  if (out.Width == target.Width && out.Height == target.Height) return Decoded{std::move(p), source};
  auto resized = resizeNearest(ctx, p, target.Width, target.Height);
  if (!resized) return std::unexpected(resized.error());
  return Decoded{std::move(*resized), source};
}

bool isPNG(std::string_view b) { return b.starts_with("\x89PNG\r\n\x1a\n"); }
bool isJPEG(std::string_view b) { return b.starts_with("\xff\xd8"); }
bool isGIF(std::string_view b) { return b.starts_with("GIF8"); }

}  // namespace

std::optional<Size> webpDimensions(std::string_view b) {
  // 30 bytes cover the furthest read below, the VP8X height in bytes 27 to 29.
  if (b.size() < 30 || !b.starts_with("RIFF") || b.substr(8, 4) != "WEBP") return std::nullopt;
  const std::string_view tag = b.substr(12, 4);
  if (tag == "VP8 ") {
    if (byteAt(b, 23) != 0x9D || byteAt(b, 24) != 0x01 || byteAt(b, 25) != 0x2A) return std::nullopt;
    // The low 14 bits hold the side and the top two a scaling hint, so 0x4140 means 320.
    const int64_t w = le16(b, 26) & 0x3FFF, h = le16(b, 28) & 0x3FFF;
    if (w == 0 || h == 0) return std::nullopt;
    return Size{w, h};
  }
  if (tag == "VP8L") {
    if (byteAt(b, 20) != 0x2F) return std::nullopt;
    // Both sides are stored less one in 14 bits each, packed without padding. Bytes 21 to 24 of FF
    // C0 18 00 give a width of 255 + 1 = 256 and a height of (0x18 << 2 | 3) + 1 = 100.
    const int64_t w = (((byteAt(b, 22) & 0x3F) << 8) | byteAt(b, 21)) + 1;
    const int64_t h = (((byteAt(b, 24) & 0x0F) << 10) | (byteAt(b, 23) << 2) | (byteAt(b, 22) >> 6)) + 1;
    return Size{w, h};
  }
  // The canvas sides are 24-bit values, also less one: 7F 07 00 is 1919 and means 1920.
  if (tag == "VP8X") return Size{static_cast<int64_t>(le24(b, 24)) + 1, static_cast<int64_t>(le24(b, 27)) + 1};
  return std::nullopt;
}

// Decodes no pixels and applies no pixel limit: the size is what the header claims, and a caller
// that allocates by it must check it first.
std::optional<Size> headerSize(std::string_view bytes) {
  if (isPNG(bytes)) return pngSize(bytes);
  if (isJPEG(bytes)) {
    RowJob job{.bytes = bytes, .headerOnly = true};
    if (jpegDecodeRows(&job) != Step::kDone) return std::nullopt;
    return job.source;
  }
  if (isGIF(bytes)) return gifSize(bytes);
  if (isWebP(bytes)) {
    int w = 0, h = 0;
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h)) return std::nullopt;
    return Size{w, h};
  }
  return std::nullopt;
}

bool withinPixelLimit(int64_t w, int64_t h) {
  // Each side first, so the product below cannot overflow.
  return w > 0 && h > 0 && w <= kMaxDecodePixels && h <= kMaxDecodePixels && w * h <= kMaxDecodePixels;
}

Size fitInto(Size s, int64_t box) {
  if (s.Width <= 0 || s.Height <= 0 || box <= 0) return {};
  // Sides come from 32-bit header fields and boxes are small: the products
  // stay far below the 64-bit range.
  int64_t w = s.Width, h = s.Height;
  // Width is fitted first, then height if it is still too large; a picture that already fits is
  // never enlarged. 3000x4000 into 1000 becomes 1000x1333, then (1000 × 1000 + 666) / 1333 = 750
  // by 1000.
  if (w > box) {
    h = (s.Height * box + s.Width / 2) / s.Width;
    w = box;
  }
  if (h > box) {
    w = (w * box + h / 2) / h;
    h = box;
  }
  // A very thin picture can round to nothing: 5000x1 into 100 gives height (100 + 2500) / 5000 =
  // 0, raised to 1 here.
  return {std::max<int64_t>(w, 1), std::max<int64_t>(h, 1)};
}

platform::Result<Decoded> decodeResized(const platform::Context& ctx, std::string_view bytes, Size target,
                                        int64_t box) {
  if (isPNG(bytes)) return decodePNG(ctx, bytes, target, box);
  if (isJPEG(bytes)) return decodeJPEG(ctx, bytes, target, box);
  if (isGIF(bytes)) return decodeGIF(ctx, bytes, target, box);
  if (isWebP(bytes)) return decodeWebP(ctx, bytes, target, box);
  return platform::Fail("image: unknown format");
}

platform::Result<Picture> decodePicture(std::string_view bytes) {
  auto decoded = decodeResized(platform::Context::Background(), bytes, Size{}, 0);
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(decoded->Image);
}

platform::Result<Picture> resizeNearest(const platform::Context& ctx, const Picture& source, int64_t width,
                                        int64_t height) {
  if (width <= 0 || height <= 0 || source.Width <= 0 || source.Height <= 0) {
    return platform::Fail("image has invalid dimensions");
  }
  if (!withinPixelLimit(width, height)) return std::unexpected(tooLarge(width, height));
  Picture out;
  out.Width = static_cast<int>(width);
  out.Height = static_cast<int>(height);
  out.Premultiplied = true;
  out.Pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  const size_t srcStride = static_cast<size_t>(source.Width) * 4;
  for (int64_t y = 0; y < height; ++y) {
    // Polled on each row here, not once in 64 as in the decoders.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    const int64_t sy = y * source.Height / height;
    const uint8_t* srcRow = source.Pixels.data() + srcStride * static_cast<size_t>(sy);
    uint8_t* dst = out.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    for (int64_t x = 0; x < width; ++x) {
      const uint8_t* px = srcRow + static_cast<size_t>(x * source.Width / width) * 4;
      uint8_t* o = dst + static_cast<size_t>(x) * 4;
      // Premultiplied pixels are copied as they are; multiplying them a second time would darken
      // them.
      if (source.Premultiplied) {
        std::memcpy(o, px, 4);
      } else {
        storePremultiplied(px, o);
      }
    }
  }
  return out;
}

platform::Result<std::string> encodePNG(const Picture& picture) {
  // One pixel that is not fully opaque is enough to keep the alpha channel for the whole picture.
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
      // Undoes the premultiplication with rounding: 100 at alpha 128 gives (25500 + 64) / 128 =
      // 199. Alpha 0 has no colour to recover and would divide by zero, and the cap handles a
      // colour stored larger than its alpha.
      if (picture.Premultiplied && a != 255) v = a == 0 ? 0 : std::min(255u, (v * 255 + a / 2) / a);
      o[c] = static_cast<uint8_t>(v);
    }
    if (!opaque) o[3] = static_cast<uint8_t>(a);
  }
  std::vector<png_bytep> rows(static_cast<size_t>(picture.Height));
  const size_t stride = static_cast<size_t>(picture.Width) * static_cast<size_t>(channels);
  // The pointers lead into |data|, which must keep its size until the encoder is done.
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = data.data() + y * stride;
  PNGSink sink;
  if (!pngEncodeRows(&sink, picture, opaque, &rows)) return platform::Fail("png: encoding failed");
  return std::move(sink.out);
}

// JPEG has no alpha, so the picture is laid over white. The result is opaque, where straight and
// premultiplied values are the same.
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
      // Brings both kinds of input to premultiplied form: straight 200 at alpha 128 becomes 100,
      // and the 127 of white let through makes 227. Alpha 0 ends as plain white.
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
  // Copied out before |sink| frees the encoder's buffer on return.
  return std::string(reinterpret_cast<const char*>(sink.buffer), sink.size);
}

}  // namespace quarn::media
