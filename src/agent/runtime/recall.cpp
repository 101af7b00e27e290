// Whether a query recalls relevant memories, and with which text: the
// query source, the query read from the conversation (short follow-ups
// joined with the request before them), its eligibility, the budget of
// recalled content and the store.

#include <array>

#include "agent/runtime/recall.h"

#include "agent/context/state.h"
#include "agent/runtime/memory_jobs.h"
#include "observability/diagnostics.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kMainThreadSource = "repl_main_thread";
// Applied to each half of a joined query separately, so the joined text can hold up to 4000 code
// points plus its two labels.
constexpr size_t kMaxRecallContextRunes = 2000;
// Tested before each message is read, not after each name, so it is a stopping point and not a
// hard cap.
constexpr size_t kRecentToolNameTarget = 8;
constexpr size_t kMaxReferentialWords = 6;

// The last marker leaves its tag unclosed, so it also matches a tag that carries attributes.
constexpr std::array<std::string_view, 3> kNonQueryMarkers = {"<public_feed>", "<latest_trigger>",
                                                               "<quarn_runtime_context"};
constexpr std::array<std::string_view, 13> kReferentialMarkers = {
    "继续", "接着", "之前", "上次", "刚才", "那个", "这个", "原来", "照旧", "按原", "还是", "再来", "这件事"};
constexpr std::array<std::string_view, 9> kReferentialWords = {"continue", "continued", "previous", "before", "earlier",
                                                               "same",     "again",     "that",     "it"};
constexpr std::string_view kReferentialTrim = ".,!?;:'\"()[]{}";

// Splits on Unicode white space in one pass. `start` is the offset of the open word, with npos
// meaning none is open, so runs of spaces yield no empty fields. The results are views into
// `text`, which must outlive them.
std::vector<std::string_view> whitespaceFields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    size_t size = 0;
    const char32_t r = platform::DecodeRune(text, i, &size);
    if (platform::IsSpace(r)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Messages marked meta or synthetic carry the user type too, so the type alone does not decide. A
// true result also guarantees that User() is not null, which memoryRecallQueryFromMessage relies
// on.
bool qualifiesForRecall(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageUser) return false;
  const protocol::UserMessage* user = message.User();
  return user != nullptr && !user->IsMeta && !user->IsSynthetic;
}

}  // namespace

// Accepts the exact name or the name followed by a colon and a suffix: "repl_main_thread:x"
// passes, while "repl_main_threads" fails because its remainder starts with "s".
bool memoryRecallAllowsQuerySource(std::string_view source) {
  return source == kMainThreadSource ||
         (source.starts_with(kMainThreadSource) && source.substr(kMainThreadSource.size()).starts_with(":"));
}

bool memoryRecallQueryEligible(std::string_view text) {
  const std::string_view trimmed = platform::TrimSpaceView(text);
  if (trimmed.empty()) return false;
  const std::vector<std::string_view> words = whitespaceFields(trimmed);
  if (words.size() > 1) return true;
  // Counts code points rather than bytes, so a three-character Chinese word of nine bytes still
  // fails. A lone "recall" (6) is refused and "refactor" (8) is accepted.
  return platform::RuneCount(trimmed) >= 8;
}

// Works on a lowercased copy that stays alive for the whole call, because the word views point
// into it. The Chinese markers are searched first and at any length; the English tests below apply
// only to texts of at most six words.
bool memoryRecallLooksReferential(std::string_view text) {
  const std::string lower = platform::ToLower(platform::TrimSpaceView(text));
  if (lower.empty()) return false;
  for (std::string_view marker : kReferentialMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  // Chinese is written without spaces, so a word count says little about its length; that is why
  // the limit comes after the marker search.
  const std::vector<std::string_view> words = whitespaceFields(lower);
  if (words.size() > kMaxReferentialWords) return false;
  for (std::string_view word : words) {
    while (!word.empty() && kReferentialTrim.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kReferentialTrim.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    // Whole words are compared once punctuation is stripped from both ends: "continue," matches as
    // "continue", whereas "item" does not match "it".
    for (std::string_view known : kReferentialWords) {
      if (word == known) return true;
    }
  }
  // A two-word phrase cannot match a single field, so it is searched in the whole text. It is
  // still bound by the six-word limit above.
  return lower.find("last time") != std::string::npos;
}

std::string memoryRecallQueryFromMessage(const protocol::ReceivedMessage& message) {
  if (!qualifiesForRecall(message)) return "";
  const jsonvalue::Object& raw = message.Raw;
  // An explicit recall_query wins over the checks that follow, so even a hidden message, or one
  // with a purpose, can supply a query this way.
  if (std::string explicitText = jsonvalue::TrimmedStringValue(raw.Get("recall_query")); !explicitText.empty()) {
    return explicitText;
  }
  if (raw.Get("hidden_from_user").AsBool()) return "";
  if (!jsonvalue::TrimmedStringValue(raw.Get("purpose")).empty()) return "";
  std::string joined;
  bool first = true;
  for (const protocol::ContentBlock& block : message.User()->Message.Content) {
    const auto* text = block.Get<protocol::TextBlock>();
    if (text == nullptr) continue;
    // Text blocks are separated by a line feed so that the last word of one does not fuse with the
    // first word of the next. Blocks of other kinds add neither text nor separator.
    if (!first) joined += '\n';
    joined += text->Text;
    first = false;
  }
  std::string trimmed = platform::TrimSpace(joined);
  for (std::string_view marker : kNonQueryMarkers) {
    // A marker anywhere disqualifies the whole message; the text around it is not salvaged.
    if (trimmed.find(marker) != std::string::npos) return "";
  }
  return trimmed;
}

// Walks backwards past messages that yield no query, so a tool result or a hidden message at the
// end does not stop the search.
std::string lastUserTextForMemoryRecall(context::MessageView messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (std::string text = memoryRecallQueryFromMessage(*it); !text.empty()) return text;
  }
  return "";
}

std::string previousUserRecallQuery(context::MessageView messages) {
  bool passedNewest = false;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!qualifiesForRecall(*it)) continue;
    // The first qualifying message from the end is passed over whether or not it yields text.
    // Non-qualifying messages do not count as the newest.
    if (!passedNewest) {
      passedNewest = true;
      continue;
    }
    if (std::string text = memoryRecallQueryFromMessage(*it); !text.empty()) return text;
  }
  return "";
}

// Picks the explicit text, or else the newest message that yields a query, and then widens it if
// it reads as a follow-up. With "fix the parser" followed by "continue", the result is "Previous
// user request: fix the parser", a line feed and "Current follow-up: continue", with origin
// "recent_context".
std::pair<std::string, std::string> resolveMemoryRecallQuery(std::string_view explicitText,
                                                             context::MessageView messages) {
  std::string candidate = platform::TrimSpace(explicitText);
  std::string origin = "explicit";
  if (candidate.empty()) {
    candidate = lastUserTextForMemoryRecall(messages);
    origin = "message";
  }
  if (candidate.empty()) return {"", origin};
  if (memoryRecallLooksReferential(candidate)) {
    const std::string previous = previousUserRecallQuery(messages);
    // An earlier request that is too thin to recall by itself adds nothing, so the candidate then
    // stays alone and keeps its own origin.
    if (memoryRecallQueryEligible(previous)) {
      return {"Previous user request: " +
                  std::string(platform::FirstRunes(platform::TrimSpaceView(previous), kMaxRecallContextRunes)) +
                  "\nCurrent follow-up: " +
                  std::string(platform::FirstRunes(platform::TrimSpaceView(candidate), kMaxRecallContextRunes)),
              "recent_context"};
    }
  }
  return {candidate, origin};
}

// Sums the UTF-8 bytes of the content strings, not code points. Fifteen entries of 4096 bytes give
// 61440, which already meets the session budget because callers compare with >=.
int64_t relevantMemoryBytes(context::MessageView messages) {
  int64_t total = 0;
  for (const protocol::ReceivedMessage& message : messages) {
    if (message.Type != protocol::kMessageAttachment) continue;
    const protocol::AttachmentMessage* attachment = message.Attachment();
    if (attachment == nullptr || attachment->Type != kRelevantMemoriesAttachment) continue;
    // The entries are taken from the "memories" field, with the attachment's content as fallback;
    // filterRelevantMemoryAttachment reads them the same way.
    const jsonvalue::Value entries = jsonvalue::FirstNonNil(attachment->Additional.Get("memories"), attachment->Content);
    for (const jsonvalue::Value& entry : jsonvalue::SliceValue(entries)) {
      if (!entry.IsObject()) continue;
      total += static_cast<int64_t>(jsonvalue::StringValue(entry.Get("content")).size());
    }
  }
  return total;
}

// Walks messages from the newest back, keeping block order inside each message. A message is read
// whole once begun: with seven names held, one bringing three new ones gives ten.
std::vector<std::string> recentToolNamesForMemoryRecall(context::MessageView messages) {
  std::vector<std::string> names;
  auto seen = [&names](std::string_view name) {
    for (const std::string& known : names) {
      if (platform::EqualFold(known, name)) return true;
    }
    return false;
  };
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (names.size() >= kRecentToolNameTarget) break;
    if (it->Type != protocol::kMessageAssistant) continue;
    const protocol::AssistantMessage* assistant = it->Assistant();
    if (assistant == nullptr) continue;
    for (const protocol::ContentBlock& block : assistant->Message.Content) {
      std::string name;
      if (const auto* use = block.Get<protocol::ToolUseBlock>()) {
        name = platform::TrimSpace(use->Name);
      } else if (block.Get<protocol::UnknownBlock>() != nullptr) {
        name = jsonvalue::TrimmedStringValue(block.Get<protocol::UnknownBlock>()->RawPayload().Get("name"));
      }
      if (!name.empty() && !seen(name)) names.push_back(std::move(name));
    }
  }
  return names;
}

// ---- the runtime's side

std::string MemoryJobs::memoryRecallQuerySource() const {
  return RuntimeQuerySource(configSnapshot());
}

void MemoryJobs::emitMemoryDiagnostic(std::string_view event, const jsonvalue::Object& attributes) const {
  observability::EmitDiagnostic(links_.Diagnostics(), kMemoryDiagnosticsComponent, event, attributes);
}

void MemoryJobs::emitMemoryRecallSkipped(std::string_view sessionID, std::string_view reason) const {
  emitMemoryDiagnostic("memory_recall_skipped", jsonvalue::Object{{"runtime_session_id", platform::TrimSpace(sessionID)},
                                                                  {"query_source", memoryRecallQuerySource()},
                                                                  {"skip_reason", std::string(reason)}});
}

// The second member of the result is the skip reason; an empty one means the request is valid. The
// first failing test decides the reason, so reordering the tests changes what the diagnostics
// report.
std::pair<MemoryRecallRequest, std::string> MemoryJobs::resolveMemoryRecallRequest(std::string_view recallQuery) const {
  const std::shared_ptr<context::State> conversation = links_.Conversation();
  if (!links_.QueryReady() || !conversation) return {{}, std::string(kRecallSkipRuntimeUnavailable)};
  if (!autoMemoryEnabled()) return {{}, std::string(kRecallSkipMemoryDisabled)};
  const std::string source = memoryRecallQuerySource();
  if (!memoryRecallAllowsQuerySource(source)) return {{}, std::string(kRecallSkipQuerySource)};
  const context::MessageList messages = conversation->MutableMessageList();
  auto [query, origin] = resolveMemoryRecallQuery(recallQuery, messages);
  // Eligibility is judged on the resolved query, after joining. A bare "继续" has two code points
  // and would fail, but joined with an earlier request it passes.
  if (!memoryRecallQueryEligible(query)) return {{}, std::string(kRecallSkipQueryIneligible)};
  // Only content already in the conversation is counted; what this recall would add is not known
  // yet.
  if (relevantMemoryBytes(messages) >= kRelevantMemorySessionBudgetBytes) {
    return {{}, std::string(kRecallSkipSessionBudget)};
  }
  std::optional<memory::Store> store = memoryStore();
  if (!store || platform::IsBlank(store->TopicDirectory)) return {{}, std::string(kRecallSkipStoreUnavailable)};
  return {MemoryRecallRequest{.query = std::move(query),
                              .queryOrigin = std::move(origin),
                              .querySource = source,
                              .store = std::move(*store)},
          ""};
}

// Returns null whenever no recall runs, after reporting why. The selector is tested last, so its
// absence is reported only for a request that passed the other tests.
std::shared_ptr<RelevantMemoryPrefetch> MemoryJobs::PrepareRecall(
    const platform::Context& ctx, const std::shared_ptr<provider::Client>& client, std::string_view sessionID,
    std::string_view recallQuery) {
  auto [request, skip] = resolveMemoryRecallRequest(recallQuery);
  if (!skip.empty()) {
    emitMemoryRecallSkipped(sessionID, skip);
    return nullptr;
  }
  memdir::Selector selector = memoryRecallSelector(client);
  if (!selector) {
    emitMemoryRecallSkipped(sessionID, kRecallSkipSelectorUnavailable);
    return nullptr;
  }
  return startRelevantMemoryPrefetch(ctx, platform::TrimSpace(sessionID), std::move(selector), request);
}

}  // namespace quarn::runtime
