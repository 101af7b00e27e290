#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::platform {

// A span of time in nanoseconds. Arithmetic saturates at the int64 limits
// instead of wrapping, so an oversized timeout never turns negative.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  constexpr Duration(std::chrono::nanoseconds d) : ns_(d.count()) {}  // NOLINT: implicit on purpose

  static constexpr Duration Max() { return Duration(INT64_MAX); }
  static constexpr Duration Min() { return Duration(INT64_MIN); }

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  // Whole part and fraction computed apart so large values keep precision.
  constexpr double Seconds() const {
    return static_cast<double>(ns_ / 1000000000) + static_cast<double>(ns_ % 1000000000) / 1e9;
  }
  constexpr double Minutes() const {
    return static_cast<double>(ns_ / 60000000000) + static_cast<double>(ns_ % 60000000000) / 6e10;
  }
  constexpr double Hours() const {
    return static_cast<double>(ns_ / 3600000000000) +
           static_cast<double>(ns_ % 3600000000000) / 3.6e12;
  }
  constexpr std::chrono::nanoseconds ToChrono() const { return std::chrono::nanoseconds(ns_); }
  constexpr Duration Abs() const {
    return ns_ >= 0 ? *this : ns_ == INT64_MIN ? Max() : Duration(-ns_);
  }

  // "1h2m3.5s", "1.5µs", "0s" (see FormatDuration).
  std::string String() const;

  constexpr Duration operator-() const { return ns_ == INT64_MIN ? Max() : Duration(-ns_); }
  constexpr Duration operator+(Duration o) const {
    int64_t r = 0;
    if (__builtin_add_overflow(ns_, o.ns_, &r)) return o.ns_ > 0 ? Max() : Min();
    return Duration(r);
  }
  constexpr Duration operator-(Duration o) const {
    int64_t r = 0;
    if (__builtin_sub_overflow(ns_, o.ns_, &r)) return o.ns_ < 0 ? Max() : Min();
    return Duration(r);
  }
  constexpr Duration operator*(int64_t n) const {
    int64_t r = 0;
    if (__builtin_mul_overflow(ns_, n, &r)) return (ns_ < 0) == (n < 0) ? Max() : Min();
    return Duration(r);
  }
  // Division by zero saturates like the overflow cases rather than trapping.
  constexpr Duration operator/(int64_t n) const {
    if (n == 0) return ns_ == 0 ? Duration() : ns_ > 0 ? Max() : Min();
    if (ns_ == INT64_MIN && n == -1) return Max();
    return Duration(ns_ / n);
  }
  constexpr int64_t operator/(Duration o) const {
    if (o.ns_ == 0) return ns_ == 0 ? 0 : ns_ > 0 ? INT64_MAX : INT64_MIN;
    if (ns_ == INT64_MIN && o.ns_ == -1) return INT64_MAX;
    return ns_ / o.ns_;
  }
  constexpr Duration operator%(Duration o) const {
    if (o.ns_ == 0 || o.ns_ == -1) return Duration();
    return Duration(ns_ % o.ns_);
  }
  constexpr Duration& operator+=(Duration o) { return *this = *this + o; }
  constexpr Duration& operator-=(Duration o) { return *this = *this - o; }
  constexpr Duration& operator*=(int64_t n) { return *this = *this * n; }
  constexpr Duration& operator/=(int64_t n) { return *this = *this / n; }

  constexpr auto operator<=>(const Duration&) const = default;

 private:
  int64_t ns_ = 0;
};

constexpr Duration operator*(int64_t n, Duration d) { return d * n; }

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60 * Second.Nanoseconds()};
inline constexpr Duration Hour{60 * Minute.Nanoseconds()};

// Duration text: "0s", "1ns", "1.5µs" (U+00B5),
// "50ms", "1.5s", "1m30s", "2m0s", "1h0m0s", "-1.5s".
std::string FormatDuration(Duration d);

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), e.g. "1h15m30.5s",
// "-1.5h". A bare "0" is zero. Errors: `time: invalid duration "x"`,
// `time: missing unit in duration "1"`, `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

// Broken-down wall-clock fields of a Time in its own offset.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 1;  // 0 = Sunday
  int yearDay = 1;  // 1..366
};

// An instant with nanosecond precision plus the UTC offset (seconds east)
// used when it is shown. Comparisons look at the instant only. The default
// value is the zero time, 0001-01-01T00:00:00Z.
class Time {
 public:
  constexpr Time() = default;

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  int64_t Unix() const { return sec_; }
  // These wrap outside the representable range (years before 1678 or after
  // 2262 for UnixNano) rather than saturate.
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }
  int OffsetSeconds() const { return offset_; }

  CivilTime Civil() const;

  Time UTC() const { return WithOffset(0); }
  // The same instant shown in the process's local zone (localtime_r).
  Time ToLocal() const;
  // The same instant shown at a fixed offset (seconds east of UTC).
  Time WithOffset(int offsetSeconds) const;

  Time Add(Duration d) const;
  // t - u, saturating at Duration::Min()/Max().
  Duration Sub(Time u) const;
  bool Before(Time u) const { return *this < u; }
  bool After(Time u) const { return *this > u; }
  bool Equal(Time u) const { return *this == u; }

  std::chrono::system_clock::time_point ToChrono() const;

  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }

 private:
  friend Time FromUnix(int64_t sec, int64_t nsec);
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec_ = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec_ = 0;         // [0, 1e9)
  int32_t offset_ = 0;       // seconds east of UTC, for display only
};

// Instants in UTC. nsec outside [0, 1e9) is carried into the seconds.
Time FromUnix(int64_t sec, int64_t nsec = 0);
Time FromUnixMilli(int64_t msec);
Time FromUnixMicro(int64_t usec);
Time FromUnixNano(int64_t nsec);
Time FromChrono(std::chrono::system_clock::time_point tp);
// The instant of the given wall-clock fields at |offsetSeconds| east of UTC.
// Out-of-range fields are normalised (month 13 is January of the next year,
// second 61 is one second into the next minute).
Time Date(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
          int64_t nanosecond = 0, int offsetSeconds = 0);

// "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction
// dropped, no fraction when it is zero, "Z" for offset 0, else "+01:00".
std::string FormatRFC3339Nano(Time t);
// "2006-01-02T15:04:05Z07:00" (no fraction).
std::string FormatRFC3339(Time t);
// Accepts "2006-01-02T15:04:05Z07:00" with an optional fraction after the
// seconds; the offset is kept. Errors read like
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`
// or `parsing time "...": month out of range`.
Result<Time> ParseRFC3339(std::string_view s);

// A source of wall-clock time, injectable for tests.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual Time Now() = 0;
};

// The system's real-time clock; its times carry the local offset.
WallClock& SystemClock();

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public WallClock {
 public:
  explicit FakeClock(Time start = FromUnix(1700000000)) : now_(start) {}
  Time Now() override;
  void Advance(Duration d);
  void Set(Time t);

 private:
  std::mutex mu_;
  Time now_;
};

// The current time from the process-wide clock (the system clock unless a
// test replaced it).
Time Now();
// Replaces the process-wide clock; nullptr restores the system clock. Returns
// the previous one. The clock must outlive its use.
WallClock* SetClockForTest(WallClock* clock);

}  // namespace quarn::platform
