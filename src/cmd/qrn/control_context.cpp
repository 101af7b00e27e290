/*
 * Answers two questions from the host: how full the context is, and what a file rewind did or
 * would do. contextUsage and rewindFiles each make one call on the session through withSession,
 * carry the typed report out of the callback in a local variable and pass it to an encoder that
 * builds the reply object. The encoders need no session, only the report. Several keys are left
 * out when they have nothing to say, so whoever reads a reply has to treat those as optional.
 */
#include "cmd/qrn/control_context.h"

#include <utility>

#include "cmd/qrn/control_host.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"

namespace quarn::qrn {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;
using platform::Context;
using platform::Result;

namespace {

// int64_t is long on some platforms and long long on others; the cast makes every count take the
// same Value constructor.
Value integer(int64_t v) { return Value(static_cast<long long>(v)); }

List encodeCategories(const std::vector<protocol::ContextUsageCategory>& categories) {
  List out = List::New(categories.size());
  for (const protocol::ContextUsageCategory& c : categories) {
    out.Append(Value(Object{{"name", Value(c.Name)},
                            {"tokens", integer(c.Tokens)},
                            {"color", Value(c.Color)},
                            {"isDeferred", Value(c.IsDeferred)}}));
  }
  return out;
}

// Rows and cells keep their order, and a row without cells still yields an empty list, so the
// position of a row in the reply matches its position in the report.
List encodeGrid(const std::vector<std::vector<protocol::ContextUsageGridCell>>& rows) {
  List out = List::New(rows.size());
  for (const auto& row : rows) {
    List cells = List::New(row.size());
    for (const protocol::ContextUsageGridCell& c : row) {
      cells.Append(Value(Object{{"color", Value(c.Color)},
                                {"isFilled", Value(c.IsFilled)},
                                {"categoryName", Value(c.CategoryName)},
                                {"tokens", integer(c.Tokens)},
                                {"percentage", Value(c.Percentage)},
                                {"squareFullness", Value(c.SquareFullness)}}));
    }
    out.Append(Value(std::move(cells)));
  }
  return out;
}

// Both candidates are trimmed before the test, so blanks alone count as empty: "  " and " m1 "
// give "m1". When both are blank the result is an empty string.
std::string firstNonEmptyText(std::string_view a, std::string_view b) {
  if (std::string t = platform::TrimSpace(a); !t.empty()) return t;
  return platform::TrimSpace(b);
}

}  // namespace

// Name, load state and token count are written for each entry, even when zero or false; the five
// descriptive texts only when they are not empty. An entry with just a Path therefore gets four
// keys: name, isLoaded, tokens and path.
List encodeContextUsageEntries(const std::vector<protocol::ContextUsageEntry>& entries) {
  List out = List::New(entries.size());
  for (const protocol::ContextUsageEntry& e : entries) {
    Object o{{"name", Value(e.Name)}, {"isLoaded", Value(e.IsLoaded)}, {"tokens", integer(e.Tokens)}};
    // The first element spells out its pair type because the bare braces after it give the
    // compiler nothing to deduce from. The pairs hold references, so no text is copied to build
    // the table.
    for (const auto& [key, value] : {std::pair<std::string_view, const std::string&>{"path", e.Path},
                                     {"type", e.Type},
                                     {"serverName", e.ServerName},
                                     {"agentType", e.AgentType},
                                     {"source", e.Source}}) {
      if (!value.empty()) o.Set(key, Value(value));
    }
    out.Append(Value(std::move(o)));
  }
  return out;
}

// The eight keys set at the start are in every reply; the groups after them are added only when
// the report has something for them. A blank model in the report falls back to storedModel.
Object encodeContextUsageResponse(std::string_view storedModel, const client::ContextUsageResponse& r) {
  Object out{
      {"categories", Value(encodeCategories(r.Categories))},
      {"totalTokens", integer(r.TotalTokens)},
      {"maxTokens", integer(r.MaxTokens)},
      {"rawMaxTokens", integer(r.RawMaxTokens)},
      {"percentage", Value(r.Percentage)},
      {"model", Value(firstNonEmptyText(r.Model, storedModel))},
      {"isAutoCompactEnabled", Value(r.IsAutoCompactEnabled)},
      {"gridRows", Value(encodeGrid(r.GridRows))},
  };
  for (const auto& [key, entries] :
       {std::pair<std::string_view, const std::vector<protocol::ContextUsageEntry>&>{"memoryFiles", r.MemoryFiles},
        {"mcpTools", r.MCPTools},
        {"agents", r.Agents},
        {"deferredBuiltinTools", r.DeferredBuiltinTools},
        {"systemTools", r.SystemTools},
        {"systemPromptSections", r.SystemPromptSections}}) {
    if (!entries.empty()) out.Set(key, Value(encodeContextUsageEntries(entries)));
  }
  // The included count alone says nothing about what the commands cost.
  if (r.SlashCommands.TotalCommands > 0 || r.SlashCommands.Tokens > 0) {
    // The condition looks at the total and the tokens: 0 total, 3 included and 0 tokens adds
    // nothing, while 5 total adds all three numbers, zeros among them.
    out.Set("slashCommands", Value(Object{{"totalCommands", integer(r.SlashCommands.TotalCommands)},
                                          {"includedCommands", integer(r.SlashCommands.IncludedCommands)},
                                          {"tokens", integer(r.SlashCommands.Tokens)}}));
  }
  // Presence decides here, not the numbers: a usage record whose counters are all zero is still
  // written.
  if (r.APIUsage) {
    out.Set("apiUsage", Value(Object{{"input_tokens", integer(r.APIUsage->InputTokens)},
                                     {"output_tokens", integer(r.APIUsage->OutputTokens)},
                                     {"cache_creation_input_tokens", integer(r.APIUsage->CacheCreationInputTokens)},
                                     {"cache_read_input_tokens", integer(r.APIUsage->CacheReadInputTokens)}}));
  }
  if (r.AutoCompactThreshold > 0) out.Set("autoCompactThreshold", integer(r.AutoCompactThreshold));
  return out;
}

// Starts from a copy of the raw reply, so keys without a typed field survive. A typed field
// replaces its raw key only when it holds something, except canRewind, which is always set: raw
// {"canRewind": false, "insertions": 4} with CanRewind true and Insertions 0 gives {"canRewind":
// true, "insertions": 4}.
Object encodeRewindFilesResult(const client::RewindFilesResult& r) {
  Object out = jsonvalue::CloneMapOrEmpty(r.Raw);
  out.Set("canRewind", Value(r.CanRewind));
  if (!r.Error.empty()) out.Set("error", Value(r.Error));
  if (!r.FilesChanged.empty()) out.Set("filesChanged", Value::StringListOf(r.FilesChanged));
  if (r.Insertions != 0) out.Set("insertions", integer(r.Insertions));
  if (r.Deletions != 0) out.Set("deletions", integer(r.Deletions));
  return out;
}

Result<Object> contextUsage(ControlHost& server, const Context& ctx) {
  client::ContextUsageResponse report;
  auto r = server.withSession(ctx, [&](client::Session& s) -> Result<void> {
    auto got = s.Control().ContextUsage(ctx);
    if (!got) return platform::Fail(got.error());
    report = std::move(*got);
    return {};
  });
  if (!r) return platform::Fail(r.error());
  // The options are read only after the session call has succeeded, so the fallback model is the
  // one stored at that moment.
  return encodeContextUsageResponse(server.options().Model, report);
}

Result<Object> rewindFiles(ControlHost& server, const Context& ctx, const Object& request) {
  // Without a usable flag the request counts as a real rewind, not a dry run.
  const bool dryRun = lenient::HostFlag({&request.Get("dry_run")}).value_or(false);
  const std::string messageID = jsonvalue::FirstNonEmptyTrimmedString(request.Get("user_message_id"));
  client::RewindFilesResult result;
  auto r = server.withSession(ctx, [&](client::Session& s) -> Result<void> {
    auto got = s.Control().RewindFiles(ctx, messageID, dryRun);
    if (!got) return platform::Fail(got.error());
    result = std::move(*got);
    return {};
  });
  if (!r) return platform::Fail(r.error());
  return encodeRewindFilesResult(result);
}

}  // namespace quarn::qrn
