/*
 * Builds tool input schemas as ordered lists of fields and writes them as JSON text.
 * ObjectSchemaWith turns property descriptions into fields through propsObject and propObject.
 * Write then walks the fields with writeFields, writeList and ValueWriter, which call each other
 * for nested values; RawJSON and Map both start from its text. The writers append to one string
 * and stop at the first failure, and Write then drops the partial text.
 */
#include "tool/schema.h"

#include <utility>

namespace quarn::tool {

namespace {

// Declared early because writeFields needs it, while its definition needs ValueWriter, which calls
// writeFields.
platform::Result<void> writeValue(std::string& out, const SchemaValue& v);

platform::Result<void> writeScalar(std::string& out, const jsonvalue::Value& v) {
  // Generic values go through the tree writer: no HTML escaping, object keys
  // in byte order.
  return jsonvalue::EncodeAppend(out, v);
}

// Fields go out in vector order, and a repeated key would be written twice. Keys pass through
// writeScalar to be quoted and escaped.
platform::Result<void> writeFields(std::string& out, const std::vector<JSONField>& fields) {
  out.push_back('{');
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    if (auto r = writeScalar(out, jsonvalue::Value(f.Key)); !r) return r;
    out.push_back(':');
    if (auto r = writeValue(out, f.Value); !r) return r;
  }
  out.push_back('}');
  return {};
}

// |write| appends one element to the same string; the brackets and commas are handled here, so no
// items give "[]".
template <class Items, class Write>
platform::Result<void> writeList(std::string& out, const Items& items, Write write) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    if (auto r = write(item); !r) return r;
  }
  out.push_back(']');
  return {};
}

void addIfText(std::vector<JSONField>& f, std::string_view key, const std::string& text) {
  if (!text.empty()) f.push_back({std::string(key), SchemaValue(text)});
}
// Tests for presence, not for zero: a minimum of 0 is written, an unset one is left out.
void addIfSet(std::vector<JSONField>& f, std::string_view key, const SchemaValue& v) {
  if (v.IsSet()) f.push_back({std::string(key), v});
}

JSONObject propsObject(const Props& props);

// The order of these calls is the order of the keys in the schema's text, so moving one changes
// the bytes.
JSONObject propObject(const Prop& p) {
  std::vector<JSONField> f;
  addIfText(f, "description", p.Description);
  addIfSet(f, "default", p.Default);
  addIfText(f, "type", p.Type);
  if (!p.Enum.empty()) f.push_back({"enum", SchemaValue(jsonvalue::Value(p.Enum))});
  addIfSet(f, "minimum", p.Minimum);
  addIfSet(f, "exclusiveMinimum", p.ExclusiveMinimum);
  addIfSet(f, "maximum", p.Maximum);
  addIfSet(f, "minLength", p.MinLength);
  addIfSet(f, "maxLength", p.MaxLength);
  addIfSet(f, "minItems", p.MinItems);
  addIfSet(f, "maxItems", p.MaxItems);
  addIfText(f, "format", p.Format);
  addIfText(f, "pattern", p.Pattern);
  // Stored as a reference, which ValueWriter expands when writing. Nested Properties are expanded
  // right here instead, by recursion through propsObject. The null test keeps an absent Items from
  // being written as "null".
  if (p.Items) f.push_back({"items", SchemaValue(p.Items)});
  if (!p.Properties.empty()) f.push_back({"properties", SchemaValue(propsObject(p.Properties))});
  if (!p.Required.empty()) {
    f.push_back({"required", SchemaValue(jsonvalue::Value::StringListOf(p.Required))});
  }
  if (p.PropertyNames) f.push_back({"propertyNames", SchemaValue(p.PropertyNames)});
  addIfSet(f, "additionalProperties", p.AdditionalProperties);
  return JSONObject{std::move(f)};
}

JSONObject propsObject(const Props& props) {
  JSONObject o;
  o.Fields.reserve(props.size());
  for (const auto& np : props) o.Fields.push_back({np.Name, SchemaValue(propObject(np.Prop))});
  return o;
}

// Has one overload for each alternative of SchemaValue::Variant, so a new alternative needs one
// here. An unset value becomes "null"; addIfSet keeps such values out of properties, but one
// placed in an array is written, so an unset value and 1 give [null,1].
struct ValueWriter {
  std::string& out;
  platform::Result<void> operator()(const std::monostate&) const {
    out += "null";
    return {};
  }
  platform::Result<void> operator()(const jsonvalue::Value& v) const {
    // Lists are walked here so that nested lists recurse through this same overload; an object
    // inside one goes to writeScalar and gets its keys in byte order.
    if (v.IsList()) {
      return writeList(out, v.Items(), [this](const jsonvalue::Value& e) { return (*this)(e); });
    }
    if (const auto* strings = v.AsStringList()) {
      return writeList(out, *strings,
                       [this](const std::string& s) { return writeScalar(out, jsonvalue::Value(s)); });
    }
    return writeScalar(out, v);
  }
  platform::Result<void> operator()(const JSONObject& o) const { return writeFields(out, o.Fields); }
  platform::Result<void> operator()(const JSONArray& a) const {
    return writeList(out, a.Items, [this](const SchemaValue& e) { return writeValue(out, e); });
  }
  platform::Result<void> operator()(const JSONSchema& s) const {
    return writeFields(out, s.Fields());
  }
  // The property's fields are built at this point, on every write, from the shared description.
  platform::Result<void> operator()(const std::shared_ptr<const Prop>& p) const {
    if (!p) {
      out += "null";
      return {};
    }
    return writeFields(out, propObject(*p).Fields);
  }
};

platform::Result<void> writeValue(std::string& out, const SchemaValue& v) {
  return std::visit(ValueWriter{out}, v.variant());
}

}  // namespace

// Copies the property to the heap. It is defined here because Prop contains SchemaValue members
// and is still incomplete where the class is declared.
SchemaValue::SchemaValue(const Prop& p) : v_(std::make_shared<const Prop>(p)) {}

JSONSchema::JSONSchema(std::vector<JSONField> fields) : fields_(std::move(fields)) {}

platform::Result<std::string> JSONSchema::Write() const {
  std::string out;
  if (auto r = writeFields(out, fields_); !r) return std::unexpected(r.error());
  return out;
}

std::optional<std::string> JSONSchema::RawJSON() const {
  auto text = Write();
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Decodes the written text instead of converting the fields, so nested properties arrive already
// expanded and a minimum of 1 comes back as the double 1.0. A failure gives the same empty object
// as a schema without fields; call Write to tell them apart.
jsonvalue::Object JSONSchema::Map() const {
  auto text = Write();
  if (!text) return jsonvalue::Object::New();
  auto decoded = jsonvalue::DecodeStrict(*text, jsonvalue::NumbersAsFloat64);
  if (!decoded || !decoded->IsObject()) return jsonvalue::Object::New();
  return std::move(*decoded).AsObject();
}

// The reference owns its own constant copy, so later changes to the caller's Prop do not show in
// it.
std::shared_ptr<const Prop> Ref(Prop p) { return std::make_shared<const Prop>(std::move(p)); }

// With no properties and nothing required, "properties" is still written as {} while "required" is
// left out.
JSONSchema ObjectSchemaWith(const Props& props, const std::vector<std::string>& required,
                            const SchemaValue& additional) {
  std::vector<JSONField> f;
  f.reserve(5);
  f.push_back({"$schema", SchemaValue(kJSONSchemaDraft)});
  f.push_back({"type", SchemaValue("object")});
  f.push_back({"properties", SchemaValue(propsObject(props))});
  if (!required.empty()) {
    f.push_back({"required", SchemaValue(jsonvalue::Value::StringListOf(required))});
  }
  if (additional.IsSet()) f.push_back({"additionalProperties", additional});
  return JSONSchema(std::move(f));
}

JSONSchema ObjectSchema(const Props& props, std::initializer_list<std::string_view> required) {
  // False is a set value, so IsSet holds and the key is written; a default SchemaValue would leave
  // it out.
  return ObjectSchemaWith(props, std::vector<std::string>(required.begin(), required.end()),
                          SchemaValue(false));
}

jsonvalue::List Enum(std::initializer_list<std::string_view> texts) {
  jsonvalue::List l = jsonvalue::List::New(texts.size());
  for (auto t : texts) l.Append(jsonvalue::Value(t));
  return l;
}

// These three keep the given order and filter nothing: a field with an unset value stays and is
// written as "null".
JSONObject Object(std::vector<JSONField> fields) { return JSONObject{std::move(fields)}; }
JSONArray Array(std::vector<SchemaValue> values) { return JSONArray{std::move(values)}; }
JSONSchema NewJSONSchema(std::vector<JSONField> fields) { return JSONSchema(std::move(fields)); }

}  // namespace quarn::tool
