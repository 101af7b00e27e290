/*
 * Waits for the requested or default time and reports how long it slept. The input passes through
 * validateInput and integerOf, which accept several number forms and yield one signed millisecond
 * count; Run then rejects negatives, applies the cap and blocks on the context. The capped value
 * is used for the wait, the text and the structured output alike, so the three agree.
 */
#include "tool/builtin/hostext/sleep/run.h"

#include <cmath>
#include <optional>
#include <variant>

#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::hostext::sleep {

namespace {

constexpr std::string_view kDurationKey = "duration_ms";

// The integer of "duration_ms": a number without a fraction or a decimal
// integer text; nullopt for anything else.
std::optional<int64_t> integerOf(const jsonvalue::Value& v) {
  if (v.IsSignedInt()) return v.AsInt64();
  // Values beyond the signed range are clamped, since a plain cast could turn them negative and
  // trip the sign check in Run. The cap there shortens them anyway.
  if (v.IsUnsignedInt()) return v.AsUint64() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v.AsUint64());
  if (v.IsNativeFloat()) {
    const double d = v.AsDouble();
    // 1500.0 passes as 1500, while 1500.5, NaN and the infinities are refused.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    return platform::FloatToInt64(d);
  }
  if (v.IsNumber()) {
    // Integer parsing goes first because a double cannot hold all large 64-bit integers exactly.
    // The float parse then gives a whole number in another notation, such as 1e3, a chance.
    if (platform::IntParse i = platform::ParseInt(v.NumberText()); i.ok()) return i.value;
    platform::FloatParse f = platform::ParseFloat(v.NumberText());
    if (!f.ok() || std::trunc(f.value) != f.value) return std::nullopt;
    return platform::FloatToInt64(f.value);
  }
  if (v.IsString()) {
    platform::IntParse i = platform::ParseInt(platform::TrimSpaceView(v.AsString()));
    if (i.ok()) return i.value;
  }
  return std::nullopt;
}

// The requested duration in milliseconds, none when absent, or the message
// of the fault.
std::variant<std::optional<int64_t>, std::string> validateInput(const jsonvalue::Object& input) {
  for (const auto& member : input.Members()) {
    if (member.key != kDurationKey) return "unrecognized input field " + platform::Quote(member.key);
  }
  const jsonvalue::Value* v = input.Find(kDurationKey);
  // A missing key is not a fault: the empty optional tells Run to use the default. A key that is
  // present with an unusable value is one.
  if (v == nullptr) return std::optional<int64_t>();
  std::optional<int64_t> n = integerOf(*v);
  if (!n) return std::string(kDurationKey) + " must be an integer";
  return n;
}

}  // namespace

std::string FormatDuration(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  int64_t rest = ms;
  if (rest >= 60000) {
    // Once there are minutes, the seconds are written even when zero: 300000 gives "5m" and then
    // "0s", so "5m0s".
    out = std::to_string(rest / 60000) + "m";
    rest %= 60000;
  }
  std::string seconds = std::to_string(rest / 1000);
  if (int64_t frac = rest % 1000; frac != 0) {
    // Adding 1000 and dropping the first digit keeps leading zeros: 50 becomes "1050", then "050",
    // and trimming leaves "05", so 1050 ms reads "1.05s". The trimming loop ends because frac is
    // not zero.
    std::string digits = std::to_string(frac + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    seconds += "." + digits;
  }
  return out + seconds + "s";
}

platform::Result<tool::Result> Run(const platform::Context& ctx, std::chrono::milliseconds defaultDuration,
                                   const tool::Request& request) {
  auto checked = validateInput(request.Input);
  if (const std::string* fault = std::get_if<std::string>(&checked)) return tool::ErrorResult(*fault);
  const std::optional<int64_t> requested = std::get<std::optional<int64_t>>(checked);
  int64_t ms = requested ? *requested : defaultDuration.count();
  // Covers the default as well as the requested value, and runs before the cap, which would let a
  // negative number through.
  if (ms < 0) return tool::ErrorResult("duration must be non-negative");
  ms = std::min<int64_t>(ms, kMaxDuration.count());
  const std::chrono::milliseconds duration(ms);

  // A true return means the context ended before the time was up.
  if (ctx.WaitFor(duration)) {
    const std::optional<platform::Error> err = ctx.Err();
    return tool::ErrorResult("Sleep interrupted: " + (err ? err->message() : std::string("context canceled")));
  }
  tool::Result result;
  result.Content.push_back(protocol::ResultContentBlock{.Text = "Slept for " + FormatDuration(duration), .Type = "text"});
  // Reports the capped time: a request for 600000 yields 300000 here.
  result.StructuredOutput = jsonvalue::Object{{kDurationKey, ms}};
  return result;
}

}  // namespace quarn::hostext::sleep
