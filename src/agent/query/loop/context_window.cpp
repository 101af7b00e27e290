/*
 * Estimates how many tokens a provider request and the conversation take, and holds them against
 * the context window in force. Block counts add up to message counts; with system prompt and tool
 * counts these form the breakdown that recordContextUsageRequest stores under mu_ and ContextUsage
 * reads back for its report. The window is the configured one, lowered when a provider error
 * reveals a smaller limit, which is kept in an atomic and passed on to the tools. The blocking
 * check counts the messages of the request it is given, so it does not depend on the stored
 * breakdown.
 */
#include "agent/query/loop/context_window.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/context/compact/thresholds.h"
#include "agent/context/compact/token_estimate.h"
#include "agent/query/loop/internal.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/request_builder.h"
#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/synthetic.h"
#include "platform/text/text.h"
#include "provider/context_overflow.h"

namespace quarn::loop {

namespace {

// A flat count for an image or document, so that the length of its encoded data does not enter the
// estimate.
constexpr int64_t kMediaBlockTokens = 2000;
constexpr std::string_view kSyntheticModel = "synthetic";

// A string is taken as it is, because JSON encoding would add quotes and escapes to the count.
std::string textOf(const jsonvalue::Value& v) {
  if (v.IsString()) return std::string(v.AsString());
  return jsonvalue::DefaultText(v);
}

int64_t roughValueTokens(const jsonvalue::Value& v) { return TextTokens(textOf(v)); }

// The newest usage of a real answer, skipping the loop's own error messages.
std::optional<jsonvalue::Object> latestContextAPIUsage(
    const std::vector<protocol::ReceivedMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Type != protocol::kMessageAssistant) continue;
    const auto* assistant = it->Assistant();
    if (!assistant) continue;
    // The model name is compared trimmed and without regard to case, so " Synthetic " is skipped
    // as well.
    if (platform::EqualFold(platform::TrimSpaceView(assistant->Message.Model), kSyntheticModel))
      continue;
    // An answer without usage does not end the search; an older one may still have it.
    if (assistant->Message.Usage.empty()) continue;
    return jsonvalue::CloneMap(assistant->Message.Usage);
  }
  return std::nullopt;
}

}  // namespace

int64_t TextTokens(std::string_view text) {
  // Adding 3 before the integer division rounds up: 5 bytes give 8 / 4 = 2, and blank text gives 3
  // / 4 = 0. Bytes are counted, not characters, so multi-byte UTF-8 text weighs more.
  return static_cast<int64_t>((platform::TrimSpaceView(text).size() + 3) / 4);
}

std::string stringifyProviderTokenPayload(const jsonvalue::Value& value) {
  if (value.IsAbsent()) return "";
  auto encoded = jsonvalue::Encode(value, jsonvalue::WriteOptions{.EscapeHTML = true});
  // A value that cannot be encoded still gets a count, from its default text.
  if (!encoded) return jsonvalue::DefaultText(value);
  return *encoded;
}

// Works in mutual recursion with providerBlockTokens: a list is summed block by block, and a
// tool_result block comes back here with its own content.
int64_t providerContentTokens(const jsonvalue::Value& content) {
  if (content.IsList() || content.IsObjectList() || content.IsStringList()) {
    int64_t total = 0;
    for (const auto& item : jsonvalue::SliceValue(content).Items()) total += providerBlockTokens(item);
    return total;
  }
  if (content.IsString()) return TextTokens(content.AsString());
  return roughValueTokens(content);
}

int64_t providerBlockTokens(const jsonvalue::Value& block) {
  auto object = jsonvalue::AnyMap(block);
  if (!object || object->empty()) {
    // An empty object is counted by its text. A value that is no object, such as a plain string
    // inside a list, is counted as content instead.
    if (block.IsObject() || block.IsStringMap()) return roughValueTokens(block);
    return providerContentTokens(block);
  }
  std::string type = platform::TrimSpace(jsonvalue::StringValueLenient(object->Get("type")));
  if (type == "text") return roughValueTokens(object->Get("text"));
  if (type == "image" || type == "document") return kMediaBlockTokens;
  if (type == "thinking") return roughValueTokens(object->Get("thinking"));
  // Name and input are joined before counting, so rounding up happens once: "Write" (5 bytes) with
  // {"a":1} (7 bytes) gives 15 / 4 = 3, where separate counts would give 2 + 2.
  if (type == "tool_use")
    return TextTokens(textOf(object->Get("name")) + stringifyProviderTokenPayload(object->Get("input")));
  if (type == "tool_result") return providerContentTokens(object->Get("content"));
  if (type == "redacted_thinking") return roughValueTokens(object->Get("data"));
  // A block of another type is counted by its whole JSON, keys included.
  return TextTokens(stringifyProviderTokenPayload(*object));
}

int64_t providerRequestMessagesRough(const std::vector<provider::Message>& messages) {
  int64_t total = 0;
  for (const auto& m : messages)
    if (!platform::IsBlank(m.Role)) total += providerContentTokens(m.Content);
  return total;
}

// Combines the newest reported usage with an estimate of the messages that usage may not cover.
// The usage replaces the rough count of everything up to the anchor, so that part is not estimated
// again.
int64_t ProviderRequestMessages(const std::vector<provider::Message>& messages) {
  // The list's size stands for "no usage found", since it is not a valid index.
  size_t found = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (!messages[i].Usage.empty()) {
      found = i;
      break;
    }
  }
  if (found == messages.size()) return providerRequestMessagesRough(messages);
  // The answer's earlier blocks share its assistant id; count from the first.
  size_t anchor = found;
  std::string_view id = platform::TrimSpaceView(messages[found].AssistantID);
  if (!id.empty()) {
    for (size_t i = found; i-- > 0;) {
      std::string_view other = platform::TrimSpaceView(messages[i].AssistantID);
      // A message without an assistant id may sit between blocks of one answer, so it is passed
      // over; a different id ends the answer. With usage at index 4, the same id at 2 and no id at
      // 3, the anchor is 2 and rough counting starts at 3.
      if (other.empty()) continue;
      if (other != id) break;
      anchor = i;
    }
  }
  std::vector<provider::Message> after(messages.begin() + static_cast<std::ptrdiff_t>(anchor) + 1,
                                       messages.end());
  // The usage is the model's own count: the sum stops at the limit.
  return platform::SaturatingAdd(compact::TokenCountFromUsage(messages[found].Usage),
                                 providerRequestMessagesRough(after));
}

namespace {

// Every request counts the same tool definitions again: their counts are
// kept by the definition's text, a bounded number of them.
class ToolTokenMemo {
 public:
  // The zero byte after each text keeps neighbouring fields apart: name "ab" with description "c"
  // and name "a" with "bc" give different keys. Both flags belong to the key because they change
  // the counted JSON.
  static std::string key(const provider::ToolDefinition& tool) {
    std::string k;
    // The extra 5 bytes are the three separators and the two flag characters.
    k.reserve(tool.Name.size() + tool.Description.size() + tool.InputJSONSchema.size() + 5);
    k.append(tool.Name).push_back('\0');
    k.append(tool.Description).push_back('\0');
    k.append(tool.InputJSONSchema).push_back('\0');
    k.push_back(tool.DeferLoading ? '1' : '0');
    k.push_back(tool.Strict ? '1' : '0');
    return k;
  }
  std::optional<int64_t> find(const std::string& k) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(k);
    if (it == counts_.end()) return std::nullopt;
    return it->second;
  }
  void store(std::string k, int64_t tokens) {
    std::lock_guard lock(mu_);
    // A full memo is emptied before the insert, so it holds at most 512 entries and dropped
    // definitions are simply counted again.
    if (counts_.size() >= kMaxEntries) counts_.clear();
    counts_.emplace(std::move(k), tokens);
  }

 private:
  static constexpr size_t kMaxEntries = 512;
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> counts_;
};

ToolTokenMemo& toolTokens() {
  // The memo is created once and not destroyed, so it stays usable while other static objects are
  // torn down.
  static ToolTokenMemo* memo = new ToolTokenMemo();
  return *memo;
}

// |fromText| tells whether the schema was read from its text (else the
// object stands in for it).
int64_t countProviderToolTokens(const provider::ToolDefinition& tool, bool& fromText) {
  auto object = jsonvalue::Object::New();
  object.Set("name", tool.Name);
  object.Set("description", tool.Description);
  jsonvalue::Value schema = tool.InputSchema;
  fromText = false;
  // The schema text takes precedence over the object. Text that does not decode leaves the object
  // in place and fromText false, which keeps the count out of the memo.
  if (!tool.InputJSONSchema.empty()) {
    if (auto decoded = jsonvalue::DecodeStrict(tool.InputJSONSchema)) {
      schema = *decoded;
      fromText = true;
    }
  }
  object.Set("input_schema", schema);
  // The flags are written when set, so an unset one adds nothing to the count.
  if (tool.DeferLoading) object.Set("defer_loading", true);
  if (tool.Strict) object.Set("strict", true);
  return TextTokens(stringifyProviderTokenPayload(object));
}

}  // namespace

int64_t ProviderToolTokens(const provider::ToolDefinition& tool) {
  bool fromText = false;
  // A schema given as an object has no text to key it by.
  if (tool.InputJSONSchema.empty()) return countProviderToolTokens(tool, fromText);
  std::string k = ToolTokenMemo::key(tool);
  // The memo's lock is not held while counting, so two threads may count the same new tool; the
  // second store leaves the first entry in place.
  if (auto known = toolTokens().find(k)) return *known;
  const int64_t tokens = countProviderToolTokens(tool, fromText);
  // A count taken from the fallback object is not stored: the key holds the text alone, and the
  // same text could come with a different object.
  if (fromText) toolTokens().store(std::move(k), tokens);
  return tokens;
}

double contextUsagePercentage(int64_t tokens, int64_t window) {
  if (tokens < 1 || window < 1) return 0;
  // The product is formed in floating point, so a large count cannot overflow. 50000 of 200000
  // gives 25, and 250000 of 200000 gives 125, which is clamped to 100.
  double pct = std::round(100.0 * static_cast<double>(tokens) / static_cast<double>(window));
  return std::clamp(pct, 0.0, 100.0);
}

std::string contextUsageSystemSectionName(std::string_view kind) {
  if (kind == provider::kSystemBlockDynamic) return "Dynamic context";
  if (kind == provider::kSystemBlockPrefix) return "System prefix";
  return "System prompt";
}

int64_t contextUsageRequestTokens(const ContextUsageRequestSnapshot& snapshot) {
  int64_t total = snapshot.MessageTokens;
  for (const auto& e : snapshot.SystemPromptSections) total += e.Tokens;
  for (const auto& e : snapshot.Tools) total += e.Tokens;
  return total;
}

ContextUsageRequestSnapshot contextUsageRequestBreakdown(const provider::Request& request) {
  ContextUsageRequestSnapshot s;
  s.MessageTokens = ProviderRequestMessages(request.Messages);
  // System blocks take precedence over the plain system string, so the prompt is not counted twice
  // when a request carries both.
  if (!request.SystemBlocks.empty()) {
    for (const auto& block : request.SystemBlocks)
      s.SystemPromptSections.push_back(
          {contextUsageSystemSectionName(block.Kind), block.Kind, TextTokens(block.Text)});
  } else if (!platform::IsBlank(request.System)) {
    s.SystemPromptSections.push_back(
        {"System prompt", std::string(provider::kSystemBlockDynamic), TextTokens(request.System)});
  }
  for (const auto& tool : request.Tools)
    s.Tools.push_back({tool.Name, "tool", ProviderToolTokens(tool)});
  return s;
}

// --- Loop operations.

void Loop::observeProviderContextWindow(const platform::Error& err) {
  auto counts = provider::ParseContextOverflowErrorTokenCounts(err);
  // A limit is believed if it is positive and below the actual count reported with it; other pairs
  // do not explain an overflow.
  if (!counts || counts->Limit <= 0 || counts->Limit >= counts->Actual) return;
  int64_t configured = config_.ContextWindow > 0 ? config_.ContextWindow : kDefaultContextWindow;
  if (counts->Limit >= configured) return;
  // The stored limit can go down but not up. A failed exchange reloads current and repeats the
  // check, so a smaller limit set by another thread stays: with 150000 stored, 160000 returns here
  // and 120000 replaces it.
  int64_t current = providerContextWindow_.load();
  while (true) {
    if (current > 0 && current <= counts->Limit) return;
    if (providerContextWindow_.compare_exchange_weak(current, counts->Limit)) break;
  }
  // Reached after the stored limit was really changed, so a repeated error does not set the tools'
  // window again.
  tools_->SetContextWindow(counts->Limit);
}

int64_t Loop::observedContextWindow() const {
  int64_t v = providerContextWindow_.load();
  return v > 0 ? v : 0;
}

int64_t Loop::effectiveContextWindow() const {
  int64_t window = config_.ContextWindow > 0 ? config_.ContextWindow : kDefaultContextWindow;
  int64_t observed = observedContextWindow();
  // With 200000 configured, an observed 150000 wins; an observed 0 means no limit is known and
  // leaves 200000.
  return observed > 0 && observed < window ? observed : window;
}

compact::AutoCompactConfig Loop::autoCompactConfig(int64_t maxOutputTokens) const {
  compact::AutoCompactConfig c;
  // The configured window goes in unchanged, even when it is 0, whereas effectiveContextWindow
  // puts the default in its place.
  c.ContextWindow = config_.ContextWindow;
  c.MaxOutputTokens = maxOutputTokens;
  c.AutoCompactEnabled = config_.AutoCompactEnabled;
  if (config_.Env) c.Env = *config_.Env;
  if (int64_t observed = observedContextWindow(); observed > 0)
    return compact::LimitContextWindow(c, observed);
  return c;
}

void Loop::recordContextUsageRequest(const provider::Request& request) {
  // The breakdown is computed before mu_ is taken, so counting a large request does not hold up
  // other users of the loop's state.
  auto snapshot = contextUsageRequestBreakdown(request);
  std::lock_guard lock(mu_);
  snapshot.DeferredToolNames = state_.Request.LastDeferredToolNames;
  state_.Request.ContextUsageRequest = std::move(snapshot);
}

ContextUsageReport Loop::ContextUsage() {
  auto messages = conversation_->MutableMessages();
  auto model = conversation_->Model().Clone();
  ContextUsageReport report;
  report.Model = platform::TrimSpace(model.EffectiveModel());
  int64_t maxOutput = model.MaxOutputTokensOverride >= 1 ? model.MaxOutputTokensOverride
                                                         : compact::kDefaultMaxOutputTokens;
  int64_t window = 0;
  compact::AutoCompactConfig settings;
  {
    // Window, settings and breakdown are read under one lock, so a request recorded meanwhile
    // cannot mix into them.
    std::lock_guard lock(mu_);
    window = effectiveContextWindow();
    settings = autoCompactConfig(maxOutput);
    report.RequestBreakdown = state_.Request.ContextUsageRequest;
  }
  report.TotalTokens = compact::TokenCountWithEstimation(messages);
  report.APIUsage = latestContextAPIUsage(messages);
  // Without usage the message estimate knows nothing of the system prompt and tools, so the last
  // request's breakdown raises the total when it is larger.
  if (!report.APIUsage)
    report.TotalTokens = std::max(report.TotalTokens, contextUsageRequestTokens(report.RequestBreakdown));
  report.Percentage = contextUsagePercentage(report.TotalTokens, window);
  report.IsAutoCompactEnabled = compact::IsAutoCompactEnabled(settings);
  report.AutoCompactThreshold = compact::AutoCompactThreshold(settings);
  report.MaxTokens = window;
  report.RawMaxTokens = window;
  return report;
}

// Returns an error message to show in place of sending the request, or nothing when it may go
// ahead. The cheap exemptions come first, and tokens are counted after they have all failed to
// apply.
std::optional<protocol::ReceivedMessage> Loop::blockingLimitAPIErrorMessage(
    std::string_view sessionID, bool autoCompacted, const provider::Request& request) const {
  if (autoCompacted) return std::nullopt;
  if (querySourcePolicyFor(config_.QuerySource()).BlockingLimitExempt) return std::nullopt;
  auto settings = autoCompactConfig(request.MaxTokens);
  // With automatic compaction enabled the limit does not block here.
  if (compact::IsAutoCompactEnabled(settings)) return std::nullopt;
  int64_t tokens = ProviderRequestMessages(request.Messages);
  if (!compact::CalculateTokenWarningState(tokens, settings).IsAtBlockingLimit) return std::nullopt;
  return assistantAPIErrorMessage(sessionID, request.Model, "invalid_request", kPromptTooLongMessage);
}

}  // namespace quarn::loop
