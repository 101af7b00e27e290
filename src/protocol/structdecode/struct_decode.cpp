/*
 * Reads JSON values into typed C++ values and reports the first mismatch. A Fields object takes
 * hold of one JSON object, and each of its readers looks up a key with Find, converts the value
 * with a Read function and either stores the result or records an error. A recorded error makes
 * Find return nothing from then on, so later readers leave their outputs alone until Finish hands
 * the error over. Values built by code may hold records, byte strings or typed lists, which the
 * Read functions bring to their JSON meaning first.
 */
#include "protocol/structdecode/struct_decode.h"

#include <algorithm>
#include <cmath>

#include "platform/text/text.h"

namespace quarn::structdecode {

using jsonvalue::Value;

namespace {

// One representative per rune of each simple case-folding class, so that two
// keys fold alike exactly when EqualFold calls them equal. ASCII names (all
// the records' own) take the short road.
std::string Fold(std::string_view s) {
  auto lowerAscii = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Bytes below 0x80 are whole characters in UTF-8, so a string made of them can be folded byte by
  // byte without decoding runes.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    for (char c : s) out += lowerAscii(c);
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t r = platform::DecodeRune(s, i, &n);
    // A zero width would leave i unchanged and the loop would not end.
    if (n == 0) break;
    i += n;
    if (r < 0x80) {
      out += lowerAscii(static_cast<char>(r));
      continue;
    }
    switch (r) {
      // Dotted and dotless i have case mappings into the ASCII pair but fold
      // to nothing else, so "ı" never stands for "i".
      case 0x130:
      case 0x131:
        platform::AppendRune(out, r);
        continue;
      // Pairs related by folding alone, without a case mapping.
      case 0x1FD3:
        r = 0x390;
        break;
      case 0x1FE3:
        r = 0x3B0;
        break;
      case 0xFB05:
        r = 0xFB06;
        break;
      default:
        break;
    }
    std::string one;
    platform::AppendRune(one, r);
    // Going down, up and down again brings letters with several lower-case forms together. Final
    // sigma "ς" stays as it is, becomes "Σ", then "σ", the same result as for "σ" itself. Likewise
    // the long s "ſ" ends as "s", so a key "ſtatus" matches the field "status".
    out += platform::ToLower(platform::ToUpper(platform::ToLower(one)));
  }
  return out;
}

std::string FieldName(std::string_view field) { return std::string(field); }

}  // namespace

// Names the kind for error texts. The readers below call it on the result of Plain, so a record is
// reported there as the JSON kind it was written as.
std::string_view JSONKind(const Value& v) {
  switch (v.kind()) {
    case jsonvalue::Kind::kAbsent:
      return "null";
    case jsonvalue::Kind::kBool:
      return "bool";
    case jsonvalue::Kind::kString:
    case jsonvalue::Kind::kBytes:
      return "string";
    case jsonvalue::Kind::kList:
    case jsonvalue::Kind::kStringList:
    case jsonvalue::Kind::kObjectList:
      return "array";
    case jsonvalue::Kind::kObject:
    case jsonvalue::Kind::kStringMap:
      return "object";
    case jsonvalue::Kind::kRecord:
      return "record";
    // The kinds not listed above are the numeric ones, parsed or native.
    default:
      return "number";
  }
}

// For "number", "AgentInfo.model" and "string" the text is "json: cannot unmarshal number into
// field AgentInfo.model of type string". The text is put together before the three parts are moved
// into the detail.
platform::Error MakeTypeError(std::string value, std::string field, std::string type) {
  std::string message = "json: cannot unmarshal " + value;
  message += field.empty() ? " into value of type " : " into field " + field + " of type ";
  message += type;
  return platform::Error::WithDetail(std::move(message),
                                     TypeError{std::move(value), std::move(field), std::move(type)});
}

platform::Result<Value> Plain(const Value& v) {
  // Typed lists, string maps and native numbers also pass through here, so each reader has to
  // accept those kinds itself.
  if (!v.IsRecord() && !v.IsBytes()) return v;
  // A value that cannot be written as JSON fails with the encoder's own error, which does not name
  // the field.
  auto text = jsonvalue::Encode(v);
  if (!text) return std::unexpected(text.error());
  return jsonvalue::DecodeStrict(*text);
}

// Goes through text even when the value is already plain, because the float rule is applied while
// decoding. Integers beyond 2^53 can lose digits: 9007199254740993 comes back as 9007199254740992.
platform::Result<Value> FloatNumbers(const Value& v) {
  if (v.IsAbsent()) return Value();
  auto text = jsonvalue::Encode(v);
  if (!text) return std::unexpected(text.error());
  return jsonvalue::DecodeStrict(*text, jsonvalue::NumbersAsFloat64);
}

// Nothing is converted to text: a number or a bool is a type error, while null gives an empty
// string.
platform::Result<std::string> ReadString(const Value& in, std::string_view field) {
  if (in.IsAbsent()) return std::string();
  auto v = Plain(in);
  if (!v) return std::unexpected(v.error());
  if (v->IsString()) return std::string(v->AsString());
  return std::unexpected(MakeTypeError(std::string(JSONKind(*v)), FieldName(field), "string"));
}

platform::Result<jsonvalue::Object> ReadObject(const Value& in, std::string_view field,
                                               std::string_view type) {
  if (in.IsAbsent()) return jsonvalue::Object();
  auto v = Plain(in);
  if (!v) return std::unexpected(v.error());
  if (v->IsObject()) return v->AsObject();
  // A typed string map is turned into a general object, so callers deal with one type.
  if (v->IsStringMap()) return jsonvalue::MapValue(*v);
  return std::unexpected(MakeTypeError(std::string(JSONKind(*v)), FieldName(field), std::string(type)));
}

namespace {

// The shared list reader behind ReadList and ReadStringList. |type| is there for the error text
// and does not check the items.
platform::Result<jsonvalue::List> Items(const Value& in, std::string_view field, std::string_view type) {
  if (in.IsAbsent()) return jsonvalue::List();
  auto v = Plain(in);
  if (!v) return std::unexpected(v.error());
  if (v->IsList()) return v->AsList();
  if (v->IsStringList() || v->IsObjectList()) return jsonvalue::SliceValue(*v);
  return std::unexpected(MakeTypeError(std::string(JSONKind(*v)), FieldName(field), std::string(type)));
}

// Null is an error here, unlike in ReadString. Fields::OptInt does not run into this because Find
// has already turned null into nullptr.
platform::Result<int64_t> ReadInt(const Value& in, std::string_view field) {
  auto v = Plain(in);
  if (!v) return std::unexpected(v.error());
  if (v->IsNumber()) {
    // A number read from JSON is parsed from its own text, without a detour through double that
    // could round large values. Text that ParseInt turns down becomes a type error quoting the
    // number.
    auto r = platform::ParseInt(v->NumberText());
    if (r.ok()) return r.value;
    return std::unexpected(MakeTypeError("number " + std::string(v->NumberText()), FieldName(field), "int64"));
  }
  if (v->IsSignedInt()) return v->AsInt64();
  if (v->IsUnsignedInt()) {
    // 9223372036854775808 is one more than int64_t can hold, so it fails here instead of turning
    // negative in the cast.
    if (v->AsUint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v->AsUint64());
    return std::unexpected(
        MakeTypeError("number " + platform::FormatUint(v->AsUint64()), FieldName(field), "int64"));
  }
  if (v->IsNativeFloat()) {
    double d = v->AsDouble();
    // Written out and read back, only an integral value below 2^63 reads.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      // The range test makes this cast well defined. Its upper bound is 2^63 with a strict "less
      // than" because INT64_MAX has no exact double. So 3.0 gives 3, while 3.5 and 2^63 fail.
      return static_cast<int64_t>(d);
    }
    // Infinity and NaN have no JSON form, so they are formatted by the other function for the
    // error text.
    std::string text = std::isfinite(d) ? platform::FormatFloatJSON(d) : platform::FormatFloatV(d);
    return std::unexpected(MakeTypeError("number " + text, FieldName(field), "int64"));
  }
  return std::unexpected(MakeTypeError(std::string(JSONKind(*v)), FieldName(field), "int64"));
}

// Accepts each numeric kind. Integers are converted to the nearest double, so those beyond 2^53
// may be rounded without an error.
platform::Result<double> ReadFloat(const Value& in, std::string_view field) {
  auto v = Plain(in);
  if (!v) return std::unexpected(v.error());
  if (v->IsNumber()) {
    auto r = platform::ParseFloat(v->NumberText());
    if (r.ok()) return r.value;
    return std::unexpected(
        MakeTypeError("number " + std::string(v->NumberText()), FieldName(field), "float64"));
  }
  if (v->IsSignedInt()) return static_cast<double>(v->AsInt64());
  if (v->IsUnsignedInt()) return static_cast<double>(v->AsUint64());
  if (v->IsNativeFloat()) return v->AsDouble();
  return std::unexpected(MakeTypeError(std::string(JSONKind(*v)), FieldName(field), "float64"));
}

}  // namespace

platform::Result<jsonvalue::List> ReadList(const Value& v, std::string_view field, std::string_view type) {
  return Items(v, field, type);
}

platform::Result<std::vector<std::string>> ReadStringList(const Value& in, std::string_view field) {
  if (in.IsAbsent()) return std::vector<std::string>();
  // A list already typed as strings needs no check of its items and is copied as it is.
  if (const auto* strings = in.AsStringList()) return *strings;
  auto items = Items(in, field, "[]string");
  if (!items) return std::unexpected(items.error());
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const Value& item : items->Items()) {
    // A null item becomes an empty string, so ["a", null] gives "a" and "". An error names the
    // field but not the position of the item.
    auto s = ReadString(item, field);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// ---- Fields -----------------------------------------------------------------

Fields::Fields(const Value& v, std::string_view typeName) : typeName_(typeName) {
  if (v.IsAbsent()) return;
  // The empty field name selects the "into value of type" wording, since the record as a whole has
  // the wrong kind.
  auto object = ReadObject(v, "", typeName_);
  if (!object) {
    fail(object.error());
    return;
  }
  object_ = std::move(*object);
}

const Value* Fields::Find(std::string_view name) {
  // This test is what makes the readers do nothing after an error, as each of them starts with
  // Find.
  if (!ok() || object_.IsNull()) return nullptr;
  // An exact key holding null ends the search: with {"name": null, "Name": "x"} the field "name"
  // stays unset.
  if (const Value* v = object_.Find(name)) return v->IsAbsent() ? nullptr : v;
  auto members = object_.Members();
  if (!foldedBuilt_) {
    foldedBuilt_ = true;
    folded_.reserve(members.size());
    // The index refers to a position in object_, which is set in the constructor and not changed
    // afterwards, so the table stays valid for the life of this Fields.
    for (size_t i = 0; i < members.size(); ++i) folded_.emplace_back(Fold(members[i].key), i);
    // Stable, so among keys that fold alike the first in byte order wins.
    std::stable_sort(folded_.begin(), folded_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::string key = Fold(name);
  // lower_bound stops at the first of several equal keys, which together with the stable sort
  // settles the choice between "NAME" and "Name" in favour of "NAME".
  auto it = std::lower_bound(folded_.begin(), folded_.end(), key,
                             [](const auto& entry, const std::string& k) { return entry.first < k; });
  if (it == folded_.end() || it->first != key) return nullptr;
  const Value& v = members[it->second].value;
  // As with an exact match, a null here does not send the search on to the next key that folds
  // alike.
  return v.IsAbsent() ? nullptr : &v;
}

std::string Fields::fieldName(std::string_view name) const {
  std::string out = typeName_;
  out += '.';
  out += name;
  return out;
}

void Fields::fail(platform::Error e) {
  // Keeps the first error; a later one would not replace it.
  if (!error_) error_ = std::move(e);
}

void Fields::String(std::string_view name, std::string& out) {
  const Value* v = Find(name);
  if (v == nullptr) return;
  auto r = ReadString(*v, fieldName(name));
  if (!r) return fail(r.error());
  out = std::move(*r);
}

// Goes through an optional so that |out| keeps its earlier value when the key is missing, null or
// wrong.
void Fields::Bool(std::string_view name, bool& out) {
  std::optional<bool> b;
  OptBool(name, b);
  if (b) out = *b;
}

void Fields::OptBool(std::string_view name, std::optional<bool>& out) {
  const Value* v = Find(name);
  if (v == nullptr) return;
  auto plain = Plain(*v);
  if (!plain) return fail(plain.error());
  // Strict on purpose of the type rule: the string "true" and the number 1 are both errors.
  if (!plain->IsBool()) return fail(MakeTypeError(std::string(JSONKind(*plain)), fieldName(name), "bool"));
  out = plain->AsBool();
}

void Fields::Int(std::string_view name, int64_t& out) {
  std::optional<int64_t> i;
  OptInt(name, i);
  if (i) out = *i;
}

void Fields::OptInt(std::string_view name, std::optional<int64_t>& out) {
  const Value* v = Find(name);
  if (v == nullptr) return;
  auto r = ReadInt(*v, fieldName(name));
  if (!r) return fail(r.error());
  out = *r;
}

void Fields::Float(std::string_view name, double& out) {
  const Value* v = Find(name);
  if (v == nullptr) return;
  auto r = ReadFloat(*v, fieldName(name));
  if (!r) return fail(r.error());
  out = *r;
}

// An empty list in the message does replace what |out| held; a missing or null key does not.
void Fields::StringList(std::string_view name, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  OptStringList(name, list);
  if (list) out = std::move(*list);
}

void Fields::OptStringList(std::string_view name, std::optional<std::vector<std::string>>& out) {
  const Value* v = Find(name);
  if (v == nullptr) return;
  auto r = ReadStringList(*v, fieldName(name));
  if (!r) return fail(r.error());
  out = std::move(*r);
}

void Fields::StringMap(std::string_view name, jsonvalue::StringMap& out) {
  const Value* v = Find(name);
  if (v == nullptr) return;
  if (const auto* map = v->AsStringMap()) {
    out = *map;
    return;
  }
  auto object = ReadObject(*v, fieldName(name), "map[string]string");
  if (!object) return fail(object.error());
  // Filled on the side, so a bad value halfway through leaves |out| untouched. A null value is
  // stored as an empty string under its key.
  jsonvalue::StringMap result;
  for (const jsonvalue::Member& m : object->Members()) {
    auto s = ReadString(m.value, fieldName(name));
    if (!s) return fail(s.error());
    result.emplace(m.key, std::move(*s));
  }
  out = std::move(result);
}

void Fields::Object(std::string_view name, jsonvalue::Object& out) {
  const Value* v = Find(name);
  if (v == nullptr) return;
  auto r = ReadObject(*v, fieldName(name), "map[string]any");
  if (!r) return fail(r.error());
  out = std::move(*r);
}

// Does no conversion and no kind check, so it adds no error of its own, and a record stays a
// record.
void Fields::Any(std::string_view name, Value& out) {
  const Value* v = Find(name);
  if (v != nullptr) out = *v;
}

// Copies the error and changes nothing, so it can be asked again. After a failure, fields read
// earlier are already filled in and the caller should discard the record.
platform::Result<void> Fields::Finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace quarn::structdecode
