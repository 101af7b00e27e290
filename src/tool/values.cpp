/*
 * Turns loosely typed JSON values and raw text into the trimmed strings, lists, line windows and
 * printed forms that tools work with. The functions keep no state and take no lock, so they can be
 * called in any order. Trimming is mostly done on views, and text is copied when it is kept.
 * Cloning and integer conversion are passed straight to jsonvalue, so their rules live there.
 */
#include "tool/values.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "tool/input_values.h"

namespace quarn::tool {

std::string FirstNonEmptyStringOf(std::span<const jsonvalue::Value* const> values) {
  for (const auto* v : values) {
    // A null pointer is passed over just like a blank value.
    if (!v) continue;
    std::string t = platform::TrimSpace(tool::StringValue(*v));
    if (!t.empty()) return t;
  }
  return std::string();
}

std::string FirstNonEmptyStringSlice(std::span<const std::string> texts) {
  for (const auto& s : texts) {
    auto t = platform::TrimSpaceView(s);
    if (!t.empty()) return std::string(t);
  }
  return std::string();
}

std::vector<std::string> AppendUniqueStrings(std::span<const std::string> base,
                                             std::span<const std::string> additions) {
  // This shortcut keeps blanks and repeats: {" a", "a"} comes back as two entries. With the
  // addition "b" the same base is normalized and gives {"a", "b"}.
  if (additions.empty()) return std::vector<std::string>(base.begin(), base.end());
  std::vector<std::string> out;
  out.reserve(base.size() + additions.size());
  std::unordered_set<std::string_view> seen;
  auto take = [&](const std::string& s) {
    auto t = platform::TrimSpaceView(s);
    if (t.empty() || seen.contains(t)) return;
    seen.insert(t);  // views into the arguments, which outlive the walk
    out.emplace_back(t);
  };
  for (const auto& s : base) take(s);
  for (const auto& s : additions) take(s);
  return out;
}

std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    // Without a comma the count is npos, so substr takes the rest and the last part is handled
    // before the loop ends. "a, ,b" gives {"a", "b"}.
    auto part = platform::TrimSpaceView(text.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Drops a carriage return directly before a newline; a lone one stays in its line.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is emptied before the next line is
      // collected.
      line.clear();
      continue;
    }
    line.push_back(c);
  }
  out.push_back(std::move(line));
  return out;
}

LineWindow SliceLines(std::span<const std::string> lines, int64_t offset, int64_t limit) {
  // The offset is raised to 1 before the subtraction, so even the smallest int64 cannot overflow.
  // Offset 3 gives start 2.
  const size_t start = static_cast<size_t>(std::max<int64_t>(offset, 1) - 1);
  if (start >= lines.size()) return {{}, false};
  size_t end = lines.size();
  // Comparing with the lines that remain avoids adding a huge limit to start. With 10 lines,
  // offset 3 and limit 4, start is 2, end becomes 6 and More is true.
  if (limit > 0 && static_cast<uint64_t>(limit) < end - start) end = start + static_cast<size_t>(limit);
  return {std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(start),
                                   lines.begin() + static_cast<ptrdiff_t>(end)),
          end < lines.size()};
}

std::string TruncateString(std::string_view text, int64_t n) {
  if (n <= 0 || text.size() <= static_cast<uint64_t>(n)) return std::string(text);
  if (n == 1) return std::string(text.substr(0, 1));
  // "hello world" with n = 7 is cut to "hello ", trimmed to "hello" and returned as "hello...",
  // which is 8 bytes and so longer than n.
  std::string out(platform::TrimSpaceView(text.substr(0, static_cast<size_t>(n - 1))));
  out += "...";
  return out;
}

std::string FormatTSISOString(platform::Time t) {
  const auto c = t.UTC().Civil();
  // Integer division drops the part below a millisecond: 999999999 ns prints as 999 and never
  // carries into the seconds.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, c.nanosecond / 1000000);
}

std::string FormatJSON(const jsonvalue::Value& v) {
  auto text = jsonvalue::Encode(v, {.EscapeHTML = true, .Indent = "  "});
  if (!text) return jsonvalue::DefaultText(v);
  return std::move(*text);
}

int64_t IntValue(const jsonvalue::Value& v) { return jsonvalue::IntValueLenient(v); }
jsonvalue::Object CloneMapAny(const jsonvalue::Object& m) { return jsonvalue::CloneMap(m); }
jsonvalue::Object CloneMapAnyOrEmpty(const jsonvalue::Object& m) {
  return jsonvalue::CloneMapOrEmpty(m);
}
jsonvalue::List CloneAnySlice(const jsonvalue::List& l) { return jsonvalue::CloneAnySlice(l); }
jsonvalue::Value CloneAnyValue(const jsonvalue::Value& v) { return jsonvalue::CloneValue(v); }

std::optional<jsonvalue::Object> MapFromAny(const jsonvalue::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  // Copies of a JSON object share nodes, so a caller that wants to change the result clones it
  // first.
  return v.AsObject();
}

std::optional<jsonvalue::List> SliceValueFromAny(const jsonvalue::Value& v) {
  if (v.IsList()) return v.AsList();
  // A list of objects is held in its own form, so each object is wrapped in a Value to build the
  // plain list.
  if (const auto* objects = v.AsObjectList()) {
    jsonvalue::List l = jsonvalue::List::New(objects->size());
    for (const auto& o : *objects) l.Append(jsonvalue::Value(o));
    return l;
  }
  return std::nullopt;
}

jsonvalue::List StringsToAnySlice(std::span<const std::string> texts) {
  jsonvalue::List l = jsonvalue::List::New(texts.size());
  for (const auto& s : texts) l.Append(jsonvalue::Value(s));
  return l;
}

jsonvalue::Object StringMapToAnyMap(const jsonvalue::StringMap& m) {
  jsonvalue::Object o = jsonvalue::Object::New(m.size());
  for (const auto& [k, v] : m) o.Set(k, jsonvalue::Value(v));
  return o;
}

jsonvalue::Object ReadOnlyAnnotation() { return jsonvalue::Object{{"readOnlyHint", true}}; }

}  // namespace quarn::tool
