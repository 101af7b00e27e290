#include "tool/input.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "tool/input_values.h"
#include "tool/values.h"

namespace quarn::tool {

using jsonvalue::Kind;
using jsonvalue::Value;

namespace {

// The value at |key| unless the key is absent or holds JSON null.
const Value* present(const jsonvalue::Object& in, std::string_view key) {
  const Value* v = in.Find(key);
  return v && v->IsPresent() ? v : nullptr;
}

std::optional<int64_t> parseInt(std::string_view text) {
  auto p = platform::ParseInt(text);
  if (!p.ok()) return std::nullopt;
  return p.value;
}

bool isTrue(std::string_view s) { return platform::EqualFold(platform::TrimSpaceView(s), "true"); }

platform::Error mustBe(std::string_view key, std::string_view what) {
  return platform::Error(fmt::format("{} must be {}", key, what));
}

}  // namespace

std::optional<std::string> StringInputOf(const jsonvalue::Object& in, InputKeys keys) {
  for (auto key : keys) {
    if (const Value* v = present(in, key)) return tool::StringValue(*v);
  }
  return std::nullopt;
}

std::optional<std::string> PathInputOf(const jsonvalue::Object& in, InputKeys keys) {
  auto s = StringInputOf(in, keys);
  if (!s) return std::nullopt;
  std::string t = platform::TrimSpace(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<int64_t> IntInputOf(const jsonvalue::Object& in, InputKeys keys) {
  for (auto key : keys) {
    const Value* v = present(in, key);
    if (!v) continue;
    switch (v->kind()) {
      case Kind::kInt64:
        return v->AsInt64();
      case Kind::kFloat64:
        return platform::FloatToInt64(v->AsDouble());
      case Kind::kNumber:
        if (auto n = parseInt(v->NumberText())) return n;
        break;
      case Kind::kString:
        if (auto n = parseInt(platform::TrimSpaceView(v->AsString()))) return n;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

bool BoolInputOf(const jsonvalue::Object& in, InputKeys keys) {
  for (auto key : keys) {
    const Value* v = present(in, key);
    if (!v) continue;
    switch (v->kind()) {
      case Kind::kBool:
        return v->AsBool();
      case Kind::kFloat64:
        return v->AsDouble() != 0;
      case Kind::kInt64:
        return v->AsInt64() != 0;
      case Kind::kString:
        return isTrue(v->AsString());
      default:
        break;
    }
  }
  return false;
}

std::optional<bool> OptionalBoolInputOf(const jsonvalue::Object& in, InputKeys keys) {
  for (auto key : keys) {
    const Value* v = present(in, key);
    if (!v) continue;
    switch (v->kind()) {
      case Kind::kString:
        return isTrue(v->AsString());
      case Kind::kNumber:
        if (auto n = parseInt(v->NumberText())) return *n != 0;
        break;
      case Kind::kBool:
        return v->AsBool();
      case Kind::kInt64:
        return v->AsInt64() != 0;
      case Kind::kFloat64:
        return v->AsDouble() != 0;
      default:
        break;
    }
  }
  return std::nullopt;
}

platform::Result<std::optional<std::string>> RequiredStringInputOf(const jsonvalue::Object& in,
                                                                   InputKeys keys) {
  for (auto key : keys) {
    const Value* v = in.Find(key);
    if (!v) continue;
    if (v->IsString()) return std::optional<std::string>(std::string(v->AsString()));
    return std::unexpected(mustBe(key, "a string"));
  }
  return std::optional<std::string>();
}

platform::Result<std::optional<std::string>> OptionalStringInput(const jsonvalue::Object& in,
                                                                 std::string_view key) {
  const std::string_view k[] = {key};
  return RequiredStringInputOf(in, k);
}

platform::Result<std::optional<bool>> SemanticBoolInput(const jsonvalue::Object& in,
                                                        std::string_view key) {
  const Value* v = in.Find(key);
  if (!v) return std::optional<bool>();
  if (v->IsBool()) return std::optional<bool>(v->AsBool());
  if (v->IsString()) {
    auto t = platform::TrimSpaceView(v->AsString());
    if (platform::EqualFold(t, "true")) return std::optional<bool>(true);
    if (platform::EqualFold(t, "false")) return std::optional<bool>(false);
  }
  return std::unexpected(mustBe(key, "a boolean"));
}

platform::Result<bool> SemanticBoolInputDefaultOf(const jsonvalue::Object& in, bool fallback,
                                                  InputKeys keys) {
  for (auto key : keys) {
    if (!present(in, key)) continue;
    auto r = SemanticBoolInput(in, key);
    if (!r) return std::unexpected(r.error());
    return r->value_or(fallback);
  }
  return fallback;
}

platform::Result<std::optional<int64_t>> SemanticIntInput(const jsonvalue::Object& in,
                                                          std::string_view key) {
  const Value* v = present(in, key);
  if (!v) return std::optional<int64_t>();
  std::optional<int64_t> n;
  if (v->IsSignedInt()) {
    n = v->AsInt64();
  } else if (v->IsNativeFloat()) {
    const double d = v->AsDouble();
    // Whole numbers in [-2^63, 2^63) only: a fraction, an infinity, NaN or a
    // value out of range is refused.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      n = static_cast<int64_t>(d);
    }
  } else if (v->IsString()) {
    n = parseInt(platform::TrimSpaceView(v->AsString()));
  } else if (v->IsNumber()) {
    n = parseInt(v->NumberText());
  }
  if (!n) return std::unexpected(mustBe(key, "an integer"));
  return n;
}

std::vector<std::string> StringSliceInputOf(const jsonvalue::Object& in, InputKeys keys) {
  for (auto key : keys) {
    const Value* v = present(in, key);
    if (!v) continue;
    if (v->IsList()) {
      std::vector<std::string> out;
      out.reserve(v->size());
      for (const auto& item : v->Items()) {
        std::string t = platform::TrimSpace(tool::StringValue(item));
        if (!t.empty()) out.push_back(std::move(t));
      }
      return out;
    }
    if (const auto* strings = v->AsStringList()) return *strings;
    if (v->IsString()) return SplitCSV(v->AsString());
  }
  return {};
}

std::optional<jsonvalue::List> SliceInputOf(const jsonvalue::Object& in, InputKeys keys) {
  for (auto key : keys) {
    const Value* v = present(in, key);
    if (!v) continue;
    if (auto l = SliceValueFromAny(*v)) return l;
  }
  return std::nullopt;
}

std::optional<jsonvalue::Object> MapInputOf(const jsonvalue::Object& in, InputKeys keys) {
  for (auto key : keys) {
    const Value* v = present(in, key);
    if (!v) continue;
    if (v->IsObject()) return v->AsObject();
    if (const auto* m = v->AsStringMap()) return StringMapToAnyMap(*m);
  }
  return std::nullopt;
}

}  // namespace quarn::tool
