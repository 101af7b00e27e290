// The recall prefetch of one query: a background task selects relevant
// memories and reads them into one "relevant_memories" attachment, which
// the loop collects at an iteration boundary after filtering it against
// what the conversation read meanwhile.

#include <algorithm>
#include <tuple>

#include "agent/runtime/recall.h"

#include "agent/context/state.h"
#include "agent/runtime/memory_jobs.h"
#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_messages_internal.h"
#include "platform/file/file.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::runtime {

namespace {

// Ends with a colon and a space because readRelevantMemoryContent appends the file's path
// directly.
constexpr std::string_view kTruncationNote =
    "\n\n> This memory file was truncated (first 200 lines / 4096 byte limit). Use the Read tool to view the "
    "complete file at: ";
constexpr std::string_view kRelevantMemoriesUUIDPrefix = "runtime-relevant-memories-";
// A single read cannot exceed the byte limit, since that takes 4097 bytes, so a longer file needs
// at least a second read.
constexpr size_t kRecallReadChunk = 4096;

// The longest prefix of |text| of at most |limit| bytes that is valid UTF-8
// as a whole.
std::string validUTF8Prefix(std::string_view text, size_t limit) {
  // Steps back a byte at a time until the prefix validates. If a three-byte character starts at
  // offset 4095, a limit of 4096 would split it, so 4095 bytes are kept. An invalid byte earlier
  // in the text ends the prefix there.
  size_t n = std::min(limit, text.size());
  while (n > 0 && !platform::ValidUTF8(text.substr(0, n))) --n;
  return std::string(text.substr(0, n));
}

int64_t lineCount(std::string_view text) {
  // Counts pieces rather than terminators: "a\nb" has one line feed and two lines.
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The fields shared by the prefetch's start, completion, consumption and closing reports, so that
// those events can be matched with one another.
jsonvalue::Object recallAttributes(const std::string& sessionID, const std::string& selectorMode,
                                   const std::string& querySource, const std::string& queryOrigin) {
  return jsonvalue::Object{{"runtime_session_id", sessionID},
                           {"selector_mode", selectorMode},
                           {"query_source", querySource},
                           {"query_origin", queryOrigin}};
}

}  // namespace

// Builds the normalised text byte by byte and stops as soon as either limit is known to be
// exceeded. Trimming comes after cutting, so the returned body may be shorter than both limits. A
// blank file gives nothing, like an unreadable one.
std::optional<RelevantMemoryContent> readRelevantMemoryContent(std::string_view path) {
  // Opened without blocking and judged by the open descriptor: a pipe or a
  // device named like a topic file gives nothing.
  auto fd = platform::OpenRegularFile(path);
  if (!fd) return std::nullopt;
  std::string text;  // the first 200 pieces between line feeds, CR LF read as LF
  size_t feeds = 0;
  // Kept outside the read loop because a CR may be the last byte of one chunk and its LF the first
  // byte of the next.
  bool pendingCR = false;
  bool morePieces = false;
  bool readAny = false;
  char buffer[kRecallReadChunk];
  // The size test is strict: exactly 4096 bytes is a complete text, and one byte more is the proof
  // that something must be cut.
  auto done = [&] { return morePieces || text.size() > kRelevantMemoryMaxBytes; };
  while (!done()) {
    const ssize_t n = platform::RetryOnEintr([&] { return ::read(fd->get(), buffer, sizeof buffer); });
    // A read error discards what was gathered so far, so a partial text is not passed off as a
    // complete file.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    readAny = true;
    for (ssize_t i = 0; i < n && !done(); ++i) {
      const char c = buffer[i];
      if (pendingCR) {
        pendingCR = false;
        // The held CR was not part of a CR LF pair, so it is put back before the current byte is
        // handled.
        if (c != '\n') text += '\r';
      }
      if (c == '\r') {
        pendingCR = true;
      } else if (c == '\n') {
        // The 200th line feed starts a 201st piece: the text ends before it.
        if (++feeds == kRelevantMemoryMaxLines) {
          morePieces = true;
        } else {
          text += '\n';
        }
      } else {
        text += c;
      }
    }
  }
  if (!readAny) return std::nullopt;
  // A CR at the very end of the file has no following byte to release it.
  if (pendingCR && !done()) text += '\r';
  bool cut = morePieces;
  if (text.size() > kRelevantMemoryMaxBytes) {
    text = validUTF8Prefix(text, kRelevantMemoryMaxBytes);
    cut = true;
  }
  std::string trimmed = platform::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  // A limit of 0 tells the caller that the text is complete, and the entry then gets no "limit"
  // field.
  if (!cut) return RelevantMemoryContent{.limit = 0, .content = std::move(trimmed)};
  // Counted after trimming and before the note is added, so the number describes the file text
  // actually kept. If the last three of 200 pieces are blank, the limit is 197.
  const int64_t limit = lineCount(trimmed);
  return RelevantMemoryContent{.limit = limit, .content = trimmed + std::string(kTruncationNote) + std::string(path)};
}

std::set<std::string, std::less<>> memoryPathSet(const std::vector<std::string>& paths) {
  std::set<std::string, std::less<>> out;
  for (const std::string& path : paths) {
    // Blank paths are dropped, so the set never contains "". The filter relies on this for entries
    // that have no path.
    if (std::string trimmed = platform::TrimSpace(path); !trimmed.empty()) out.insert(std::move(trimmed));
  }
  return out;
}

// The order matters: a selection error can carry a sentinel together with its cause, so
// cancellation and timeout are tested first. Otherwise a canceled request could be reported as a
// provider failure.
std::string memoryRecallErrorCategory(const platform::Error& err) {
  if (err.Is(platform::Canceled())) return "canceled";
  if (err.Is(platform::DeadlineExceeded())) return "timeout";
  if (err.Is(errMemoryRecallProviderRequest())) return "provider_request_failed";
  if (err.Is(errMemoryRecallInvalidResponse())) return "invalid_response";
  return "selection_failed";
}

// Goes through the raw JSON shape and the protocol decoder instead of filling a typed message. The
// builder and the filter both use it, so a filtered attachment keeps the form of the first one.
platform::Result<protocol::ReceivedMessage> decodeRelevantMemoryAttachment(std::string_view sessionID,
                                                                           std::string_view uuid,
                                                                           const jsonvalue::List& entries) {
  jsonvalue::Object message{
      {"type", "attachment"},
      {"session_id", std::string(sessionID)},
      {"uuid", std::string(uuid)},
      {"attachment",
       jsonvalue::Object{{"type", std::string(kRelevantMemoriesAttachment)}, {"memories", jsonvalue::Value(entries)}}}};
  return protocol::DecodeMessage(message);
}

// ---- the prefetch

std::vector<protocol::ReceivedMessage> RelevantMemoryPrefetch::Collect(int64_t iteration) {
  // Does not wait: if the task has not sent its outcome yet, the call returns nothing and a later
  // iteration may try again.
  if (consumed_ || !done_) return {};
  std::optional<Collected> taken = done_->TryReceive();
  if (!taken) return {};
  // Set even when the outcome holds no message, so a recall that failed or found nothing is not
  // polled again.
  consumed_ = true;
  consumedIteration_ = iteration;
  if (!taken->message) return {};
  // Files may have been read between building and collecting, so the attachment is filtered once
  // more here.
  auto [kept, remains, message] = jobs_->filterRelevantMemoryAttachment(*taken->message);
  jsonvalue::Object attributes = recallAttributes(sessionID_, selectorMode_, querySource_, queryOrigin_);
  attributes.Set("iteration", jsonvalue::Value::Int64(iteration));
  attributes.Set("selected_count", jsonvalue::Value::Int64(kept));
  // Sent before the check below, so a recall whose entries were all filtered out is still
  // reported, with a count of 0.
  jobs_->emitMemoryDiagnostic("memory_recall_prefetch_consumed", attributes);
  if (!remains) return {};
  return {std::move(message)};
}

// Safe to repeat, since the flag is set before anything else happens. A canceled task may still be
// finishing when this returns; Close does not wait for it.
void RelevantMemoryPrefetch::Close() {
  if (closed_) return;
  closed_ = true;
  cancel_();
  const int64_t settled = settledAtUnixMilli_ ? settledAtUnixMilli_->load() : 0;
  // A zero settle time means the task is still running, so the latency then runs up to now.
  // Started at 1000 and settled at 1400, a prefetch closed at 9000 reports 400 ms.
  const int64_t end = settled > 0 ? settled : platform::Now().UnixMilli();
  jsonvalue::Object attributes = recallAttributes(sessionID_, selectorMode_, querySource_, queryOrigin_);
  // True only if the result was collected at iteration 0. An uncollected result leaves the
  // consumed iteration at -1.
  attributes.Set("hidden_by_first_iteration", settled > 0 && consumedIteration_ == 0);
  attributes.Set("consumed_on_iteration", jsonvalue::Value::Int64(consumedIteration_));
  attributes.Set("latency_ms", jsonvalue::Value::Int64(end - startedAt_.UnixMilli()));
  if (jobs_) jobs_->emitMemoryDiagnostic("memory_recall_prefetch_collected", attributes);
}

// ---- the runtime's side

std::shared_ptr<RelevantMemoryPrefetch> MemoryJobs::startRelevantMemoryPrefetch(const platform::Context& ctx,
                                                                             std::string_view sessionID,
                                                                             memdir::Selector selector,
                                                                             const MemoryRecallRequest& request) {
  auto prefetch = std::make_shared<RelevantMemoryPrefetch>();
  // A child context lets Close stop the recall alone, while canceling the caller's context still
  // reaches the task.
  platform::WithCancelResult child = platform::WithCancel(ctx);
  prefetch->jobs_ = this;
  prefetch->sessionID_ = platform::TrimSpace(sessionID);
  prefetch->querySource_ = request.querySource;
  prefetch->queryOrigin_ = request.queryOrigin;
  prefetch->cancel_ = child.cancel;
  // One slot is enough: a single outcome is sent, either by the task or by the branch for a
  // refused submission.
  prefetch->done_ = std::make_shared<platform::BoundedQueue<RelevantMemoryPrefetch::Collected>>(1);
  prefetch->startedAt_ = platform::Now();
  // Held through a shared pointer, like the queue, so the task can still write to both after the
  // prefetch object is gone.
  prefetch->settledAtUnixMilli_ = std::make_shared<std::atomic<int64_t>>(0);
  const jsonvalue::Object attributes =
      recallAttributes(prefetch->sessionID_, prefetch->selectorMode_, prefetch->querySource_, prefetch->queryOrigin_);
  emitMemoryDiagnostic("memory_recall_prefetch_start", attributes);

  // Captures copies and shared handles rather than the prefetch itself, so the task does not keep
  // it alive. The context supplied by the pool is ignored in favour of the cancelable child.
  auto task = [this, taskCtx = child.ctx, done = prefetch->done_, settledAt = prefetch->settledAtUnixMilli_,
               startedAt = prefetch->startedAt_, attributes, sessionID = prefetch->sessionID_,
               selector = std::move(selector), request](const platform::Context&) {
    auto built = buildRelevantMemoryAttachment(taskCtx, sessionID, request.query, selector, request.store);
    const int64_t settled = platform::Now().UnixMilli();
    // Stored before the outcome is sent, so whoever receives the outcome also sees a nonzero
    // settle time. Close depends on this for its latency.
    settledAt->store(settled);
    RelevantMemoryPrefetch::Collected outcome;
    int64_t selected = 0;
    if (built) {
      outcome.message = std::move(built->first);
      selected = built->second;
    }
    // Sent before the reports below, so the loop need not wait for diagnostics. After a failure
    // the outcome carries no message, which Collect treats as nothing to add.
    done->TrySend(std::move(outcome));
    jsonvalue::Object report = attributes;
    report.Set("duration_ms", jsonvalue::Value::Int64(settled - startedAt.UnixMilli()));
    report.Set("selected_count", jsonvalue::Value::Int64(selected));
    if (built) {
      report.Set("outcome", "completed");
      emitMemoryDiagnostic("memory_recall_prefetch_complete", report);
    } else if (built.error().Is(platform::Canceled())) {
      report.Set("outcome", "canceled");
      emitMemoryDiagnostic("memory_recall_prefetch_complete", report);
    } else {
      report.Set("outcome", "error");
      report.Set("error_category", memoryRecallErrorCategory(built.error()));
      emitMemoryDiagnostic("memory_recall_prefetch_error", report);
    }
  };
  // The refused case also settles the prefetch and sends an empty outcome, so Collect and Close
  // need no special path for it.
  if (auto submitted = state_.Pool().TrySubmit(std::move(task)); !submitted) {
    // No room for the task: the query runs without recall.
    prefetch->settledAtUnixMilli_->store(platform::Now().UnixMilli());
    prefetch->done_->TrySend(RelevantMemoryPrefetch::Collected{});
  }
  return prefetch;
}

// Runs inside the task: selects topic files, reads them and packs them into one attachment. Having
// nothing to recall is a success with no message and a count of 0; only selection and decoding
// produce errors.
platform::Result<std::pair<std::optional<protocol::ReceivedMessage>, int64_t>> MemoryJobs::buildRelevantMemoryAttachment(
    const platform::Context& ctx, std::string_view sessionID, std::string_view query, const memdir::Selector& selector,
    const memory::Store& store) const {
  using Built = std::pair<std::optional<protocol::ReceivedMessage>, int64_t>;
  const std::shared_ptr<context::State> conversation = links_.Conversation();
  if (!conversation) return Built{std::nullopt, 0};
  const context::MessageList messages = conversation->MutableMessageList();
  // The budget is tested again because the conversation may have grown since the request was
  // resolved.
  if (relevantMemoryBytes(messages) >= kRelevantMemorySessionBudgetBytes) return Built{std::nullopt, 0};
  std::vector<std::string> surfacedPaths = conversation->SnapshotRecoveryBaseline().LoadedMemoryPaths;
  for (std::string& path : links_.ReadFilePaths()) surfacedPaths.push_back(std::move(path));
  // Paths of memories already loaded and of files already read, handed to the selection together
  // with the recent tools.
  const std::set<std::string, std::less<>> surfaced = memoryPathSet(surfacedPaths);
  const std::vector<std::string> recentTools = recentToolNamesForMemoryRecall(messages);
  auto chosen = memdir::FindRelevantMemories(ctx, query, store.TopicDirectory, recentTools, surfaced, selector);
  if (!chosen) {
    // The original error is kept as the cause, which is what lets the task recognise cancellation
    // and sort the error into a category.
    return platform::Fail(platform::Error("select relevant memories: " + chosen.error().message(), chosen.error()));
  }
  // Taken afresh because selecting can take a model call, during which the conversation may read
  // one of the chosen files.
  const std::set<std::string, std::less<>> readMeanwhile = memoryPathSet(links_.ReadFilePaths());
  jsonvalue::List entries;
  int64_t count = 0;
  for (const memdir::RelevantMemory& memory : *chosen) {
    if (readMeanwhile.contains(memory.Path)) continue;
    std::optional<RelevantMemoryContent> content = readRelevantMemoryContent(memory.Path);
    // A file that is unreadable or blank is left out without failing the others.
    if (!content) continue;
    jsonvalue::Object entry{{"content", content->content},
                            {"header", memdir::MemoryHeader(memory.Path, memory.MtimeMs)},
                            {"mtimeMs", jsonvalue::Value::Int64(memory.MtimeMs)},
                            {"path", memory.Path}};
    if (content->limit > 0) entry.Set("limit", jsonvalue::Value::Int64(content->limit));
    entries.Append(jsonvalue::Value(std::move(entry)));
    ++count;
  }
  if (count == 0) return Built{std::nullopt, 0};
  auto decoded = decodeRelevantMemoryAttachment(sessionID, std::string(kRelevantMemoriesUUIDPrefix) + randomRuntimeUUID(),
                                                entries);
  if (!decoded) {
    return platform::Fail(
        platform::Error("decode relevant memory attachment: " + decoded.error().message(), decoded.error()));
  }
  return Built{std::move(*decoded), count};
}

// Returns the number of entries kept, whether a message remains, and that message. Anything but a
// relevant-memories attachment, or one left without entries, gives a count of 0 and false.
std::tuple<int64_t, bool, protocol::ReceivedMessage> MemoryJobs::filterRelevantMemoryAttachment(
    const protocol::ReceivedMessage& message) const {
  const protocol::AttachmentMessage* attachment =
      message.Type == protocol::kMessageAttachment ? message.Attachment() : nullptr;
  if (attachment == nullptr || attachment->Type != kRelevantMemoriesAttachment) return {0, false, {}};
  std::vector<std::string> excludedPaths = links_.ReadFilePaths();
  if (std::shared_ptr<context::State> conversation = links_.Conversation()) {
    for (std::string& path : conversation->SnapshotRecoveryBaseline().LoadedMemoryPaths) {
      excludedPaths.push_back(std::move(path));
    }
  }
  const std::set<std::string, std::less<>> excluded = memoryPathSet(excludedPaths);
  const jsonvalue::Value listed = jsonvalue::FirstNonNil(attachment->Additional.Get("memories"), attachment->Content);
  jsonvalue::List kept;
  int64_t count = 0;
  for (const jsonvalue::Value& entry : jsonvalue::SliceValue(listed)) {
    // An entry without a path reads as "", which the set cannot contain, so it is kept.
    if (excluded.contains(jsonvalue::TrimmedStringValue(entry.Get("path")))) continue;
    kept.Append(entry);
    ++count;
  }
  if (count == 0) return {0, false, {}};
  // The session id and UUID are carried over, so the filtered attachment keeps the identity of the
  // one that was built.
  auto decoded = decodeRelevantMemoryAttachment(message.SessionID, message.UUID, kept);
  if (!decoded) return {0, false, {}};
  return {count, true, std::move(*decoded)};
}

}  // namespace quarn::runtime
