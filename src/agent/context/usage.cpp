/*
 * Folds one usage tree into another. accumulateUsage walks the source's members: a key the target
 * already has goes to accumulateUsageValue, which calls accumulateUsage again when both sides are
 * objects, and a new key goes to deepCloneUsageValue. Numbers are first read into one common form;
 * whether the existing side is an integer, and how wide it is, then shapes the kind of the sum.
 */
#include "agent/context/usage.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace quarn::context {
namespace {

using jsonvalue::Kind;
using jsonvalue::Value;

struct Number {
  bool integral = false;  // held as an integer
  int64_t i = 0;
  double d = 0;
  bool narrow = false;  // a 32-bit integer or float
};

bool exactIsIntegerText(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

std::optional<Number> readNumber(const Value& v) {
  Number n;
  switch (v.kind()) {
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
      // The 8- and 16-bit kinds are not marked narrow, so a sum onto one of them comes out as a
      // 64-bit integer.
      n.narrow = v.kind() == Kind::kInt32;
      [[fallthrough]];
    case Kind::kInt64:
      n.integral = true;
      n.i = v.AsInt64();
      n.d = static_cast<double>(n.i);
      return n;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      // An unsigned value above the signed range stays non-integral and takes part as a double.
      if (v.AsUint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        n.integral = true;
        n.i = static_cast<int64_t>(v.AsUint64());
      }
      n.d = static_cast<double>(v.AsUint64());
      return n;
    case Kind::kFloat32:
      n.narrow = true;
      [[fallthrough]];
    case Kind::kFloat64:
      n.d = v.AsDouble();
      return n;
    case Kind::kNumber: {
      // Text such as "2.0" or "1e3" stays a float here, so an existing "2.0" plus 1 gives the
      // float 3.
      if (exactIsIntegerText(v.NumberText())) {
        if (auto i = jsonvalue::Int64Value(v)) {
          n.integral = true;
          n.i = *i;
          n.d = static_cast<double>(*i);
          return n;
        }
      }
      n.d = jsonvalue::FloatValue(v);
      return n;
    }
    default:
      return std::nullopt;
  }
}

// The value as a 64-bit integer when it equals its truncation.
std::optional<int64_t> asIntegral(const Number& n) {
  if (n.integral) return n.i;
  if (!std::isfinite(n.d) || n.d != std::trunc(n.d)) return std::nullopt;
  // 2^63 itself is excluded because the cast would overflow; -2^63 still fits.
  if (n.d < -9223372036854775808.0 || n.d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(n.d);
}

}  // namespace

Value deepCloneUsageValue(const Value& value) {
  if (value.IsObject()) {
    jsonvalue::Object o = value.AsObject();
    if (o.empty()) return Value(jsonvalue::Object());
    return Value(o);
  }
  if (value.IsList()) {
    jsonvalue::List out = jsonvalue::List::New(value.size());
    for (const Value& item : value.Items()) out.Append(deepCloneUsageValue(item));
    return Value(std::move(out));
  }
  return value;
}

Value accumulateUsageValue(const Value& existing, const Value& add) {
  if (existing.IsObject() && add.IsObject()) {
    jsonvalue::Object merged = existing.AsObject();
    if (merged.IsNull()) merged = jsonvalue::Object::New();
    accumulateUsage(merged, add.AsObject());
    return Value(std::move(merged));
  }
  auto a = readNumber(existing);
  auto b = readNumber(add);
  // The new value replaces the old one unless both are numbers: "x" then 5 gives 5.
  if (!a || !b) return deepCloneUsageValue(add);
  if (a->integral) {
    if (auto bi = asIntegral(*b)) {
      int64_t sum = 0;
      if (!__builtin_add_overflow(a->i, *bi, &sum)) {
        // An Int32 of 2147483647 plus 1 leaves the 32-bit range and becomes the Int64 2147483648.
        if (a->narrow && sum >= std::numeric_limits<int32_t>::min() &&
            sum <= std::numeric_limits<int32_t>::max()) {
          return Value::Int32(static_cast<int32_t>(sum));
        }
        return Value::Int64(sum);
      }
    }
    return Value::Float64(a->d + b->d);
  }
  if (a->narrow) return Value::Float32(static_cast<float>(a->d + b->d));
  return Value::Float64(a->d + b->d);
}

void accumulateUsage(jsonvalue::Object& target, const jsonvalue::Object& source) {
  if (source.IsNull()) return;
  if (target.IsNull()) target = jsonvalue::Object::New();
  for (const jsonvalue::Member& m : source) {
    if (const Value* old = target.Find(m.key)) {
      // The sum is complete before Set replaces the member that old points to.
      Value combined = accumulateUsageValue(*old, m.value);
      target.Set(m.key, std::move(combined));
    } else {
      target.Set(m.key, deepCloneUsageValue(m.value));
    }
  }
}

}  // namespace quarn::context
