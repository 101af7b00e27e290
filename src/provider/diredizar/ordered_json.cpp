#include "provider/diredizar/ordered_json.h"
#include "provider/diredizar/internal.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quarn::diredizar {

namespace {

using jsonvalue::List;
using jsonvalue::Member;
using jsonvalue::Object;
using jsonvalue::Value;
using std::string_view_literals::operator""sv;

constexpr std::string_view kPayloadPath = "payload";
constexpr std::string_view kMessagesKey = "messages";
constexpr std::string_view kMessagePath = "payload.messages[]";
constexpr std::string_view kPropertyPath = "payload.tools[].input_schema.property";
constexpr std::string_view kPropertiesSuffix = ".properties";

constexpr std::array kPayloadKeys = {"model"sv,       "messages"sv, "system"sv,      "tools"sv,
                                     "metadata"sv,    "max_tokens"sv, "thinking"sv,  "temperature"sv,
                                     "output_config"sv, "speed"sv,  "stream"sv,      "context_management"sv};
constexpr std::array kMessageKeys = {"role"sv, "content"sv};
constexpr std::array kTextBlockKeys = {"type"sv, "text"sv, "cache_control"sv};
constexpr std::array kCacheControlKeys = {"type"sv, "ttl"sv, "scope"sv};
constexpr std::array kToolKeys = {"name"sv,   "description"sv,   "input_schema"sv, "strict"sv,
                                  "eager_input_streaming"sv, "defer_loading"sv, "cache_control"sv};
constexpr std::array kInputSchemaKeys = {"type"sv, "properties"sv, "required"sv,
                                         "additionalProperties"sv, "description"sv, "items"sv,
                                         "enum"sv, "format"sv, "default"sv};
constexpr std::array kPropertyKeys = {"description"sv, "default"sv, "type"sv,
                                      "enum"sv,        "items"sv,   "properties"sv,
                                      "required"sv,    "additionalProperties"sv, "format"sv};
constexpr std::array kMetadataKeys = {"user_id"sv, "client"sv};
constexpr std::array kThinkingKeys = {"type"sv, "budget_tokens"sv};
constexpr std::array kOutputConfigKeys = {"effort"sv, "task_budget"sv, "format"sv};
constexpr std::array kFormatKeys = {"type"sv, "schema"sv};
constexpr std::array kTaskBudgetKeys = {"type"sv, "total"sv, "remaining"sv};

struct PathOrder {
  std::string_view path;
  std::span<const std::string_view> keys;
};

const std::array kKeyOrders = {
    PathOrder{kPayloadPath, kPayloadKeys},
    PathOrder{kMessagePath, kMessageKeys},
    PathOrder{"payload.messages[].content[]", kTextBlockKeys},
    PathOrder{"payload.messages[].content[].cache_control", kCacheControlKeys},
    PathOrder{"payload.system[]", kTextBlockKeys},
    PathOrder{"payload.system[].cache_control", kCacheControlKeys},
    PathOrder{"payload.tools[]", kToolKeys},
    PathOrder{"payload.tools[].cache_control", kCacheControlKeys},
    PathOrder{"payload.tools[].input_schema", kInputSchemaKeys},
    PathOrder{kPropertyPath, kPropertyKeys},
    PathOrder{"payload.metadata", kMetadataKeys},
    PathOrder{"payload.thinking", kThinkingKeys},
    PathOrder{"payload.output_config", kOutputConfigKeys},
    PathOrder{"payload.output_config.format", kFormatKeys},
    PathOrder{"payload.output_config.task_budget", kTaskBudgetKeys},
};

// Member indices of |members| (sorted by key) in written order.
std::vector<uint32_t> orderedMemberIndices(std::span<const Member> members, std::string_view path) {
  std::vector<uint32_t> order;
  order.reserve(members.size());
  std::vector<bool> taken;
  for (std::string_view key : jsonKeyOrder(path)) {
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const Member& m, std::string_view k) { return m.key < k; });
    if (it == members.end() || it->key != key) continue;
    if (taken.empty()) taken.assign(members.size(), false);
    const auto index = static_cast<uint32_t>(it - members.begin());
    taken[index] = true;
    order.push_back(index);
  }
  for (uint32_t i = 0; i < members.size(); ++i) {
    if (taken.empty() || !taken[i]) order.push_back(i);
  }
  return order;
}

// One open object or list. Its path is paths[pathStart, pathEnd); the path
// buffer grows as a stack, so children append after it and cut back.
struct Frame {
  std::span<const Member> members;       // object
  std::vector<uint32_t> order;           // object: member indices in written order
  std::span<const Value> values;         // list of values
  const std::vector<Object>* objects = nullptr;  // list of objects
  size_t size = 0;
  size_t index = 0;
  size_t pathStart = 0;
  size_t pathEnd = 0;
  size_t restore = 0;  // path buffer size before this frame's path was added
  bool object = false;
};

// An explicit stack instead of recursion: message content as deep as the
// reader allows is written without depending on the thread's stack size.
class OrderedWriter {
 public:
  // With |messagesAt|, the value of the body's "messages" is left out and
  // *messagesAt is where it goes.
  explicit OrderedWriter(std::string& out, size_t* messagesAt = nullptr) : out_(out), messagesAt_(messagesAt) {}

  platform::Result<void> Run(const Object& body) {
    paths_.assign(kPayloadPath);
    pushObject(body.Members(), 0, paths_.size(), 0);
    return drain();
  }

  // One value at |path|, as it is written there inside a body.
  platform::Result<void> RunAt(const Value& value, std::string_view path) {
    paths_.assign(path);
    if (auto r = element(value, 0, 0); !r) return r;
    return drain();
  }

 private:
  platform::Result<void> drain() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.index == f.size) {
        out_.push_back(f.object ? '}' : ']');
        paths_.resize(f.restore);
        frames_.pop_back();
        continue;
      }
      if (f.index > 0) out_.push_back(',');
      const size_t i = f.index++;
      const size_t restore = paths_.size();
      const size_t parentStart = f.pathStart;
      if (f.object) {
        const Member& m = f.members[f.order[i]];
        if (auto r = jsonvalue::EncodeAppend(out_, Value(std::string_view(m.key))); !r) return r;
        out_.push_back(':');
        if (messagesAt_ != nullptr && frames_.size() == 1 && m.key == kMessagesKey) {
          *messagesAt_ = out_.size();
          continue;
        }
        size_t start = parentStart;
        if (std::string_view(paths_).substr(parentStart).ends_with(kPropertiesSuffix)) {
          start = paths_.size();
          paths_.append(kPropertyPath);
        } else {
          paths_.push_back('.');
          paths_.append(m.key);
        }
        if (auto r = element(m.value, start, restore); !r) return r;
      } else {
        paths_.append("[]");
        if (f.objects) {
          const Object& o = (*f.objects)[i];
          if (o.IsNull()) {
            out_.append("null");
            paths_.resize(restore);
          } else {
            pushObject(o.Members(), parentStart, paths_.size(), restore);
          }
        } else if (auto r = element(f.values[i], parentStart, restore); !r) {
          return r;
        }
      }
    }
    return {};
  }

  // Writes a scalar (and drops its path) or opens a container at the path
  // paths_[start, end of buffer).
  platform::Result<void> element(const Value& v, size_t start, size_t restore) {
    if (v.IsObject()) {
      pushObject(v.Members(), start, paths_.size(), restore);
      return {};
    }
    if (v.IsList()) {
      pushList(v.Items(), nullptr, start, restore);
      return {};
    }
    if (v.IsObjectList()) {
      pushList({}, v.AsObjectList(), start, restore);
      return {};
    }
    if (const RawJSON* raw = AsRawJSON(v)) {
      if (raw->Text().empty() || !jsonvalue::DecodeStrict(raw->Text())) {
        return platform::Fail(
            fmt::format("provider: invalid raw JSON at {}", std::string_view(paths_).substr(start)));
      }
      out_.append(raw->Text());
    } else if (auto r = jsonvalue::EncodeAppend(out_, v); !r) {
      return r;
    }
    paths_.resize(restore);
    return {};
  }

  void pushObject(std::span<const Member> members, size_t start, size_t end, size_t restore) {
    out_.push_back('{');
    Frame& f = frames_.emplace_back();
    f.object = true;
    f.members = members;
    f.order = orderedMemberIndices(members, std::string_view(paths_).substr(start, end - start));
    f.size = members.size();
    f.pathStart = start;
    f.pathEnd = end;
    f.restore = restore;
  }

  void pushList(std::span<const Value> values, const std::vector<Object>* objects, size_t start,
                size_t restore) {
    out_.push_back('[');
    Frame& f = frames_.emplace_back();
    f.values = values;
    f.objects = objects;
    f.size = objects ? objects->size() : values.size();
    f.pathStart = start;
    f.pathEnd = paths_.size();
    f.restore = restore;
  }

  std::string& out_;
  size_t* messagesAt_;
  std::string paths_;
  std::vector<Frame> frames_;
};

}  // namespace

platform::Result<Value> RawJSON::ToJSON() const { return jsonvalue::DecodeStrict(text_); }

Value RawJSONValue(std::string text) {
  return Value::RecordOf(std::make_shared<const RawJSON>(std::move(text)));
}

const RawJSON* AsRawJSON(const Value& value) {
  return dynamic_cast<const RawJSON*>(value.AsRecord());
}

platform::Result<std::string> marshalPayload(const Object& body) {
  std::string out;
  if (auto r = OrderedWriter(out).Run(body); !r) return platform::Fail(r.error());
  return out;
}

platform::Result<std::string> marshalPayloadFrame(const Object& body, size_t& messagesAt) {
  messagesAt = std::string::npos;
  std::string out;
  if (auto r = OrderedWriter(out, &messagesAt).Run(body); !r) return platform::Fail(r.error());
  return out;
}

platform::Result<void> appendPayloadMessage(std::string& out, const Value& message) {
  return OrderedWriter(out).RunAt(message, kMessagePath);
}

std::span<const std::string_view> jsonKeyOrder(std::string_view path) {
  for (const PathOrder& entry : kKeyOrders) {
    if (entry.path == path) return entry.keys;
  }
  return {};
}

std::vector<std::string> orderedJSONKeys(const Object& object, std::string_view path) {
  const auto members = object.Members();
  std::vector<std::string> keys;
  keys.reserve(members.size());
  for (uint32_t i : orderedMemberIndices(members, path)) keys.push_back(std::string(members[i].key));
  return keys;
}

std::string childJSONContext(std::string_view parent, std::string_view key) {
  if (parent.ends_with(kPropertiesSuffix)) return std::string(kPropertyPath);
  std::string path;
  path.reserve(parent.size() + 1 + key.size());
  path.append(parent).push_back('.');
  path.append(key);
  return path;
}

platform::Result<std::string> marshalJSONNoEscape(const Value& value) {
  return jsonvalue::Encode(value);
}

}  // namespace quarn::diredizar
