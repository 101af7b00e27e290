// The groups a compaction re-attaches after its summary: read files, the
// plan, the task list and background agents.

#include "agent/runtime/post_compact.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "agent/query/file.h"
#include "agent/query/plan.h"
#include "agent/query/tasks.h"
#include "agent/runtime/facts.h"
#include "agent/runtime/listings.h"
#include "agent/runtime/mcp_reminders.h"
#include "agent/runtime/post_compact_internal.h"
#include "agent/runtime/runtime.h"
#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_messages_internal.h"
#include "config/config.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/tasklist/details.h"

namespace quarn::runtime {

namespace {

// Builds the payload groups that are put back after a compaction and hands them to the compaction
// state by group name. For files, the read paths are resolved, stripped of duplicates, ranked by
// age, streamed through a normaliser and a tracker, cut to a token limit and packed into a shared
// budget. Plan, task and agent data take a shorter path from live state through a filter into
// reminder payloads. The builders are free functions without shared state; the Runtime methods at
// the end gather their inputs, copying configuration under mu_ and releasing the lock before
// building.
constexpr std::string_view kUTF8ByteOrderMark = "\xEF\xBB\xBF";
constexpr size_t kCompactFileReadChunk = 64 * 1024;
// A text longer than this is never shown by the file renderer, only named,
// so a restored file keeps at most this much of its normalised text.
constexpr size_t kCompactFileKeepBytes = static_cast<size_t>(query::kMaxInlineTextFileBytes);

// Turns "\r\n" and lone "\r" into "\n" and drops a leading byte-order mark,
// over a text that arrives in pieces.
class CompactTextNormalizer {
 public:
  // Holds back the opening bytes until three have arrived, because a byte-order mark may be split
  // over several pieces. Output is appended to |out|, so the caller clears it between pieces.
  void feed(std::string_view in, std::string& out) {
    if (!headDone_) {
      const size_t take = std::min(in.size(), kUTF8ByteOrderMark.size() - head_.size());
      head_.append(in.substr(0, take));
      in.remove_prefix(take);
      if (head_.size() < kUTF8ByteOrderMark.size()) return;
      settleHead(out);
    }
    convert(in, out);
  }
  // Must run after the last piece. It releases a text shorter than three bytes, still waiting in
  // head_, and then a final "\r" whose successor never came. The head goes first because
  // converting it can itself leave a "\r" pending.
  void finish(std::string& out) {
    if (!headDone_) settleHead(out);
    if (pendingCR_) out.push_back('\n');
    pendingCR_ = false;
  }

 private:
  // A head that is not the mark is ordinary text and goes through the same conversion, so a "\r"
  // in the opening bytes is handled like one further on.
  void settleHead(std::string& out) {
    headDone_ = true;
    const std::string head = std::move(head_);
    if (head != kUTF8ByteOrderMark) convert(head, out);
  }
  void convert(std::string_view in, std::string& out) {
    while (!in.empty()) {
      // A "\r" is written one step late, once the next byte is known, so a pair split between
      // pieces still gives one line feed: "a\r" then "\nb" yields "a\nb". In "\r\r\n" the first
      // "\r" meets another "\r" and the second swallows the "\n", giving two line feeds.
      if (pendingCR_) {
        pendingCR_ = false;
        out.push_back('\n');
        if (in.front() == '\n') in.remove_prefix(1);
        continue;
      }
      const size_t cr = in.find('\r');
      if (cr == std::string_view::npos) {
        out.append(in);
        return;
      }
      out.append(in.substr(0, cr));
      pendingCR_ = true;
      in.remove_prefix(cr + 1);
    }
  }

  bool headDone_ = false;
  // The bytes held back while the mark is undecided, at most three; unused once headDone_ is set.
  std::string head_;
  // A "\r" has been consumed but its line feed is not written yet. It survives from one feed to
  // the next.
  bool pendingCR_ = false;
};

// Follows a normalised text piece by piece: its length, its line feeds, the
// first |keep| bytes, and whether its trimmed form reaches |overBytes|.
class CompactTextTracker {
 public:
  CompactTextTracker(size_t keep, uint64_t overBytes) : keep_(keep), overBytes_(overBytes) {}

  // The scan runs before length_ grows, because it takes length_ as the offset at which this piece
  // starts. Adding the size first would shift firstText_ and the offsets measured from it.
  void add(std::string_view piece) {
    if (piece.empty()) return;
    lineFeeds_ += static_cast<int64_t>(std::count(piece.begin(), piece.end(), '\n'));
    if (kept_.size() < keep_) kept_.append(piece.substr(0, keep_ - kept_.size()));
    if (!over_) scan(piece);
    length_ += piece.size();
  }
  // Decodes the bytes of a sequence that the text's end cut short, which would otherwise be left
  // out of the measured span. Call it after the last add and before reading over().
  void finish() {
    if (!over_ && !carry_.empty()) {
      std::string rest = std::move(carry_);
      carry_.clear();
      scanFrom(rest, length_ - rest.size(), true);
    }
  }

  uint64_t length() const { return length_; }
  // A trailing line feed opens one more line: "a\nb\n" has two line feeds and counts as three
  // lines. An empty text has none.
  int64_t lines() const { return length_ == 0 ? 0 : lineFeeds_ + 1; }
  bool over() const { return over_; }
  // Moves the kept text out, so take it once, after the last add.
  std::string takeKept() { return std::move(kept_); }

 private:
  void scan(std::string_view piece) {
    if (carry_.empty()) {
      scanFrom(piece, length_, false);
      return;
    }
    std::string joined = std::move(carry_);
    carry_.clear();
    // The carried bytes are already counted in length_, so the joined text starts that many bytes
    // earlier. With length_ at 100 and two bytes carried, the base is 98.
    const uint64_t base = length_ - joined.size();
    joined.append(piece);
    scanFrom(joined, base, false);
  }
  // Decodes runes of |text| (at offset |base| of the whole); a sequence cut
  // by the piece's end waits for the next piece unless |last|.
  void scanFrom(std::string_view text, uint64_t base, bool last) {
    size_t i = 0;
    while (i < text.size()) {
      const auto lead = static_cast<unsigned char>(text[i]);
      // The sequence length as the lead byte announces it. A stray continuation byte counts as
      // one, so it is decoded at once and does not wait for more input.
      const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      // At most three bytes are carried, since a four-byte sequence missing its end has no more
      // than that. With |last| set nothing further can arrive, so the fragment is decoded as it
      // stands.
      if (!last && i + need > text.size()) {
        carry_.assign(text.substr(i));
        return;
      }
      size_t size = 1;
      const char32_t rune = platform::DecodeRune(text, i, &size);
      // Guarantees progress: a decoded size of zero would otherwise loop here for ever.
      if (size == 0) size = 1;
      if (!platform::IsSpace(rune)) {
        if (!firstText_) firstText_ = base + i;
        // The span runs from the first non-space rune to the end of the current one. It is tested
        // at non-space runes only, so trailing white space does not count unless more text follows
        // it. Once the limit is reached the scan stops for good, while length and line feeds are
        // still counted.
        if (base + i + size - *firstText_ >= overBytes_) {
          over_ = true;
          return;
        }
      }
      i += size;
    }
  }

  size_t keep_;
  uint64_t overBytes_;
  std::string kept_;
  uint64_t length_ = 0;
  int64_t lineFeeds_ = 0;
  // Offset in the whole normalised text of the first rune that is not white space; empty while
  // only white space has been seen.
  std::optional<uint64_t> firstText_;
  bool over_ = false;
  std::string carry_;
};

// The longest prefix of |text| that is valid UTF-8.
std::string_view validUTF8Prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t size = 0;
    const char32_t rune = platform::DecodeRune(text, i, &size);
    // A replacement character that really stands in the text is three bytes long, so the size
    // tells it apart from a decoding failure. A rune cut by the end of |text| also stops the loop
    // here, leaving the prefix on a rune boundary.
    if (rune == 0xFFFD && size <= 1) break;
    i += size;
  }
  return text.substr(0, i);
}

// The cut itself: the budget's valid prefix up to its last line break, and
// the note.
std::string cutCompactFileContent(std::string_view text, int64_t tokenLimit) {
  // Four bytes stand for one token, and the note's own length comes out of the allowance, so text
  // and note together stay within tokenLimit * 4 bytes. The clamp at zero covers a limit too small
  // for the note, where the note alone may exceed it.
  const int64_t budget =
      std::max<int64_t>(tokenLimit * 4 - static_cast<int64_t>(kCompactFileTruncationNote.size()), 0);
  std::string_view kept = validUTF8Prefix(text.substr(0, std::min<size_t>(static_cast<size_t>(budget), text.size())));
  // Drops the partial last line: seven bytes of "ab\ncd\nef" are "ab\ncd\ne", which is cut at
  // offset 5 to "ab\ncd". A line feed at offset 0 is ignored because cutting there would leave
  // nothing, and a prefix without any line feed keeps its partial line.
  if (const size_t feed = kept.rfind('\n'); feed != std::string_view::npos && feed > 0) kept = kept.substr(0, feed);
  kept = platform::TrimTrailingLineEnds(kept);
  // With no text left to follow, the note is returned without its first two bytes.
  if (kept.empty()) return std::string(kCompactFileTruncationNote.substr(2));
  return std::string(kept) + std::string(kCompactFileTruncationNote);
}

// "type" is set after the clone, so it overrides a "type" already among the fields, and the
// caller's object stays unchanged.
jsonvalue::Object compactAttachmentOf(std::string_view type, const jsonvalue::Object& fields) {
  jsonvalue::Object attachment = jsonvalue::CloneMap(fields);
  attachment.Set("type", type);
  return attachment;
}

// Gives the renderers two views of the same data: "content" on its own, and all fields plus the
// type in Additional.
protocol::AttachmentMessage compactAttachmentMessage(std::string_view type, const jsonvalue::Object& fields) {
  protocol::AttachmentMessage a;
  a.Type = std::string(type);
  a.Content = fields.Get("content");
  a.Additional = compactAttachmentOf(type, fields);
  return a;
}

// The reminder payloads of a rendered text: none for a blank one.
std::vector<jsonvalue::Object> compactReminderPayloads(std::string_view sessionID, std::string_view group,
                                                       std::string_view text) {
  if (platform::IsBlank(text)) return {};
  return {compactMetaUserPayload(sessionID, group, text)};
}

// The order of |keys| is the order of preference. A missing or blank value falls through to the
// next key, and "" means that none of them had text.
std::string firstCompactString(const jsonvalue::Object& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = jsonvalue::TrimmedStringValue(object.Get(key));
    if (!text.empty()) return text;
  }
  return "";
}

std::string asyncAgentTaskID(const jsonvalue::Object& task) { return firstCompactString(task, {"agent_id", "id"}); }

int64_t asyncAgentStartTime(const jsonvalue::Object& task) {
  for (std::string_view key : {"start_time", "startTime", "created_at", "createdAt"}) {
    const jsonvalue::Value& v = task.Get(key);
    // A timestamp held as a string is passed over, even when its text is a number, and the next
    // key is tried. A task with no usable key gets 0 and so sorts ahead of tasks with a positive
    // start time.
    if (v.IsString()) continue;
    if (auto n = jsonvalue::IntValueStrict(v)) return *n;
  }
  return 0;
}

// For a task in any state but "running" the summary is its error text, which is blank when there
// is none. A running task reports its nested progress summary first, then the flat fields in
// order.
std::string asyncAgentDeltaSummary(const jsonvalue::Object& task, std::string_view status) {
  if (status != "running") return jsonvalue::TrimmedStringValue(task.Get("error"));
  std::string progress = jsonvalue::TrimmedStringValue(task.Get("progress").Get("summary"));
  if (!progress.empty()) return progress;
  return firstCompactString(task, {"progressSummary", "agentSummary", "summary"});
}

}  // namespace

// Messages without a raw object are dropped, since there is nothing to tag. The group name is set
// on a clone, so the received messages are not altered.
std::vector<jsonvalue::Object> compactRawMessages(std::string_view group,
                                                  const std::vector<protocol::ReceivedMessage>& messages) {
  const std::string name = platform::TrimSpace(group);
  std::vector<jsonvalue::Object> out;
  for (const auto& message : messages) {
    if (message.Raw.IsNull() || message.Raw.empty()) continue;
    jsonvalue::Object payload = jsonvalue::CloneMap(message.Raw);
    payload.Set(kSourceAttachmentTypeKey, name);
    out.push_back(std::move(payload));
  }
  return out;
}

std::string resolveCompactReadFilePath(std::string_view path, std::string_view projectRoot) {
  std::string p = platform::TrimSpace(path);
  if (p.empty()) return "";
  // Home expansion comes before the test for a leading slash, so an expanded path counts as
  // absolute and is not joined to the project root.
  p = config::ExpandHome(p);
  if (p.starts_with('/')) return platform::Clean(p);
  const std::string root = platform::TrimSpace(projectRoot);
  if (!root.empty()) return platform::Clean(platform::Join(root, p));
  // Without a project root a relative path is resolved by Abs; should that fail, the cleaned
  // relative path is still returned, so a non-blank input is not lost.
  if (auto absolute = platform::Abs(p)) return platform::Clean(*absolute);
  return platform::Clean(p);
}

// The form in which paths are compared, not shown. Exclusions and candidates must both pass
// through here, or two spellings of one file would not match.
std::string compactFilePathKey(std::string_view path) {
  const std::string p = platform::TrimSpace(path);
  if (p.empty()) return "";
  auto absolute = platform::Abs(p);
  return platform::Clean(absolute ? *absolute : p);
}

std::vector<PostCompactFileCandidate> selectedPostCompactFileCandidates(
    const context::ReadFileState& readFiles, const std::set<std::string, std::less<>>& excludedKeys,
    std::string_view projectRoot) {
  std::vector<PostCompactFileCandidate> candidates;
  std::set<std::string, std::less<>> taken;
  for (const auto& [path, mtime] : readFiles) {
    std::string display = platform::TrimSpace(path);
    if (display.empty()) continue;
    std::string resolved = resolveCompactReadFilePath(display, projectRoot);
    std::string key = compactFilePathKey(resolved);
    // The insert comes last so that it records accepted keys only. When two entries share a key,
    // the first one met in |readFiles| supplies the display path and the time.
    if (key.empty() || excludedKeys.contains(key) || !taken.insert(key).second) continue;
    candidates.push_back({.DisplayPath = std::move(display), .MTime = mtime, .ReadPath = std::move(resolved)});
  }
  // Newest first, with the path deciding between equal times so that the selection does not depend
  // on the map's order. The cut to kMaxRestoredFiles must follow the sort, or recent files could
  // be dropped for older ones.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.MTime != b.MTime) return a.MTime > b.MTime;
    return a.ReadPath < b.ReadPath;
  });
  if (candidates.size() > kMaxRestoredFiles) candidates.resize(kMaxRestoredFiles);
  return candidates;
}

std::string normalizeCompactFileContent(std::string_view text) {
  CompactTextNormalizer normalizer;
  std::string out;
  // Normalising never lengthens the text, so one reservation of the input size is enough.
  out.reserve(text.size());
  normalizer.feed(text, out);
  normalizer.finish(out);
  return out;
}

// Uses the same rule as CompactTextTracker::lines, so a text counted whole and one counted in
// pieces give the same number.
int64_t compactFileLineCount(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// A zero byte within the first kBinaryProbeBytes marks the content as binary; one beyond that
// window is not looked for.
bool compactFileLooksBinary(std::string_view head) {
  head = head.substr(0, std::min(head.size(), kBinaryProbeBytes));
  return std::memchr(head.data(), 0, head.size()) != nullptr;
}

// Four bytes to a token, rounded up: 4 bytes give 1, 5 bytes give 2 and an empty text gives 0.
int64_t estimateCompactTextTokens(std::string_view text) { return static_cast<int64_t>((text.size() + 3) / 4); }

// Measures the encoded JSON rather than the file text, so keys, wrappers and escapes count towards
// the budget as well. Returns 0 when the encoding fails.
int64_t estimateCompactPayloadTokens(const std::vector<jsonvalue::Object>& payloads) {
  jsonvalue::List list = jsonvalue::List::New(payloads.size());
  for (const auto& payload : payloads) list.Append(payload);
  auto text = jsonvalue::Encode(jsonvalue::Value(list), {.EscapeHTML = true});
  if (!text) return 0;
  return estimateCompactTextTokens(platform::TrimSpaceView(*text));
}

platform::TruncatedText truncateCompactFileContent(std::string_view text, int64_t tokenLimit) {
  const std::string_view trimmed = platform::TrimSpaceView(text);
  // The size test ignores surrounding white space, while the cut works on the untrimmed text. With
  // a limit of 10, 40 trimmed bytes estimate to 10 tokens and stay whole, but 41 estimate to 11
  // and are cut. A limit of zero or less returns the text unchanged.
  if (trimmed.empty() || tokenLimit <= 0 || estimateCompactTextTokens(trimmed) <= tokenLimit ||
      tokenLimit * 4 >= static_cast<int64_t>(text.size())) {
    return {.Text = std::string(text), .Truncated = false};
  }
  return {.Text = cutCompactFileContent(text, tokenLimit), .Truncated = true};
}

std::optional<CompactFileText> readCompactFileText(std::string_view path) {
  // Opened without blocking and judged by the open descriptor: a named pipe,
  // a device or a directory is refused before anything is read.
  auto fd = platform::OpenRegularFile(path);
  if (!fd) return std::nullopt;
  // The trimmed text is over the limit once it spans 4 * limit + 1 bytes.
  CompactTextTracker tracker(kCompactFileKeepBytes, static_cast<uint64_t>(kRestoredFileTokenLimit) * 4 + 1);
  CompactTextNormalizer normalizer;
  std::string raw(kCompactFileReadChunk, '\0');
  std::string normalised;
  size_t probed = 0;
  // Reads to the end of the file even after the kept part is full, because the line count and the
  // over-limit answer concern the whole text. Memory stays bounded, as one chunk and the kept
  // prefix are all that is held.
  for (;;) {
    const ssize_t n = platform::RetryOnEintr([&] { return ::read(fd->get(), raw.data(), raw.size()); });
    // A failed read discards what was gathered so far, so a partial text is not passed off as the
    // file.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const std::string_view piece(raw.data(), static_cast<size_t>(n));
    // A read may return less than the probe window, so the check goes on over later pieces until
    // kBinaryProbeBytes have been covered. It looks at the raw bytes, before normalising.
    if (probed < kBinaryProbeBytes && compactFileLooksBinary(piece.substr(0, kBinaryProbeBytes - probed))) {
      return std::nullopt;
    }
    probed += piece.size();
    normalised.clear();
    normalizer.feed(piece, normalised);
    tracker.add(normalised);
  }
  normalised.clear();
  // The normaliser is finished first, because it may still release held bytes that the tracker has
  // to count; only then can the tracker close.
  normalizer.finish(normalised);
  tracker.add(normalised);
  tracker.finish();
  CompactFileText out;
  // Measured on the normalised text, so a file with "\r\n" line ends may be larger on disk and
  // still be whole. When this is true, Text holds everything.
  out.Whole = tracker.length() <= kCompactFileKeepBytes;
  out.TotalLines = tracker.lines();
  out.OverLimit = tracker.over();
  out.Text = tracker.takeKept();
  return out;
}

std::optional<protocol::AttachmentMessage> readFileCompactAttachment(const PostCompactFileCandidate& candidate) {
  auto file = readCompactFileText(candidate.ReadPath);
  if (!file) return std::nullopt;
  std::string content;
  bool cut = false;
  // A whole text goes through the usual size test and may come back uncut. A longer one is known
  // only by its prefix, so the tracker's verdict on the full text decides, and the prefix is cut
  // directly.
  if (file->Whole) {
    platform::TruncatedText restored = truncateCompactFileContent(file->Text, kRestoredFileTokenLimit);
    content = std::move(restored.Text);
    cut = restored.Truncated;
  } else if (file->OverLimit) {
    content = cutCompactFileContent(file->Text, kRestoredFileTokenLimit);
    cut = true;
  } else {
    // A short text padded with more white space than the renderer would
    // show: nothing worth restoring.
    return std::nullopt;
  }
  // A cut text is exempt because it carries at least the note.
  if (!cut && platform::IsBlank(content)) return std::nullopt;
  const std::string display = platform::TrimSpace(candidate.DisplayPath);
  jsonvalue::Object fileObject{{"file_path", display},
                               {"content", content},
                               {"start_line", 1},
                               {"total_lines", jsonvalue::Value::Int64(file->TotalLines)}};
  jsonvalue::Object fields{{"content", jsonvalue::Object{{"type", "text"}, {"file", fileObject}}},
                           {"filename", display}};
  return compactAttachmentMessage("file", fields);
}

std::vector<jsonvalue::Object> buildSingleReadFileCompactMessages(std::string_view sessionID,
                                                                  const PostCompactFileCandidate& candidate) {
  auto attachment = readFileCompactAttachment(candidate);
  if (!attachment) return {};
  return compactRawMessages(kFileRestoreGroup, query::BuildFileAttachmentMessages(sessionID, *attachment));
}

std::vector<jsonvalue::Object> buildReadFileCompactMessages(std::string_view sessionID,
                                                            const std::vector<PostCompactFileCandidate>& candidates) {
  std::vector<jsonvalue::Object> out;
  int64_t total = 0;
  for (const auto& candidate : candidates) {
    std::vector<jsonvalue::Object> payloads = buildSingleReadFileCompactMessages(sessionID, candidate);
    if (payloads.empty()) continue;
    const int64_t size = estimateCompactPayloadTokens(payloads);
    // A file that does not fit is skipped rather than ending the loop, so a smaller, older one can
    // still use the room. With a budget of 100 and sizes 60, 50 and 30, the first and third are
    // kept for a total of 90. Reaching the budget exactly is allowed.
    if (total + size > kRestoredFilesTokenBudget) continue;
    total += size;
    for (auto& payload : payloads) out.push_back(std::move(payload));
  }
  return out;
}

std::string planPathForSlug(std::string_view configDir, const std::optional<std::string>& slug) {
  if (!slug) return "";
  const std::string trimmed = platform::TrimSpace(*slug);
  // The slug must be a single file name: separators and the two dot names would lead out of the
  // "plans" directory. A refused slug gives "", which callers treat as having no plan.
  if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
      trimmed.find_first_of("/\\") != std::string::npos) {
    return "";
  }
  return platform::Join(configDir, "plans", trimmed + ".md");
}

std::vector<jsonvalue::Object> buildPlanFileReferenceCompactMessages(std::string_view sessionID,
                                                                     std::string_view planPath) {
  const std::string path = platform::TrimSpace(planPath);
  if (path.empty()) return {};
  // Bounded and regular files only: the plan path can come from a tool call.
  auto content = executor::readPlanFile(path);
  if (!content || platform::IsBlank(*content)) return {};
  const auto attachment = compactAttachmentMessage(
      kPlanFileReferenceGroup, jsonvalue::Object{{"plan_file_path", path}, {"plan_content", *content}});
  return compactReminderPayloads(sessionID, kPlanFileReferenceGroup, query::PlanFileReference(attachment));
}

// The reminder does not depend on the plan file being there; its absence is reported through
// plan_exists. Outside plan mode the result is empty.
std::vector<jsonvalue::Object> buildPlanModeCompactMessages(std::string_view sessionID, bool active,
                                                            std::string_view planPath) {
  if (!active) return {};
  const std::string path(planPath);
  const auto attachment = compactAttachmentMessage(kPlanModeGroup, jsonvalue::Object{
                                                                       {"plan_exists", executor::planFileExists(path)},
                                                                       {"plan_file_path", path},
                                                                       {"reminder_type", "full"},
                                                                       {"is_sub_agent", false},
                                                                       {"source", "post_compact"},
                                                                       {"attachment_type", "plan_mode"},
                                                                   });
  return compactReminderPayloads(sessionID, kPlanModeGroup, query::PlanMode(attachment));
}

std::vector<jsonvalue::Object> buildTaskListCompactMessages(std::string_view sessionID,
                                                            const std::vector<jsonvalue::Object>& tasks) {
  jsonvalue::List items = jsonvalue::List::New();
  for (const auto& task : tasks) {
    // Entries for which TaskListDetails yields nothing are left out, and if no entry remains there
    // is no payload at all.
    if (tasklist::TaskListDetails(task)) items.Append(jsonvalue::CloneMap(task));
  }
  if (items.empty()) return {};
  // Taken before the list is moved into the attachment, since the size could not be relied on
  // afterwards.
  const auto count = static_cast<int64_t>(items.size());
  auto payload = jsonvalue::Object::New();
  payload.Set("type", "attachment");
  payload.Set("uuid", "runtime-task-list-" + randomRuntimeUUID());
  payload.Set(kSourceAttachmentTypeKey, kTaskListGroup);
  payload.Set("attachment", jsonvalue::Object{{"type", "task_reminder"},
                                              {"content", std::move(items)},
                                              {"item_count", jsonvalue::Value::Int64(count)}});
  if (std::string id = platform::TrimSpace(sessionID); !id.empty()) payload.Set("session_id", id);
  return {payload};
}

std::vector<jsonvalue::Object> selectedAsyncAgentCompactTasks(const std::vector<jsonvalue::Object>& tasks) {
  std::vector<jsonvalue::Object> selected;
  for (const auto& task : tasks) {
    if (jsonvalue::TrimmedStringValue(task.Get("type")) != "local_agent") continue;
    const std::string status = jsonvalue::TrimmedStringValue(task.Get("status"));
    // A task without a status or still pending has nothing to report. Finished agents stay in as
    // long as they are not marked retrieved or notified, so an uncollected result is still
    // mentioned after the compaction.
    if (status.empty() || status == "pending") continue;
    if (jsonvalue::BoolValueStrict(task.Get("retrieved")) || jsonvalue::BoolValueStrict(task.Get("notified"))) continue;
    if (asyncAgentTaskID(task).empty()) continue;
    selected.push_back(jsonvalue::CloneMap(task));
  }
  // Oldest first, with the id settling equal start times so that the order is repeatable.
  std::stable_sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) {
    const int64_t sa = asyncAgentStartTime(a), sb = asyncAgentStartTime(b);
    if (sa != sb) return sa < sb;
    return asyncAgentTaskID(a) < asyncAgentTaskID(b);
  });
  return selected;
}

// Makes one payload per selected agent, in start order; a task whose rendered status is blank adds
// nothing.
std::vector<jsonvalue::Object> buildAsyncAgentCompactMessages(std::string_view sessionID,
                                                              const std::vector<jsonvalue::Object>& tasks) {
  std::vector<jsonvalue::Object> out;
  for (const auto& task : selectedAsyncAgentCompactTasks(tasks)) {
    const std::string status = jsonvalue::TrimmedStringValue(task.Get("status"));
    const auto attachment = compactAttachmentMessage(
        kTaskStatusGroup, jsonvalue::Object{
                              {"task_id", asyncAgentTaskID(task)},
                              {"task_type", "local_agent"},
                              {"description", firstCompactString(task, {"description", "subject", "prompt"})},
                              {"status", status},
                              {"delta_summary", asyncAgentDeltaSummary(task, status)},
                              {"output_file_path", jsonvalue::TrimmedStringValue(task.Get("output_file"))},
                          });
    for (auto& payload : compactReminderPayloads(sessionID, kTaskStatusGroup, query::TaskStatus(attachment))) {
      out.push_back(std::move(payload));
    }
  }
  return out;
}

// ---- the runtime's side

namespace {

std::string compactConfigDir(const Config& config) { return config::Resolve(config.ConfigDir); }

}  // namespace

// Does nothing without a compaction state or a conversation, which leaves the stored group as it
// was. With both present the group is replaced even by an empty list, so files that no longer
// qualify do not linger.
void Runtime::refreshReadFileCompactAttachments(std::string_view sessionID) {
  if (!compactState_ || !conversation_) return;
  // The read files and loaded memory paths without copying the conversation.
  const context::RecoveryBaseline state = conversation_->SnapshotRecoveryBaseline();
  std::set<std::string, std::less<>> excluded;
  // The plan has its own group, so restoring it here as well would show it twice.
  // currentPlanFilePath may lock mu_ itself, so it has to be called before the lock below is
  // taken.
  if (std::string plan = currentPlanFilePath(sessionID); !plan.empty()) excluded.insert(compactFilePathKey(plan));
  for (const auto& path : state.LoadedMemoryPaths) {
    if (std::string key = compactFilePathKey(path); !key.empty()) excluded.insert(std::move(key));
  }
  std::string root;
  {
    // Held just long enough to copy the root; the file reads that follow run without it, so slow
    // storage does not hold up writers of the configuration.
    std::shared_lock lock(mu_);
    root = RuntimeProjectRoot(config_);
  }
  compactState_->ReplaceAttachmentGroup(
      kFileRestoreGroup,
      buildReadFileCompactMessages(sessionID, selectedPostCompactFileCandidates(state.ReadFileState, excluded, root)));
}

void Runtime::refreshTaskListCompactAttachments(std::string_view sessionID) {
  if (!compactState_ || !tools_) return;
  compactState_->ReplaceAttachmentGroup(kTaskListGroup, buildTaskListCompactMessages(sessionID, tools_->tasks().visible()));
}

void Runtime::refreshAsyncAgentCompactAttachments(std::string_view sessionID) {
  if (!compactState_ || !tools_) return;
  compactState_->ReplaceAttachmentGroup(kTaskStatusGroup,
                                        buildAsyncAgentCompactMessages(sessionID, tools_->tasks().visible()));
}

void Runtime::refreshPlanCompactAttachments(std::string_view sessionID) {
  if (!compactState_) return;
  // Looked up once for both groups, and before the lock below, because the lookup may take mu_
  // itself and a shared lock must not be taken twice by one thread.
  const std::string path = currentPlanFilePath(sessionID);
  compactState_->ReplaceAttachmentGroup(kPlanFileReferenceGroup, buildPlanFileReferenceCompactMessages(sessionID, path));
  std::string modePath = path;
  if (modePath.empty()) {
    std::shared_lock lock(mu_);
    // Plan mode can be active before any plan file is known, and its reminder needs a path to
    // name. The fallback goes to that reminder alone; the file reference keeps the empty path and
    // so produces nothing.
    modePath = platform::Join(compactConfigDir(config_), "plans", "plan.md");
  }
  compactState_->ReplaceAttachmentGroup(kPlanModeGroup,
                                        buildPlanModeCompactMessages(sessionID, planModeActive(), modePath));
}

// A path held by the plan tool wins over the one derived from the session's slug, and it is used
// whatever |sessionID| says. The session id, taken from the current session when blank, matters
// for the slug lookup only. Callers must not hold mu_.
std::string Runtime::currentPlanFilePath(std::string_view sessionID) const {
  std::string id = platform::TrimSpace(sessionID);
  if (id.empty() && session_) id = platform::TrimSpace(session_->CurrentSessionID(""));
  if (tools_) {
    std::string path = platform::TrimSpace(tools_->planRuntime().State().PlanFilePath);
    if (!path.empty()) return path;
  }
  if (!bootstrap_) return "";
  std::string configDir;
  {
    std::shared_lock lock(mu_);
    configDir = compactConfigDir(config_);
  }
  return planPathForSlug(configDir, bootstrap_->PlanSlug(id));
}

// Any one of three sources is enough: the plan tool's state, the host's permission mode or its
// permission context. Within the context the first non-blank key decides, so a "mode" of "default"
// hides a "permissionMode" of "plan".
bool Runtime::planModeActive() const {
  if (tools_ && tools_->planRuntime().State().PlanMode) return true;
  if (!hostState_) return false;
  const hoststate::State host = hostState_->Snapshot();
  if (platform::TrimSpace(host.ToolPermissionMode) == "plan") return true;
  return firstCompactString(host.ToolPermissionContext, {"mode", "permission_mode", "permissionMode"}) == "plan";
}

}  // namespace quarn::runtime
