// YAML front matter through libyaml's node reader. libyaml does not resolve
// plain scalars, so the YAML 1.2 core schema is applied here: only true and
// false are booleans, yes/on/dates stay text, numerals become numbers.

#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "skill/frontmatter_internal.h"

namespace quarn::skill {

namespace {

// Bounds on what one document may expand to: aliases can repeat a subtree,
// so a short file could otherwise stand for an enormous tree, and every
// alias of a scalar copies its text.
constexpr size_t kMaxYAMLNodes = 100000;
constexpr size_t kMaxYAMLExpandedBytes = size_t(1) << 20;
// Applied twice: to the raw events before the document is built, and to the conversion, where
// aliases can add depth that the events do not show.
constexpr int kMaxYAMLDepth = 64;
// A front matter is a few fields; a larger text is no front matter.
constexpr size_t kMaxYAMLTextBytes = size_t(128) << 10;

const platform::Regex& coreFloat() {
  static const platform::Regex re =
      platform::Regex::MustCompile(R"(^[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?$)");
  return re;
}

// False for an empty string, so a lone "-" or a bare "0x" is not taken for a number and stays
// text.
bool allOf(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// A plain scalar typed by the core schema.
jsonvalue::Value resolvePlain(std::string_view s) {
  // An empty plain scalar, as in "key:" with nothing after it, is null and not an empty string.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return jsonvalue::Value();
  if (s == "true" || s == "True" || s == "TRUE") return jsonvalue::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return jsonvalue::Value(false);
  std::string_view digits = s;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  // Integers are tried before coreFloat, whose pattern also accepts bare digits. The value takes
  // the narrowest type that holds it: 9223372036854775808 is one too large for int64 and becomes
  // unsigned, and anything beyond uint64 becomes a float.
  if (allOf(digits, "0123456789")) {
    if (auto i = platform::ParseInt(s); i.ok()) return jsonvalue::Value(static_cast<long long>(i.value));
    if (auto u = platform::ParseUint(s.starts_with('+') ? s.substr(1) : s); u.ok()) {
      return jsonvalue::Value(static_cast<unsigned long long>(u.value));
    }
    return jsonvalue::Value(platform::ParseFloat(s).value);
  }
  // Takes no sign, since the text must begin with the prefix: "0xFF" gives 255 and "0o17" gives
  // 15, while "-0xFF" stays text.
  auto radix = [&](std::string_view prefix, std::string_view chars, int base) -> std::optional<jsonvalue::Value> {
    if (!s.starts_with(prefix) || !allOf(s.substr(2), chars)) return std::nullopt;
    // strtoull reports overflow through errno alone and does not reset it on success, so it is
    // cleared first. A number too large for 64 bits is kept as its original text.
    errno = 0;
    std::string body(s.substr(2));
    unsigned long long v = std::strtoull(body.c_str(), nullptr, base);
    if (errno != 0) return jsonvalue::Value(std::string(s));
    if (v <= static_cast<unsigned long long>(INT64_MAX)) return jsonvalue::Value(static_cast<long long>(v));
    return jsonvalue::Value(v);
  };
  if (auto v = radix("0o", "01234567", 8)) return *v;
  if (auto v = radix("0x", "0123456789abcdefABCDEF", 16)) return *v;
  if (coreFloat().Match(s)) return jsonvalue::Value(platform::ParseFloat(s).value);
  std::string_view unsigned_ = s;
  bool negative = unsigned_.starts_with('-');
  if (unsigned_.starts_with('+') || negative) unsigned_.remove_prefix(1);
  if (unsigned_ == ".inf" || unsigned_ == ".Inf" || unsigned_ == ".INF") {
    return jsonvalue::Value(negative ? -HUGE_VAL : HUGE_VAL);
  }
  // Unlike infinity, not-a-number takes no sign, so "-.nan" stays text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return jsonvalue::Value(std::nan(""));
  return jsonvalue::Value(std::string(s));
}

// Whether the text's collections nest no deeper than the bound. The reader's
// scanner does work for every open collection at every token, so a deep
// text costs the square of its depth: the events are read only until the
// bound is passed, before the document is built.
bool nestsWithinBound(std::string_view text) {
  yaml_parser_t parser{};
  if (!yaml_parser_initialize(&parser)) return false;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  int depth = 0;
  bool within = true;
  for (;;) {
    yaml_event_t event{};
    // Malformed text is not this function's concern: it returns true and leaves the failure to
    // yaml_parser_load.
    if (!yaml_parser_parse(&parser, &event)) break;  // the load reports the fault
    const yaml_event_type_t type = event.type;
    // Each event owns memory, so it is released once its type is copied and before any way out of
    // the loop.
    yaml_event_delete(&event);
    if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
      // 64 open collections pass; opening the 65th stops the reading.
      if (++depth > kMaxYAMLDepth) {
        within = false;
        break;
      }
    } else if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
      --depth;
    } else if (type == YAML_STREAM_END_EVENT) {
      break;
    }
  }
  // A parser consumes its input, so this one cannot be reused and YAMLDocument sets up another.
  yaml_parser_delete(&parser);
  return within;
}

struct YAMLDocument {
  yaml_parser_t parser{};
  yaml_document_t document{};
  bool initialized = false;
  bool loaded = false;

  // loaded stays false when the text is too long, too deep or malformed, so callers test it first.
  // The finished document owns its nodes, so |text| need only live until the constructor returns.
  explicit YAMLDocument(std::string_view text) {
    if (text.size() > kMaxYAMLTextBytes || !nestsWithinBound(text)) return;
    if (!yaml_parser_initialize(&parser)) return;
    initialized = true;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    loaded = yaml_parser_load(&parser, &document) != 0;
  }
  // The two flags record how far the constructor came, so only what was set up is released.
  ~YAMLDocument() {
    if (loaded) yaml_document_delete(&document);
    if (initialized) yaml_parser_delete(&parser);
  }
  YAMLDocument(const YAMLDocument&) = delete;
  YAMLDocument& operator=(const YAMLDocument&) = delete;

  // Also null for a document that loaded but holds no node, such as empty text; callers tell the
  // two apart by loaded.
  yaml_node_t* root() { return loaded ? yaml_document_get_root_node(&document) : nullptr; }
};

struct Converter {
  yaml_document_t* doc;
  size_t nodes = 0;
  size_t bytes = 0;  // scalar text made so far, an alias's each time it is met

  // The total spans the Converter's whole life. A scalar of 1000 bytes may be met 1048 times
  // within the limit of 1048576; the next one fails the conversion.
  bool takeBytes(size_t n) {
    bytes += n;
    return bytes <= kMaxYAMLExpandedBytes;
  }

  // An alias refers to the same node as its anchor, so a shared subtree is walked and counted
  // again each time. A collection that holds an alias to itself would recurse without end but for
  // the depth bound. One failure anywhere abandons the whole value.
  std::optional<jsonvalue::Value> convert(yaml_node_t* node, int depth) {
    if (node == nullptr || depth > kMaxYAMLDepth || ++nodes > kMaxYAMLNodes) return std::nullopt;
    switch (node->type) {
      case YAML_SCALAR_NODE: {
        if (!takeBytes(node->data.scalar.length)) return std::nullopt;
        std::string_view text(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
        const char* tag = reinterpret_cast<const char*>(node->tag);
        // libyaml gives an untagged scalar the string tag, so that tag does not mark it as text.
        // The style does: a quoted "true" remains a string, a plain true becomes a boolean.
        bool defaultTag = tag == nullptr || std::strcmp(tag, YAML_STR_TAG) == 0;
        if (node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE && defaultTag) return resolvePlain(text);
        return jsonvalue::Value(std::string(text));
      }
      case YAML_SEQUENCE_NODE: {
        jsonvalue::List list = jsonvalue::List::New();
        for (yaml_node_item_t* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item) {
          auto v = convert(yaml_document_get_node(doc, *item), depth + 1);
          if (!v) return std::nullopt;
          list.Append(std::move(*v));
        }
        return jsonvalue::Value(std::move(list));
      }
      case YAML_MAPPING_NODE: {
        jsonvalue::Object object = jsonvalue::Object::New();
        for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
          yaml_node_t* key = yaml_document_get_node(doc, pair->key);
          // The value is converted before the key's type is checked, so a pair that is dropped for
          // its non-scalar key still uses up the budget and can still fail the document.
          auto v = convert(yaml_document_get_node(doc, pair->value), depth + 1);
          if (key == nullptr || !v) return std::nullopt;
          if (key->type != YAML_SCALAR_NODE) continue;
          if (!takeBytes(key->data.scalar.length)) return std::nullopt;
          std::string name(reinterpret_cast<const char*>(key->data.scalar.value), key->data.scalar.length);
          object.Set(std::move(name), std::move(*v));
        }
        return jsonvalue::Value(std::move(object));
      }
      default:
        return std::nullopt;
    }
  }
};

// Matches an unindented key of letters, underscores and hyphens with a value on the same line.
// Nested lines and list items do not match and pass through unchanged.
const platform::Regex& keyLine() {
  static const platform::Regex re = platform::Regex::MustCompile(R"(^([A-Za-z_-]+):[ \t]+(.+)$)");
  return re;
}

// The length check keeps a single quote character from counting as both opening and closing quote.
bool enclosed(std::string_view v) {
  if (v.size() < 2) return false;
  return (v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'');
}

// ": " inside a value would start a nested mapping, as in "description: Use when: asked".
bool problematic(std::string_view v) {
  if (v.find_first_of("{}[]*&#!|>%@`") != std::string_view::npos) return true;
  return v.find(": ") != std::string_view::npos;
}

// Each "key: value" line whose value a YAML reader would take for syntax is
// rewritten with the value single-quoted.
std::string quoteProblematicValues(std::string_view yaml) {
  std::string out;
  size_t start = 0;
  bool firstLine = true;
  while (start <= yaml.size()) {
    size_t end = yaml.find('\n', start);
    std::string_view line = yaml.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Newlines go between lines and not after each, so a final newline is neither lost nor added.
    if (!firstLine) out += '\n';
    firstLine = false;
    auto m = keyLine().FindStringSubmatch(line);
    std::string value = m.empty() ? std::string() : platform::TrimSpace(m[2]);
    if (!m.empty() && !enclosed(value) && problematic(value)) {
      out += m[1];
      out += ": '";
      for (char c : value) {
        // Inside single quotes YAML writes a quote as two: the value "it's: x" becomes 'it''s: x'.
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
    } else {
      out += line;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<jsonvalue::Value> decodeYAMLValue(std::string_view text) {
  YAMLDocument d(text);
  if (!d.loaded) return std::nullopt;
  yaml_node_t* root = d.root();
  // Empty text is a null value, whereas nullopt means that the text could not be read.
  if (root == nullptr) return jsonvalue::Value();
  Converter c{&d.document};
  return c.convert(root, 0);
}

// Walks the top level itself instead of calling convert on the root, because only top-level keys
// are trimmed and lower-cased; nested keys keep their spelling. The values start at depth 1, as
// they would below a converted root. A root that is neither empty nor a mapping gives nullopt,
// which sends decodeFrontMatter to its retry.
std::optional<FrontMatter> decodeYAMLMapping(std::string_view text) {
  YAMLDocument d(text);
  if (!d.loaded) return std::nullopt;
  FrontMatter out;
  yaml_node_t* root = d.root();
  if (root == nullptr) return out;  // a blank document
  if (root->type == YAML_SCALAR_NODE && root->data.scalar.length == 0) return out;
  if (root->type != YAML_MAPPING_NODE) return std::nullopt;
  Converter c{&d.document};
  for (yaml_node_pair_t* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top; ++pair) {
    yaml_node_t* key = yaml_document_get_node(&d.document, pair->key);
    auto v = c.convert(yaml_document_get_node(&d.document, pair->value), 1);
    if (key == nullptr || !v) return std::nullopt;
    if (key->type != YAML_SCALAR_NODE) continue;
    if (!c.takeBytes(key->data.scalar.length)) return std::nullopt;
    std::string_view raw(reinterpret_cast<const char*>(key->data.scalar.value), key->data.scalar.length);
    std::string name = platform::ToLower(platform::TrimSpaceView(raw));
    if (name.empty()) continue;
    // Keys that become equal, such as "Name" and "name", share one slot, and the later one wins.
    out.values.insert_or_assign(std::move(name), std::move(*v));
  }
  return out;
}

// The text is tried as it stands first, so valid YAML is never rewritten. The retry may turn a
// list into text: "tools: [a, b]" becomes the string '[a, b]', which FrontMatter::list takes apart
// again. When both attempts fail the result has no fields.
FrontMatter decodeFrontMatter(std::string_view yaml) {
  if (auto decoded = decodeYAMLMapping(yaml)) return std::move(*decoded);
  if (auto retried = decodeYAMLMapping(quoteProblematicValues(yaml))) return std::move(*retried);
  return {};
}

// Gives the typed value's text and not the original spelling: a plain 0x10 comes back as "16" and
// True as "true". Null, lists and mappings have no text.
std::optional<std::string> scalarText(const jsonvalue::Value& v) {
  if (v.IsString()) return std::string(v.AsString());
  if (v.IsBool()) return std::string(v.AsBool() ? "true" : "false");
  if (v.IsSignedInt()) return platform::FormatInt(v.AsInt64());
  if (v.IsUnsignedInt()) return platform::FormatUint(v.AsUint64());
  if (v.IsNativeFloat()) return platform::FormatFloatV(v.AsDouble());
  return std::nullopt;
}

// Stored keys are lower-case, so |key| must be too. The pointer refers into this object's values
// and must not outlive them.
const jsonvalue::Value* FrontMatter::find(std::string_view key) const {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

// A list or a mapping gives an empty string, just like a missing key; no element is picked from
// it.
std::string FrontMatter::first(std::string_view key) const {
  const jsonvalue::Value* v = find(key);
  if (v == nullptr) return {};
  auto text = scalarText(*v);
  return text ? platform::TrimSpace(*text) : std::string();
}

namespace {

// Items without text, such as null or a nested list, are left out, while a blank string is kept as
// an empty entry.
void appendListItems(const jsonvalue::Value& list, std::vector<std::string>& out) {
  for (const jsonvalue::Value& item : list.Items()) {
    auto text = scalarText(item);
    if (!text) continue;
    out.push_back(item.IsString() ? platform::TrimSpace(*text) : *text);
  }
}

}  // namespace

std::vector<std::string> FrontMatter::list(std::string_view key) const {
  std::vector<std::string> out;
  const jsonvalue::Value* v = find(key);
  if (v == nullptr) return out;
  if (v->IsList()) {
    appendListItems(*v, out);
    return out;
  }
  if (v->IsString()) {
    std::string text = platform::TrimSpace(v->AsString());
    // A list can arrive as text, through quotes in the source or through the retry in
    // decodeFrontMatter. "[a, 3]" gives "a" and "3"; if the text does not parse as a list it is
    // kept whole as one entry.
    if (text.starts_with('[') && text.ends_with(']')) {
      if (auto parsed = decodeYAMLValue(text); parsed && parsed->IsList()) {
        appendListItems(*parsed, out);
        return out;
      }
    }
    // Text without brackets is not split: "a, b" is a single entry.
    out.push_back(std::move(text));
    return out;
  }
  // A lone number or boolean makes a list of one; null or a mapping leaves it empty.
  if (auto text = scalarText(*v)) out.push_back(std::move(*text));
  return out;
}

}  // namespace quarn::skill
