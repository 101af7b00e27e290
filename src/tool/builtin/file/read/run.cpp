/*
 * Carries out a read from the request to the tool result. run parses the input, resolves the path,
 * refuses what cannot or should not be read, and answers at once if the recorded read state still
 * matches. Otherwise it opens the file and takes one of four roads: a streamed window for text
 * with a limit, whole text, notebook, or media. Both text readers produce a TextView, so textRoad
 * formats, budgets, records and reports them in the same way. The state is recorded only after the
 * token budget has passed.
 */
#include "tool/builtin/file/read/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "environment/media/image/image.h"
#include "platform/file/file.h"
#include "platform/text/text.h"
#include "quarn/protocol/events.h"
#include "tool/builtin/file/codec.h"
#include "tool/builtin/file/helpers.h"
#include "tool/builtin/file/read/read_internal.h"
#include "tool/values.h"

namespace quarn::fileread {

namespace {

constexpr size_t kChunkBytes = 1 << 16;

constexpr std::string_view kMalwareReminder =
    "\n\n<system-reminder>\n"
    "Whenever you read a file, you should consider whether it would be considered malware. You CAN and SHOULD "
    "provide analysis of malware, what it is doing. But you MUST refuse to improve or augment the code. You can "
    "still analyze existing code, write reports, or answer questions about the code behavior.\n"
    "</system-reminder>\n";

std::string blockedMessage(std::string_view given) {
  return fmt::format("Cannot read '{}': this device file would block or produce infinite output.", given);
}

std::string tooLargeMessage(std::string_view given, int64_t size, int64_t max) {
  return fmt::format(
      "file is too large to read at once: {} ({} bytes, max {} bytes). Use offset and limit to read a specific "
      "range.",
      given, size, max);
}

// The lines a read shows, and what it knows of the whole file.
struct TextView {
  // The text recorded as read; the shown lines are spans of it (offsets, so
  // a moved view keeps them).
  std::string Storage;
  // Pairs of offset and length into Storage, in line order and without the line feed, so an empty
  // line is a pair of length 0.
  std::vector<std::pair<size_t, size_t>> Shown;
  // The returned view points into Storage and is valid only until Storage is moved or changed.
  std::string_view line(size_t i) const { return std::string_view(Storage).substr(Shown[i].first, Shown[i].second); }
  // Counts lines of the whole file, not of the window. It is 0 for an empty file, and a final line
  // feed opens one more, empty line: "a\n" has 2.
  int64_t Total = 0;
  std::string Encoding;
  std::string LineEnding;
};

// Walks decoded text, counting every line and keeping the window [first, last].
class LineWindow {
 public:
  LineWindow(int64_t first, int64_t last) : first_(first), last_(last) {}

  void Feed(std::string_view text) {
    // Separates an empty file from one with a single line, since line_ starts at 1 in both cases.
    if (!text.empty()) any_ = true;
    for (size_t i = 0; i < text.size();) {
      // A line outside the window without a carriage return is only counted,
      // a line feed found at a time (most of a large file lies outside).
      if (!pendingCR_ && !inWindow()) {
        const size_t lf = text.find('\n', i);
        const size_t end = lf == std::string_view::npos ? text.size() : lf;
        const void* cr = std::memchr(text.data() + i, '\r', end - i);
        if (cr == nullptr) {
          // The rest of this text only lengthens a line nobody asked for; the line ends when a
          // later chunk brings its break.
          if (lf == std::string_view::npos) break;
          ++counts_.LF;
          endLine();
          i = lf + 1;
          continue;
        }
        // What comes before the carriage return only lengthens the line.
        i = static_cast<size_t>(static_cast<const char*>(cr) - text.data());
      }
      feed(text[i++]);
    }
  }

  void Finish(TextView* view) {
    // A carriage return as the very last character has nothing after it to settle its kind, so it
    // is counted as a lone CR here.
    if (pendingCR_) ++counts_.CR;
    if (any_) {
      // The last line has no break to end it, so it is added here, even when it is empty.
      if (inWindow()) lines_.push_back(std::move(current_));
      view->Total = line_;
    }
    view->LineEnding = counts_.Label();
    // The window's lines joined by LF are both the storage and the record.
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) view->Storage.push_back('\n');
      view->Storage += lines_[i];
    }
    // Repeats the layout of Storage to find the spans: lines "ab" and "c" give "ab\nc" with spans
    // (0, 2) and (3, 1). The added 1 is the line feed between lines and must match the join above.
    size_t at = 0;
    for (const auto& line : lines_) {
      view->Shown.emplace_back(at, line.size());
      at += line.size() + 1;
    }
  }

  // Bytes kept for the window, with one more for each ended line in it. Feed does not enforce a
  // limit; the caller compares this after each chunk.
  int64_t WindowBytes() const { return bytes_; }

 private:
  void feed(char c) {
    // The line already ended at the carriage return. A line feed right after it only turns the
    // break into CRLF and is swallowed, so "a\r\nb" is two lines; any other character settles a
    // lone CR and is then handled as usual.
    if (pendingCR_) {
      pendingCR_ = false;
      if (c == '\n') {
        ++counts_.CRLF;
        return;
      }
      ++counts_.CR;
    }
    if (c == '\r') {
      pendingCR_ = true;
      endLine();
    } else if (c == '\n') {
      ++counts_.LF;
      endLine();
    } else if (inWindow()) {
      current_.push_back(c);
      ++bytes_;
    }
  }
  bool inWindow() const { return line_ >= first_ && line_ <= last_; }
  void endLine() {
    // The window test must come before line_ moves on, because it asks about the line that is
    // ending.
    if (inWindow()) {
      lines_.push_back(std::move(current_));
      ++bytes_;
    }
    current_.clear();
    ++line_;
  }

  int64_t first_, last_;
  int64_t line_ = 1;
  int64_t bytes_ = 0;
  bool any_ = false;
  bool pendingCR_ = false;
  std::string current_;
  std::vector<std::string> lines_;
  file::LineBreakCounts counts_;
};

// The length of the prefix of |data| that ends on a whole UTF-8 sequence.
size_t completeUTF8Prefix(std::string_view data) {
  const size_t n = data.size();
  // A sequence has at most 4 bytes, so an unfinished one shows its lead byte within the last 3.
  // For data ending in E2 80, the lead E2 is found at k = 2 and needs 3 bytes, so both are held
  // back for the next chunk.
  for (size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto b = static_cast<uint8_t>(data[n - k]);
    if ((b & 0xC0) == 0x80) continue;
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > k ? n - k : n;
  }
  // Three continuation bytes in a row, or no data, leave nothing to hold back. Malformed bytes
  // also stay in the prefix, where the validity check reports them.
  return n;
}

// The message is complete, path included, so run passes it to the user unchanged.
struct StreamFailure {
  std::string Message;
};

// Reads a text file in chunks, keeping only the lines of the window.
std::variant<TextView, StreamFailure> streamTextWindow(int fd, const ReadInput& input, std::string_view given,
                                                       int64_t size) {
  const int64_t first = std::max<int64_t>(input.Offset, 1);
  const int64_t last = first + input.Limit - 1;
  LineWindow window(first, last);
  std::string buffer;
  std::string carry;
  std::string decoded;
  char16_t pendingHigh = 0;
  bool decided = false;
  bool utf16 = false;
  int64_t total = 0;
  std::string chunk(kChunkBytes, '\0');
  auto decodeFailure = [&](std::string_view what) {
    return StreamFailure{fmt::format("{}: {}", what, given)};
  };
  bool eof = false;
  // Reading goes on past the window to the end of the file, because the total line count and the
  // line ending describe the whole file. The round in which read returns 0 still runs the body,
  // which lets leftover bytes be judged.
  while (!eof) {
    const ssize_t n = platform::RetryOnEintr([&] { return ::read(fd, chunk.data(), chunk.size()); });
    if (n < 0) return StreamFailure{fmt::format("failed to read {}: {}", given, platform::ErrnoText(errno))};
    eof = n == 0;
    total += n;
    // The running total is tested as well as the size at opening, so a file that grows during the
    // read still stops at the limit.
    if (total > file::kMaxFileBytes) {
      return StreamFailure{tooLargeMessage(given, std::max(size, total), file::kMaxFileBytes)};
    }
    buffer.append(chunk.data(), static_cast<size_t>(n));
    if (!decided) {
      // The UTF-8 mark takes 3 bytes and a read may return fewer, so the choice waits for 3 bytes
      // or the end. Until then the bytes stay in buffer.
      if (buffer.size() < 3 && !eof) continue;
      decided = true;
      if (buffer.size() >= 2 && buffer.starts_with("\xff\xfe")) {
        utf16 = true;
        buffer.erase(0, 2);
      } else if (buffer.starts_with("\xef\xbb\xbf")) {
        buffer.erase(0, 3);
      }
    }
    decoded.clear();
    if (utf16) {
      carry += buffer;
      // UTF-16 units are 2 bytes, so an odd last byte stays in carry: of 7 bytes, 6 are decoded
      // and 1 waits for the next chunk.
      const size_t whole = carry.size() & ~size_t{1};
      file::AppendUTF16LE(decoded, std::string_view(carry).substr(0, whole), &pendingHigh);
      carry.erase(0, whole);
      if (eof) {
        // A byte left at the end is half a unit and fails the read, while a high surrogate without
        // its partner is only replaced by U+FFFD.
        if (!carry.empty()) return decodeFailure("file is not valid UTF-16LE text");
        if (pendingHigh != 0) platform::AppendRune(decoded, 0xFFFD);
      }
      window.Feed(decoded);
    } else {
      carry += buffer;
      // At the end nothing more can complete a sequence, so the whole carry is validated and a
      // cut-off character is reported instead of silently lost.
      const size_t cut = eof ? carry.size() : completeUTF8Prefix(carry);
      const std::string_view part = std::string_view(carry).substr(0, cut);
      if (!platform::ValidUTF8(part)) return decodeFailure("file is not valid UTF-8 text");
      window.Feed(part);
      // The part is a view into carry, so this must follow the feed.
      carry.erase(0, cut);
    }
    buffer.clear();
    // Tested after each chunk, so the window can pass the limit by no more than what one chunk
    // decodes to.
    if (window.WindowBytes() > kMaxWindowBytes) {
      return StreamFailure{tooLargeMessage(given, std::max(size, total), kMaxWindowBytes)};
    }
  }
  TextView view;
  window.Finish(&view);
  view.Encoding = std::string(utf16 ? file::kEncodingUTF16LE : file::kEncodingUTF8);
  return view;
}

// The window of an already decoded text.
TextView wholeTextWindow(file::DecodedText decoded, const ReadInput& input) {
  TextView view;
  view.Encoding = std::move(decoded.Encoding);
  view.LineEnding = std::move(decoded.LineEnding);
  view.Storage = std::move(decoded.Text);
  // Taken after the move into the view, so the offsets below refer to the string that is kept.
  const std::string_view text = view.Storage;
  const int64_t first = std::max<int64_t>(input.Offset, 1);
  // A default limit below 1 means no end.
  const int64_t last = input.Limit < 1 ? INT64_MAX : first + input.Limit - 1;
  if (!text.empty()) {
    int64_t line = 1;
    size_t start = 0;
    while (true) {
      const size_t end = text.find('\n', start);
      // Lines outside the window are still walked to get the total. Storage keeps the full text
      // even when few lines are shown, unlike the streamed view, which stores only its window.
      if (line >= first && line <= last) {
        view.Shown.emplace_back(start, (end == std::string_view::npos ? text.size() : end) - start);
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
      ++line;
    }
    view.Total = line;
  }
  return view;
}

tool::Result dedupAnswer(const std::string& path, std::string_view given) {
  tool::Result r;
  r.Content.push_back(file::textBlock(
      "File unchanged since last read. The content from the earlier Read tool_result in this conversation is still "
      "current \xe2\x80\x94 refer to that instead of re-reading."));
  r.Metadata = jsonvalue::Object{{"file_path", path}, {"dedup", true}};
  r.StructuredOutput =
      jsonvalue::Object{{"type", "file_unchanged"}, {"file", jsonvalue::Object{{"filePath", given}}}};
  return r;
}

std::optional<tool::Result> readDedupResult(const std::string& path, const ReadInput& input, int64_t modifiedMs,
                                            const file::FileEnv& env) {
  if (!env.ReadStateFor) return std::nullopt;
  const std::optional<file::ReadState> state = env.ReadStateFor(path);
  // The state must come from a read, because the answer points to an earlier tool result. Limits
  // are compared only when the caller gave one; without one the stored number is merely the
  // default. Offsets are compared as given, so 0 and 1 do not match although they show the same
  // lines.
  if (!state || !state->FromRead || state->TimestampMs != modifiedMs || state->Offset != input.Offset ||
      state->HasLimit != input.HasLimit || (input.HasLimit && state->Limit != input.Limit)) {
    return std::nullopt;
  }
  return dedupAnswer(path, input.FilePath);
}

// Gets the shown lines without numbers, notes or reminders, and copies them because the event owns
// its content. StartLine is the offset as given.
void notifyFileRead(const platform::Context& ctx, const std::string& path, std::string_view content,
                    int64_t shown, const ReadInput& input, int64_t total, const tool::Request& request,
                    const file::FileEnv& env) {
  if (!env.ReadHandler) return;
  protocol::FileReadEvent event;
  event.Content = std::string(content);
  event.FilePath = path;
  event.NumLines = shown;
  event.StartLine = input.Offset;
  event.TotalLines = total;
  event.ToolName = request.Name;
  event.ToolUseID = request.ToolUseID;
  env.ReadHandler(ctx, event);
}

tool::Result textRoad(const platform::Context& ctx, const std::string& path, std::string_view ext,
                      const ReadInput& input, TextView view, int64_t modifiedMs, const tool::Request& request,
                      const file::FileEnv& env) {
  const int64_t first = std::max<int64_t>(input.Offset, 1);
  const int64_t shownCount = static_cast<int64_t>(view.Shown.size());
  // With offset 5, 3 lines shown and 10 in the file, the last shown line is 7, which is below 10,
  // so the result is truncated.
  const bool truncated = shownCount > 0 && first + shownCount - 1 < view.Total;
  std::string text;
  size_t reserve = 0;
  // The 12 leaves room for a tab, a line feed and a number of up to 10 digits; longer numbers only
  // cost a reallocation.
  for (const auto& [at, size] : view.Shown) reserve += size + 12;
  text.reserve(reserve);
  int64_t number = first;
  for (size_t i = 0; i < view.Shown.size(); ++i) {
    const fmt::format_int digits(number++);
    text.append(digits.data(), digits.size());
    text.push_back('\t');
    text += view.line(i);
    text.push_back('\n');
  }
  while (text.ends_with('\n')) text.pop_back();
  // Each shown line adds at least a number and a tab, so the text is empty only when no line was
  // shown: either the offset lies past the end or the file is empty.
  if (text.empty()) {
    text = view.Total > 0
               ? fmt::format("<system-reminder>Warning: the file exists but is shorter than the provided offset ({}). "
                             "The file has {} lines.</system-reminder>",
                             input.Offset, view.Total)
               : std::string("<system-reminder>Warning: the file exists but the contents are empty.</system-reminder>");
  }
  if (truncated) text += fmt::format("\n\n[truncated after {} lines]", shownCount);
  // The shown lines are one stretch of the storage, LF between them. The
  // read state keeps the storage, and a result that shows all of it shares it.
  size_t begin = 0;
  size_t length = 0;
  if (!view.Shown.empty()) {
    begin = view.Shown.front().first;
    length = view.Shown.back().first + view.Shown.back().second - begin;
  }
  // Must be worked out before the move below, which takes the text out of the view. For an empty
  // file both sides are 0.
  const bool wholeStorage = length == view.Storage.size();
  const tool::SharedText storage(std::move(view.Storage));
  const std::string_view content = storage.view().substr(begin, length);
  // The budget is tested on the bare lines, before anything is recorded or reported, so a refused
  // read leaves no state that a later call could take for a completed one.
  if (auto ok = file::validateReadTokenBudget(ctx, content, ext, env.ReadMaxTokens, env.TokenCounter); !ok) {
    return file::errorResult(ok.error().message());
  }
  if (!content.empty() && env.MemoryFreshnessNote) {
    if (std::string note = env.MemoryFreshnessNote(path, modifiedMs); !note.empty()) text = note + text;
  }
  // The literal has to stay equal to kSkipReminderModel in input.cpp. If they differ, longer names
  // that contain it no longer collapse to it and get the reminder after all.
  if (!content.empty() && canonicalFileReadModelName(env.CurrentModel) != "zadivo-grando-4-6") {
    text += kMalwareReminder;
  }
  // The record takes the full storage, which for a whole read can hold more than the lines shown;
  // the event below gets only the shown stretch.
  file::recordReadFileState(path, storage, false, input.Offset, input.Limit, input.HasLimit, env);
  notifyFileRead(ctx, path, content, shownCount, input, view.Total, request, env);

  tool::Result r;
  r.Content.push_back(file::textBlock(std::move(text)));
  r.Metadata = jsonvalue::Object::New();
  r.Metadata.Set("file_path", path);
  r.Metadata.Set("encoding", view.Encoding);
  r.Metadata.Set("line_ending", view.LineEnding);
  r.Metadata.Set("line_count", view.Total);
  r.Metadata.Set("returned_lines", shownCount);
  r.Metadata.Set("truncated", truncated);
  jsonvalue::Object fileObject = jsonvalue::Object::New();
  fileObject.Set("filePath", input.FilePath);
  // Shares the stored text when all of it is shown; otherwise a value is made from the shown
  // stretch.
  fileObject.Set("content", wholeStorage ? storage.value() : jsonvalue::Value(content));
  fileObject.Set("encoding", view.Encoding);
  fileObject.Set("lineEnding", view.LineEnding);
  fileObject.Set("numLines", shownCount);
  fileObject.Set("startLine", input.Offset);
  fileObject.Set("totalLines", view.Total);
  r.StructuredOutput = jsonvalue::Object::New();
  r.StructuredOutput.Set("type", "text");
  r.StructuredOutput.Set("file", std::move(fileObject));
  return r;
}

// Decodes the notebook twice, once for the text the model sees and once for the cells in the
// structured output. Offset and limit do not narrow a notebook; they are only recorded with its
// state.
tool::Result notebookRoad(const platform::Context& ctx, const std::string& path, std::string_view ext,
                          const ReadInput& input, const file::DecodedText& decoded, const file::FileEnv& env) {
  auto failed = [&](const platform::Error& e) {
    return file::errorResult(fmt::format("failed to read notebook {}: {}", input.FilePath, e.message()));
  };
  auto rendered = ReadNotebookText(decoded.Text);
  if (!rendered) return failed(rendered.error());
  auto cells = ReadNotebookCells(decoded.Text);
  if (!cells) return failed(cells.error());
  const jsonvalue::Value cellsValue = cells->IsNull() ? jsonvalue::Value() : jsonvalue::Value(*cells);
  const std::string json = tool::FormatJSON(cellsValue.IsAbsent() ? jsonvalue::Value(nullptr) : cellsValue);
  // The limit applies to the JSON of the cells, not to the file, which is why run leaves notebooks
  // out of its own ReadMaxBytes test. A ReadMaxBytes below 1 turns it off.
  if (env.ReadMaxBytes >= 1 && static_cast<int64_t>(json.size()) > env.ReadMaxBytes) {
    return file::errorResult(fmt::format(
        "notebook content is too large to read at once: {} ({} bytes, max {} bytes). Use Bash with jq to read a "
        "specific cell range.",
        input.FilePath, json.size(), env.ReadMaxBytes));
  }
  if (auto ok = file::validateReadTokenBudget(ctx, json, ext, env.ReadMaxTokens, env.TokenCounter); !ok) {
    return file::errorResult(ok.error().message());
  }
  // The recorded text is the cells' JSON, not the rendered text and not the bytes of the file.
  file::recordReadFileState(path, tool::SharedText(json), false, input.Offset, input.Limit, input.HasLimit, env);
  tool::Result r;
  r.Content.push_back(file::textBlock(std::move(*rendered)));
  r.Metadata = jsonvalue::Object{{"file_path", path},
                                 {"encoding", decoded.Encoding},
                                 {"line_ending", decoded.LineEnding},
                                 {"notebook", true}};
  jsonvalue::Object fileObject = jsonvalue::Object::New();
  fileObject.Set("filePath", input.FilePath);
  fileObject.Set("cells", cellsValue);
  fileObject.Set("encoding", decoded.Encoding);
  fileObject.Set("lineEnding", decoded.LineEnding);
  r.StructuredOutput = jsonvalue::Object{{"type", "notebook"}, {"file", std::move(fileObject)}};
  return r;
}

// The order goes from cheap to costly: refusals by name, then by stat, then the repeat check, then
// sizes, and only then opening and reading. Messages mostly name the path as given, while the work
// is done on the resolved one.
tool::Result run(const platform::Context& ctx, const tool::Request& request, const file::FileEnv& env) {
  auto parsed = parseReadInput(request.Input, env.DefaultLineLimit);
  if (!parsed) return file::errorResult(parsed.error().message());
  const ReadInput& input = *parsed;
  const std::string& given = input.FilePath;
  std::string path = env.ResolvePath(given);
  std::string ext = file::fileExtension(path);
  // Device paths are refused by name before the file system is touched.
  if (file::IsBlockedDevicePath(path)) return file::errorResult(blockedMessage(given));
  if (file::hasUnsupportedBinaryExtension(path)) {
    return file::errorResult(fmt::format("This tool cannot read binary files. The file appears to be a binary {} "
                                         "file. Please use appropriate tools for binary file analysis.",
                                         platform::ToLower(ext)));
  }
  struct stat st;
  int statErrno = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
  if (statErrno == ENOENT) {
    // A missing file gets one more try under an alternate name. If that is missing too, the error
    // stays ENOENT and names the first path; another failure replaces it.
    if (std::string alternate = file::AlternateScreenshotPath(path); !alternate.empty()) {
      struct stat alt;
      if (::stat(alternate.c_str(), &alt) == 0) {
        path = alternate;
        // The extension has to follow the new path, since later steps choose the road by it.
        ext = file::fileExtension(path);
        st = alt;
        statErrno = 0;
      } else if (errno != ENOENT) {
        statErrno = errno;
      }
    }
  }
  if (statErrno == ENOENT) return file::errorResult(file::MissingFileMessage(path, env.WorkingDirectory));
  if (statErrno != 0) {
    return file::errorResult(
        fmt::format("failed to read {}: {}", given, platform::MakePathError("stat", path, statErrno).message()));
  }
  if (S_ISDIR(st.st_mode)) return file::errorResult(fmt::format("path is a directory: {}", given));
  // A pipe, socket or device would block the call or never end.
  if (!S_ISREG(st.st_mode)) return file::errorResult(blockedMessage(given));
  // Whole milliseconds, with the rest cut off: 5 s and 1999999 ns give 5001. The repeat check
  // needs an exact match with the stored value, so the unit must agree.
  const int64_t modifiedMs =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<int64_t>(st.st_mtim.tv_nsec) / 1000000;
  // An unchanged file is answered here, before it is opened and before its path is reported to
  // RecordSkillPath.
  if (auto hit = readDedupResult(path, input, modifiedMs, env)) return std::move(*hit);
  if (!file::fileEnvTruthy({file::kSimpleEnv}) && env.RecordSkillPath) env.RecordSkillPath(path);

  const int64_t size = st.st_size;
  const bool media = file::isMediaReadPath(path);
  const bool notebook = platform::ToLower(ext) == ".ipynb";
  // A given limit lifts this test because streaming keeps only the window; media and notebooks
  // have their own limits. The fixed maximum below holds for every road.
  if (env.ReadMaxBytes >= 1 && !input.HasLimit && !media && !notebook && size > env.ReadMaxBytes) {
    return file::errorResult(tooLargeMessage(given, size, env.ReadMaxBytes));
  }
  if (size > file::kMaxFileBytes) return file::errorResult(tooLargeMessage(given, size, file::kMaxFileBytes));
  const std::string shown = env.DisplayPath ? env.DisplayPath(path) : path;
  const bool image = media::ImageMimeType(path).has_value();
  if (media && size > env.MediaMaxBytes) {
    return file::errorResult(mediaTooLargeMessage(image ? "image" : "pdf", shown, size));
  }

  int64_t openedSize = 0;
  auto fd = platform::OpenRegularFile(path, {}, &openedSize);
  if (!fd) {
    // The type is tested again on opening, because the path may lead to something else than it did
    // at the stat above.
    if (platform::RefusalOf(fd.error()) == platform::FileRefusal::kNotRegular) {
      return file::errorResult(blockedMessage(given));
    }
    return file::errorResult(fmt::format("failed to read {}: {}", given, fd.error().message()));
  }
  // Only text with a given limit is streamed. A read cut by the default limit still loads the
  // whole file, so its record covers all of the text.
  if (input.HasLimit && !media && !notebook) {
    auto streamed = streamTextWindow(fd->get(), input, given, openedSize);
    if (auto* failure = std::get_if<StreamFailure>(&streamed)) return file::errorResult(failure->Message);
    return textRoad(ctx, path, ext, input, std::move(std::get<TextView>(streamed)), modifiedMs, request, env);
  }

  int64_t max = file::kMaxFileBytes;
  if (media) {
    max = env.MediaMaxBytes;
  } else if (!notebook && !input.HasLimit && env.ReadMaxBytes >= 1) {
    max = env.ReadMaxBytes;
  }
  auto bytes = platform::ReadAll(fd->get(), static_cast<size_t>(max));
  if (!bytes) {
    // An error number marks a failed system call; an error without one is taken as the size limit
    // being exceeded.
    if (platform::ErrnoOf(bytes.error()) != 0) {
      return file::errorResult(fmt::format("failed to read {}: {}", given,
                                           platform::MakePathError("read", path, platform::ErrnoOf(bytes.error())).message()));
    }
    // The file grew past the limit while it was read.
    if (media) return file::errorResult(mediaTooLargeMessage(image ? "image" : "pdf", shown, max + 1));
    // The true size is unknown at this point, so the message gives at least max + 1, the smallest
    // size over the limit.
    return file::errorResult(tooLargeMessage(given, std::max(size, max + 1), max));
  }
  // Media must return before the decoding below, which takes the bytes away. The type is left
  // empty because the image road detects it from the content.
  if (image) return readMediaFileResult(ctx, path, *bytes, "image", input, "", env);
  if (media) return readMediaFileResult(ctx, path, *bytes, "pdf", input, "application/pdf", env);
  auto decoded = file::DecodeTextFileInPlace(std::move(*bytes));
  if (!decoded) return file::errorResult(fmt::format("{}: {}", decoded.error().message(), given));
  if (notebook) return notebookRoad(ctx, path, ext, input, *decoded, env);
  return textRoad(ctx, path, ext, input, wholeTextWindow(std::move(*decoded), input), modifiedMs, request, env);
}

}  // namespace

// Refusals and read failures arrive as ordinary tool results with an error message, so the outer
// Result holds a value whenever run returns.
platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request,
                                   const file::FileEnv& env) {
  return run(ctx, request, env);
}

}  // namespace quarn::fileread
