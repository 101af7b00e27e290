/*
 * Validates a request to snip messages and answers with a count and a summary; it removes nothing
 * itself. parseInput returns either a filled SnipInput or the text of a fault, and Run turns the
 * latter into an error result. The ids are counted as given, without looking them up or merging
 * duplicates.
 */
#include "tool/builtin/hostext/snip/run.h"

#include <fmt/core.h>

#include <optional>
#include <variant>
#include <vector>

#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::hostext::snip {

namespace {

struct SnipInput {
  std::vector<std::string> ids;
  std::string reason;
};

std::optional<std::vector<std::string>> requiredStringArray(const jsonvalue::Value& v) {
  std::vector<std::string> out;
  // A list made up of strings may be stored as a string vector or as a general list, so both forms
  // are tried. In the second, one item of another type rejects the whole list.
  if (const std::vector<std::string>* strings = v.AsStringList()) return *strings;
  if (!v.IsList()) return std::nullopt;
  for (const jsonvalue::Value& item : v.AsList().Items()) {
    if (!item.IsString()) return std::nullopt;
    out.emplace_back(item.AsString());
  }
  return out;
}

std::variant<SnipInput, std::string> parseInput(const jsonvalue::Object& input) {
  for (const auto& member : input.Members()) {
    if (member.key != "message_ids" && member.key != "reason") {
      return "unrecognized input field " + platform::Quote(member.key);
    }
  }
  SnipInput out;
  const jsonvalue::Value* ids = input.Find("message_ids");
  if (ids == nullptr) return std::string("missing required message_ids");
  std::optional<std::vector<std::string>> list = requiredStringArray(*ids);
  if (!list) return std::string("message_ids must be an array of strings");
  out.ids = std::move(*list);
  if (const jsonvalue::Value* reason = input.Find("reason")) {
    if (!reason->IsString()) return std::string("reason must be a string");
    // Trimming turns a blank reason into an empty one, which Run treats like a missing reason.
    out.reason = platform::TrimSpace(reason->AsString());
  }
  return out;
}

}  // namespace

platform::Result<tool::Result> Run(const tool::Request& request) {
  auto parsed = parseInput(request.Input);
  if (const std::string* fault = std::get_if<std::string>(&parsed)) return tool::ErrorResult(*fault);
  const SnipInput input = std::get<SnipInput>(std::move(parsed));
  const auto count = static_cast<int64_t>(input.ids.size());
  // Three ids without a reason give the summary "Snipped 3 messages", and the text below then
  // reads "Snipped 3 messages. Summary: Snipped 3 messages".
  const std::string summary = input.reason.empty() ? fmt::format("Snipped {} messages", count) : input.reason;
  tool::Result r;
  r.Content.push_back(
      protocol::ResultContentBlock{.Text = fmt::format("Snipped {} messages. Summary: {}", count, summary), .Type = "text"});
  r.StructuredOutput = jsonvalue::Object{{"snipped_count", count}, {"summary", summary}};
  return r;
}

}  // namespace quarn::hostext::snip
