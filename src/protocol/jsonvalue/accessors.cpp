/*
 * Reads loosely typed tree values as C++ strings, booleans, integers, floats, objects and lists,
 * giving a zero, empty or nullopt result when a value does not fit. Numbers come in two forms:
 * native ones, converted directly, and exact ones, which hold their text and are parsed on each
 * read. AnyMap and AnySlice bring the several stored forms of objects and lists to one plain form,
 * and many container readers build on them. Readers of one type differ mainly in how they treat
 * absent, empty and misfit values, so they are not interchangeable.
 */
#include <cmath>
#include <string>

#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/clone.h"
#include "protocol/jsonvalue/codec.h"
#include "protocol/jsonvalue/value_internal.h"

namespace quarn::jsonvalue {

using A = DetailAccess;

namespace {

// Lower-cased comparison for ASCII words; no other rune lower-cases into the
// words the boolean readers accept.
bool EqualsLowerASCII(std::string_view s, std::string_view lowerWord) {
  // Only |s| is folded, so |lowerWord| must already be in lower case.
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// Native integers as IntValue reads them; false for other kinds.
bool NativeInt(const Value& v, int64_t& out) {
  if (v.IsSignedInt()) {
    out = v.AsInt64();
    return true;
  }
  if (v.IsUnsignedInt()) {
    // Values above the signed range wrap: 18446744073709551615 becomes -1.
    out = static_cast<int64_t>(v.AsUint64());
    return true;
  }
  if (v.IsNativeFloat()) {
    // Drops the fraction, so 2.9 gives 2.
    out = platform::FloatToInt64(v.AsDouble());
    return true;
  }
  return false;
}

// Works on the number's text, so 12 reads but 1.0 and 1e3 fail although their values are whole. On
// failure |out| is left untouched.
bool ExactInt(const Value& v, int64_t& out) {
  auto r = platform::ParseInt(v.NumberText());
  if (!r.ok()) return false;
  out = r.value;
  return true;
}

// The kinds FloatValue reads; false for others. |ok| reports a failed read of
// an exact number.
bool FloatOf(const Value& v, double& out, bool& ok) {
  ok = true;
  if (v.IsSignedInt()) {
    out = static_cast<double>(v.AsInt64());
    return true;
  }
  if (v.IsNativeFloat()) {
    out = v.AsDouble();
    return true;
  }
  if (v.IsNumber()) {
    auto r = platform::ParseFloat(v.NumberText());
    ok = r.ok();
    // A failed read still returns true with |out| at 0: FloatValue can then ignore |ok|, while
    // FiniteFloatValue uses it to tell a failed 1e999 from a real zero.
    out = ok ? r.value : 0;
    return true;
  }
  return false;
}

// Declared ahead because DefaultText and AppendList call each other.
void AppendList(std::string& out, const Value& v);

}  // namespace

// ---- Strings --------------------------------------------------------------

std::string StringValue(const Value& v) {
  // Switches on the stored form, of which strings have several. A string form without a case here
  // would fall to the default and read as empty, also in the readers built on this one.
  switch (A::Rep(v)) {
    case A::kRepSmallString:
    case A::kRepString:
    case A::kRepFlatString:
    case A::kRepSharedString:
    case A::kRepDocString:
    case A::kRepKeptString:
      return std::string(v.AsString());
    case A::kRepSmallNumber:
    case A::kRepNumber:
      return std::string(v.NumberText());
    case A::kRepBytes:
      return std::string(v.AsBytes());
    case A::kRepRecord: {
      auto text = v.AsRecord()->TextForm();
      return text ? std::move(*text) : std::string();
    }
    default:
      return std::string();
  }
}

std::string TrimmedStringValue(const Value& v) {
  // Strings and exact numbers are trimmed as views, so just the kept part is copied. Byte strings
  // and records take the default path, which trims the text StringValue builds.
  switch (A::Rep(v)) {
    case A::kRepSmallString:
    case A::kRepString:
    case A::kRepFlatString:
    case A::kRepSharedString:
    case A::kRepDocString:
    case A::kRepKeptString:
      return std::string(platform::TrimSpaceView(v.AsString()));
    case A::kRepSmallNumber:
    case A::kRepNumber:
      return std::string(platform::TrimSpaceView(v.NumberText()));
    default:
      return platform::TrimSpace(StringValue(v));
  }
}

std::string DefaultText(const Value& v) {
  switch (v.kind()) {
    case Kind::kAbsent:
      return "<nil>";
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kNumber:
      return std::string(v.NumberText());
    case Kind::kString:
      return std::string(v.AsString());
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return platform::FormatInt(v.AsInt64());
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return platform::FormatUint(v.AsUint64());
    case Kind::kFloat32:
      // Formatting at 32-bit width keeps a float's short form: 0.1 prints as 0.1, not with the
      // extra digits of its widened double.
      return platform::FormatFloatV(v.AsDouble(), 32);
    case Kind::kFloat64:
      return platform::FormatFloatV(v.AsDouble(), 64);
    case Kind::kBytes: {
      // Bytes print as decimal numbers, so the two bytes of "Az" give [65 122]. A size above 1
      // means a number already follows the bracket, and a space is due.
      std::string out = "[";
      for (unsigned char c : v.AsBytes()) {
        if (out.size() > 1) out += ' ';
        out += std::to_string(static_cast<unsigned>(c));
      }
      out += ']';
      return out;
    }
    case Kind::kRecord: {
      const Record* r = v.AsRecord();
      // The record's own text wins, then a scalar underlying value, then its JSON. The recursive
      // call goes one level deep, since the value passed is never a record itself.
      if (auto text = r->TextForm()) return std::move(*text);
      Value u = r->Underlying();
      if (u.IsString() || u.IsBool() || u.IsNativeInt() || u.IsNativeFloat() || u.IsNumber()) {
        return DefaultText(u);
      }
      std::string json = Stringify(v);
      return json.empty() ? std::string("<record>") : json;
    }
    case Kind::kList:
    case Kind::kObject:
    case Kind::kStringList:
    case Kind::kObjectList:
    case Kind::kStringMap:
    case Kind::kLines: {
      std::string json = Stringify(v);
      // An empty result means the value could not be written as JSON, so the bracketed form below
      // takes over.
      if (!json.empty()) return json;
      std::string out;
      AppendList(out, v);
      return out;
    }
  }
  return std::string();
}

namespace {
// A readable rendering for containers that cannot be written as JSON (they
// hold a NaN, say).
void AppendList(std::string& out, const Value& v) {
  // Children go back through DefaultText, which tries JSON first, so the two styles can mix: a
  // list of {"a":1} and a NaN starts with [{"a":1} followed by a space.
  if (v.IsObject()) {
    out += "map[";
    bool first = true;
    for (const Member& m : v.Members()) {
      if (!first) out += ' ';
      first = false;
      out += m.key;
      out += ':';
      out += DefaultText(m.value);
    }
    out += ']';
    return;
  }
  if (auto* m = v.AsStringMap()) {
    out += "map[";
    bool first = true;
    for (const auto& [k, s] : *m) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      out += s;
    }
    out += ']';
    return;
  }
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    if (v.IsList()) out += DefaultText(v.At(i));
    else if (auto* s = v.AsStringList()) out += (*s)[i];
    else if (auto* o = v.AsObjectList()) out += DefaultText(Value((*o)[i]));
  }
  out += ']';
}
}  // namespace

std::string StringValueLenient(const Value& v) {
  std::string s = StringValue(v);
  // Absent is caught here because DefaultText would render it as <nil>. A present empty string
  // goes on and still comes out empty.
  if (!s.empty() || v.IsAbsent()) return s;
  return DefaultText(v);
}

std::string FirstNonBlankStringOf(std::span<const Value* const> values) {
  for (const Value* v : values) {
    std::string s = StringValue(*v);
    // Blank text is skipped, but the text returned keeps its outer spaces.
    if (!platform::IsBlank(s)) return s;
  }
  return std::string();
}

std::string FirstNonEmptyStringOf(std::span<const Value* const> values) {
  for (const Value* v : values) {
    std::string s = StringValue(*v);
    if (!s.empty()) return s;
  }
  return std::string();
}

std::string FirstNonEmptyTrimmedStringOf(std::span<const Value* const> values) {
  for (const Value* v : values) {
    // Trims before testing. For " " and then " b " this gives "b", FirstNonBlankStringOf gives " b
    // ", and FirstNonEmptyStringOf gives the single space.
    std::string s = TrimmedStringValue(*v);
    if (!s.empty()) return s;
  }
  return std::string();
}

Value FirstNonNilOf(std::span<const Value* const> values) {
  for (const Value* v : values) {
    // Presence is the only test, so false, 0 and an empty string are returned as found.
    if (v->IsPresent()) return *v;
  }
  return Value();
}

std::optional<std::string> StringPointer(const Value& v) {
  std::string s = StringValue(v);
  // A present empty string, or a value without text such as true, gives nullopt just as a missing
  // one does.
  if (s.empty()) return std::nullopt;
  return s;
}

// ---- Booleans -------------------------------------------------------------

bool BoolValue(const Value& v) {
  if (v.IsBool()) return v.AsBool();
  if (!v.IsString()) return false;
  const std::string_view s = platform::TrimSpaceView(v.AsString());
  // The longest accepted word, "true", has four letters, so longer text cannot match. The check
  // follows the trim, so padding does not count.
  if (s.size() > 4) return false;
  return s == "1" || EqualsLowerASCII(s, "on") || EqualsLowerASCII(s, "yes") || EqualsLowerASCII(s, "true");
}

bool BoolValueStrict(const Value& v) { return v.IsBool() && v.AsBool(); }

std::optional<bool> BoolPointer(const Value& v) {
  // Only absence gives nullopt; an unrecognised string such as "maybe" gives false.
  if (v.IsAbsent()) return std::nullopt;
  return BoolValue(v);
}

// ---- Integers -------------------------------------------------------------

int64_t IntValue(const Value& v) {
  int64_t out = 0;
  if (NativeInt(v, out)) return out;
  if (v.IsNumber() && ExactInt(v, out)) return out;
  return 0;
}

int64_t IntValueLenient(const Value& v) {
  if (v.IsString()) return platform::ParseInt(platform::TrimSpaceView(v.AsString())).value;
  return IntValue(v);
}

// Unlike IntValue, keeps failure apart from zero and refuses to round: 2.0 gives 2, but 2.5 gives
// nullopt where IntValue gives 2. A string out of range also gives nullopt, where IntValueLenient
// clamps it.
std::optional<int64_t> IntValueStrict(const Value& v) {
  if (v.IsSignedInt()) return v.AsInt64();
  if (v.IsNativeFloat()) {
    const double d = v.AsDouble();
    // An infinity counts as integral and clamps.
    if (std::isnan(d) || std::trunc(d) != d) return std::nullopt;
    return platform::FloatToInt64(d);
  }
  if (v.IsString()) {
    const std::string_view s = platform::TrimSpaceView(v.AsString());
    if (s.empty()) return std::nullopt;
    auto r = platform::ParseInt(s);
    if (!r.ok()) return std::nullopt;
    return r.value;
  }
  int64_t out = 0;
  if (v.IsNumber() && ExactInt(v, out)) return out;
  return std::nullopt;
}

// Takes the same steps as IntValue but reports a misfit as nullopt, so a caller can tell it from a
// stored 0. A native 2.5 still reads as 2.
std::optional<int64_t> Int64Value(const Value& v) {
  int64_t out = 0;
  if (NativeInt(v, out)) return out;
  if (v.IsNumber() && ExactInt(v, out)) return out;
  return std::nullopt;
}

int64_t Int64ValueLenient(const Value& v) {
  // Strings must be handled first, since Int64Value refuses them and the fallback would turn "7"
  // into 0.
  if (v.IsString()) return IntValueLenient(v);
  return Int64Value(v).value_or(0);
}

std::optional<int64_t> IntPointer(const Value& v) {
  if (v.IsAbsent()) return std::nullopt;
  // A present value that is not a number gives 0, not nullopt; this includes the string "5".
  return IntValue(v);
}

std::optional<int64_t> FirstNonNilIntPointerOf(std::span<const Value* const> values) {
  for (const Value* v : values) {
    // The first present value decides even when it is unreadable: "x" followed by 5 gives 0.
    if (v->IsPresent()) return IntPointer(*v);
  }
  return std::nullopt;
}

// ---- Floats ---------------------------------------------------------------

double FloatValue(const Value& v) {
  double out = 0;
  bool ok = true;
  if (FloatOf(v, out, ok)) return out;
  return 0;
}

double FloatValueLenient(const Value& v) {
  if (v.IsString()) return platform::ParseFloat(platform::TrimSpaceView(v.AsString())).value;
  return FloatValue(v);
}

std::optional<double> FiniteFloatValue(const Value& v) {
  double out = 0;
  bool ok = true;
  // All three tests are needed: the kind may be unsupported, a failed parse leaves a
  // harmless-looking 0, and a native float can be NaN or infinite.
  if (!FloatOf(v, out, ok) || !ok || !std::isfinite(out)) return std::nullopt;
  return out;
}

// ---- Objects --------------------------------------------------------------

std::optional<Object> AnyMap(const Value& v) {
  switch (A::Rep(v)) {
    case A::kRepObject:
      return v.AsObject();
    case A::kRepAbsent:
      // A null object inside a filled optional, so absent counts as read. Callers that want real
      // content must also test for emptiness.
      return Object();
    case A::kRepStringMap: {
      const StringMap& m = *v.AsStringMap();
      Object out = Object::New(m.size());
      for (const auto& [k, s] : m) out.Set(k, Value(s));
      return out;
    }
    case A::kRepRecord: {
      // Only a record can have an object as its JSON form; read that form
      // back with numbers as native floats.
      std::string text = Stringify(v);
      // The first character settles whether the form is an object, which spares decoding other
      // records. Empty text means the record could not be written.
      if (text.empty() || text[0] != '{') return std::nullopt;
      auto decoded = DecodeStrict(text, NumbersAsFloat64);
      if (!decoded || !decoded->IsObject()) return std::nullopt;
      return std::move(*decoded).AsObject();
    }
    default:
      return std::nullopt;
  }
}

Object FirstMapValueOf(std::span<const Value* const> values) {
  for (const Value* v : values) {
    // AnyMap accepts absent values, so without this skip a missing first value would end the
    // search with a null object. A present empty object does end it.
    if (v->IsAbsent()) continue;
    if (auto m = AnyMap(*v)) return std::move(*m);
  }
  return Object();
}

Object MapValue(const Value& v) {
  if (auto m = AnyMap(v)) return std::move(*m);
  return Object::New();
}

Object CloneMapValue(const Value& v) {
  auto m = AnyMap(v);
  if (!m || m->empty()) return Object();
  return CloneMapPreserveTypedSlices(*m);
}

std::optional<Object> CloneAnyMap(const Value& v) {
  auto m = AnyMap(v);
  // Separates a misfit from an empty object: 5 gives nullopt, {} gives a filled optional, while
  // CloneMapValue returns a null object for both.
  if (!m) return std::nullopt;
  return CloneMapPreserveTypedSlices(*m);
}

// ---- Lists ----------------------------------------------------------------

std::optional<List> AnySlice(const Value& v) {
  switch (A::Rep(v)) {
    case A::kRepList:
      return v.AsList();
    case A::kRepObjectList: {
      const auto& items = *v.AsObjectList();
      List out = List::New(items.size());
      for (const Object& o : items) out.Append(Value(o));
      return out;
    }
    case A::kRepStringList: {
      const auto& items = *v.AsStringList();
      List out = List::New(items.size());
      for (const std::string& s : items) out.Append(Value(s));
      return out;
    }
    case A::kRepLines: {
      // Lines are stored as prefix and rest; each pair is joined into one string element, in
      // order.
      List out = List::New(v.size());
      detail::ForEachLine(*A::LinesOf(v), [&](std::string_view prefix, std::string_view line) {
        out.Append(Value(detail::JoinedLine(prefix, line)));
      });
      return out;
    }
    // Absent lands here too, so unlike AnyMap this reader treats it as a misfit.
    default:
      return std::nullopt;
  }
}

List SliceValue(const Value& v) {
  if (auto l = AnySlice(v)) return std::move(*l);
  return List::New();
}

List SliceValueOrNil(const Value& v) {
  if (auto l = AnySlice(v)) return std::move(*l);
  return List();
}

std::vector<Object> MapSliceValue(const Value& v) {
  std::vector<Object> out;
  auto visit = [&](const Value& item) {
    // The emptiness test drops null items as well as {}, since AnyMap reads null as a null object.
    if (auto m = AnyMap(item); m && !m->empty()) out.push_back(std::move(*m));
  };
  if (auto* objects = v.AsObjectList()) {
    // Same result as going through a plain list, without building one.
    out.reserve(objects->size());
    for (const Object& o : *objects) {
      if (!o.empty()) out.push_back(o);
    }
    return out;
  }
  if (!v.IsList()) return out;
  out.reserve(v.size());
  for (const Value& item : v.Items()) visit(item);
  return out;
}

// Keeps empty objects, unlike MapSliceValue, and clones each one rather than sharing it: [{},
// null, 3, {"a":1}] gives two objects here and one there.
std::vector<Object> CloneMapSliceValueOrEmpty(const Value& v) {
  std::vector<Object> out;
  if (auto* objects = v.AsObjectList()) {
    out.reserve(objects->size());
    for (const Object& o : *objects) out.push_back(CloneMap(o));
    return out;
  }
  if (!v.IsList()) return out;
  out.reserve(v.size());
  for (const Value& item : v.Items()) {
    // Needed because AnyMap would accept the null and add an object for it.
    if (item.IsAbsent()) continue;
    if (auto m = AnyMap(item)) out.push_back(CloneMap(*m));
  }
  return out;
}

std::vector<std::string> StringSliceValue(const Value& v) {
  std::vector<std::string> out;
  if (auto* strings = v.AsStringList()) {
    out.reserve(strings->size());
    for (const std::string& s : *strings) {
      if (!s.empty()) out.push_back(s);
    }
    return out;
  }
  if (auto* objects = v.AsObjectList()) {
    (void)objects;  // objects have no text
    return out;
  }
  if (!v.IsList()) return out;
  out.reserve(v.size());
  for (const Value& item : v.Items()) {
    std::string s = StringValue(item);
    // Items without text vanish rather than leaving a gap: "a", true, "", "b" gives a and b, so
    // positions may shift.
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::vector<std::string>> StringSliceValueOrNil(const Value& v) {
  if (auto* strings = v.AsStringList()) {
    // A typed string list is copied whole, empty strings included, but gives nullopt when it has
    // no elements. A plain list is filtered below and gives a filled optional even when nothing
    // remains.
    if (strings->empty()) return std::nullopt;
    return *strings;
  }
  if (!v.IsList()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Value& item : v.Items()) {
    std::string s = StringValue(item);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::vector<std::string>> TrimmedStringListValue(const Value& v) {
  std::vector<std::string> out;
  if (auto* strings = v.AsStringList()) {
    out.reserve(strings->size());
    for (const std::string& s : *strings) {
      std::string_view t = platform::TrimSpaceView(s);
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  }
  if (v.IsList()) {
    out.reserve(v.size());
    for (const Value& item : v.Items()) {
      std::string t = TrimmedStringValue(item);
      if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
  }
  // A lone scalar counts as a list of one, so " a " gives ["a"]. Blank or absent gives nullopt,
  // whereas a list of blanks returns an empty vector above.
  std::string t = TrimmedStringValue(v);
  if (t.empty()) return std::nullopt;
  out.push_back(std::move(t));
  return out;
}

std::optional<std::vector<std::string>> FirstNonEmptyStringSliceOf(
    std::span<const std::span<const std::string>> lists) {
  for (const auto& l : lists) {
    // Only the list's length is tested, so a list holding one empty string is chosen. The spans
    // own nothing, hence the copy.
    if (!l.empty()) return std::vector<std::string>(l.begin(), l.end());
  }
  return std::nullopt;
}

}  // namespace quarn::jsonvalue
