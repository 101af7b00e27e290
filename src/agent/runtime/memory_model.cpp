// The model-backed choice of relevant memories: the selector's request on
// the memory-task model, its prompt, and the reading of its answer.

#include "agent/runtime/recall.h"

#include "agent/runtime/memory_jobs.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::runtime {

namespace {

constexpr int64_t kMemorySelectorMaxTokens = 256;
constexpr std::string_view kMemorySelectorQuerySource = "memdir_relevance";
constexpr std::string_view kSelectedMemoriesKey = "selected_memories";

constexpr std::string_view kMemorySelectorInstructions =
    "You are selecting memories that will be useful to Quarn, a coding agent, while it processes a "
    "user's query. You are given the user's query and a list of the available memory files, each "
    "with its file name and a short description.\n\n"
    "Answer with exactly one JSON object of the form {\"selected_memories\": [\"file_name.md\", ...]} "
    "and nothing else: no bare file name, no bare list, no Markdown fence and no explanation.\n\n"
    "Select at most 5 file names. Select a memory only when you are certain, from its name and its "
    "description, that it will help with the query. When you are unsure about a memory, leave it "
    "out. When no memory clearly helps, answer with the key and an empty list: "
    "{\"selected_memories\": []}.\n\n"
    "When the query lists recently used tools, do not select memories that are usage references or "
    "API documentation for those tools, since the agent is already using them; do still select "
    "memories that hold warnings, gotchas or known issues about those tools.";

jsonvalue::Object selectorSchema() {
  return jsonvalue::Object{
      {"type", "object"},
      {"properties",
       jsonvalue::Object{{kSelectedMemoriesKey,
                          jsonvalue::Object{{"type", "array"}, {"items", jsonvalue::Object{{"type", "string"}}}}}}},
      {"required", jsonvalue::List{jsonvalue::Value(std::string(kSelectedMemoriesKey))}},
      {"additionalProperties", false}};
}

// What a failed selection says: "<sentinel>: <cause>", matching both.
struct MemorySelectionFailure {};

platform::Error selectionError(const platform::Error& sentinel, const platform::Error& cause) {
  return platform::Error::WithDetail(sentinel.message() + ": " + cause.message(), MemorySelectionFailure{},
                                     {sentinel, cause});
}

}  // namespace

const platform::Error& errMemoryRecallProviderRequest() {
  static const platform::Error err("memory recall provider request failed");
  return err;
}

const platform::Error& errMemoryRecallInvalidResponse() {
  static const platform::Error err("memory recall response is invalid");
  return err;
}

std::string providerTextDelta(std::string_view type, const jsonvalue::Object& raw) {
  if (type == "content_block_delta") {
    const jsonvalue::Value& delta = raw.Get("delta");
    if (!platform::EqualFold(jsonvalue::StringValue(delta.Get("type")), "text_delta")) return "";
    const jsonvalue::Value& text = delta.Get("text");
    return text.IsString() ? std::string(text.AsString()) : "";
  }
  if (type == "content_block_start") {
    const jsonvalue::Value& block = raw.Get("content_block");
    if (!platform::EqualFold(jsonvalue::StringValue(block.Get("type")), "text")) return "";
    const jsonvalue::Value& text = block.Get("text");
    return text.IsString() ? std::string(text.AsString()) : "";
  }
  return "";
}

std::string formatMemoryManifestForRecall(const std::vector<memdir::Header>& memories) {
  std::string out;
  for (const memdir::Header& memory : memories) {
    const std::string name = platform::TrimSpace(memory.Filename);
    if (name.empty()) continue;
    if (!out.empty()) out += '\n';
    out += "- " + name;
    if (!memory.Type.empty()) out += " [" + memory.Type + "]";
    if (std::string description = platform::TrimSpace(memory.Description); !description.empty()) {
      out += ": " + description;
    }
  }
  return out;
}

std::string memoryRecallPrompt(std::string_view query, const std::vector<memdir::Header>& memories,
                               const std::vector<std::string>& recentTools) {
  std::string out = "Query: " + platform::TrimSpace(query) + "\n\nAvailable memories:\n" +
                    formatMemoryManifestForRecall(memories);
  if (!recentTools.empty()) {
    out += "\n\nRecently used tools: ";
    for (size_t i = 0; i < recentTools.size(); ++i) {
      if (i > 0) out += ", ";
      out += recentTools[i];
    }
  }
  return out;
}

platform::Result<std::vector<std::string>> parseSelectedMemoryResponse(std::string_view text) {
  std::string_view body = platform::TrimSpaceView(text);
  if (body.starts_with("```")) {
    if (size_t feed = body.find('\n'); feed != std::string_view::npos) {
      std::string_view inner = platform::TrimSpaceView(body.substr(feed + 1));
      if (inner.ends_with("```")) {
        inner.remove_suffix(3);
        body = platform::TrimSpaceView(inner);
      }
    }
  }
  auto decoded = jsonvalue::DecodeStrict(body);
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->IsObject()) return platform::Fail("json: cannot read the answer as an object");
  std::vector<std::string> names;
  const jsonvalue::Value& list = decoded->Get(kSelectedMemoriesKey);
  if (list.IsAbsent()) return names;  // missing or null
  if (!list.IsList() && !list.IsStringList()) return platform::Fail("json: \"selected_memories\" is not a list");
  for (const jsonvalue::Value& item : jsonvalue::SliceValue(list)) {
    if (!item.IsString()) return platform::Fail("json: \"selected_memories\" holds a value that is not a string");
    names.emplace_back(item.AsString());
  }
  return names;
}

provider::Request memoryRecallSelectionRequest(std::string_view model, std::string_view prompt) {
  provider::Request request;
  request.Model = platform::TrimSpace(model);
  request.System = std::string(kMemorySelectorInstructions);
  request.Messages.push_back(provider::Message{.Role = "user", .Content = jsonvalue::Value(std::string(prompt))});
  request.MaxTokens = kMemorySelectorMaxTokens;
  request.Thinking = provider::ThinkingConfig{.Type = "disabled"};
  request.OutputFormat = provider::OutputFormat{.Schema = selectorSchema(), .Type = "json_schema"};
  request.Metadata = jsonvalue::Object{{"client", "quarn-agent-sdk-core"}};
  request.PromptCache =
      provider::PromptCacheConfig{.SkipWrite = true, .QuerySource = std::string(kMemorySelectorQuerySource)};
  return request;
}

platform::Result<std::vector<std::string>> selectRelevantMemoriesWithProvider(
    const platform::Context& ctx, provider::Client& client, std::string_view model,
    const std::vector<memdir::Header>& memories, std::string_view query,
    const std::vector<std::string>& recentTools) {
  if (memories.empty()) return std::vector<std::string>{};
  std::set<std::string, std::less<>> offered;
  for (const memdir::Header& memory : memories) {
    if (std::string name = platform::TrimSpace(memory.Filename); !name.empty()) offered.insert(std::move(name));
  }
  const provider::Request request = memoryRecallSelectionRequest(model, memoryRecallPrompt(query, memories, recentTools));
  std::string answer;
  auto streamed = client.Stream(ctx, request, [&answer](const provider::StreamEvent& event) -> platform::Result<void> {
    answer += providerTextDelta(event.Type, event.Raw);
    return {};
  });
  if (!streamed) {
    return platform::Fail(selectionError(errMemoryRecallProviderRequest(), streamed.error()));
  }
  auto parsed = parseSelectedMemoryResponse(answer);
  if (!parsed) {
    return platform::Fail(selectionError(errMemoryRecallInvalidResponse(), parsed.error()));
  }
  std::vector<std::string> names;
  std::set<std::string, std::less<>> kept;
  for (const std::string& raw : *parsed) {
    if (names.size() >= memdir::kMaxRelevantMemories) break;
    std::string name = platform::TrimSpace(raw);
    if (!offered.contains(name) || !kept.insert(name).second) continue;
    names.push_back(std::move(name));
  }
  return names;
}

memdir::Selector MemoryJobs::memoryRecallSelector(const std::shared_ptr<provider::Client>& client) const {
  if (!client) return nullptr;
  const std::string model = platform::TrimSpace(TaskModel({}));
  if (model.empty()) return nullptr;
  return [client, model](const platform::Context& ctx,
                         const memdir::SelectRequest& request) -> platform::Result<std::vector<std::string>> {
    return selectRelevantMemoriesWithProvider(ctx, *client, model, request.Memories, request.Query,
                                              request.RecentTools);
  };
}

}  // namespace quarn::runtime
