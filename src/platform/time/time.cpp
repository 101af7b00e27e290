/*
 * Represents instants as seconds and nanoseconds since 1970-01-01 UTC with a display offset, and
 * converts them to and from calendar fields, RFC 3339 text, chrono time points and durations.
 * Parsing checks the text field by field and hands the numbers to Date, which turns them into
 * seconds; formatting goes the other way through Civil. The offset changes the fields shown, not
 * the instant. The current time comes from one process-wide clock pointer, which a test can
 * replace, with the system clock as the fallback.
 */
#include "platform/time/time.h"

#include <atomic>
#include <ctime>

namespace quarn::platform {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// The time package's own quoting: every byte outside printable ASCII
// becomes \xNN, and only '"' and '\\' get a backslash.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// C++ division rounds toward zero, which would put times before 1970 on the wrong day. Second -1
// divided by 86400 gives 0 there, but -1 here, and floorMod then gives second 86399 of that
// earlier day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

int64_t clampToInt64(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  // Addition overflows only when both operands have the same sign, so the sign of |b| tells which
  // limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Proleptic Gregorian calendar, days counted from 1970-01-01.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so the leap day falls at its end and the month lengths follow
  // one formula. 1970-01-01 becomes year 1969 of that count: era 4, year 369 of the era, day 306,
  // and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<int64_t>(y - era * 400);
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil, through the same March-based 400-year eras of 146097 days. Day 0 gives
// era 4 and day 135080 within it, then year 369, day 306, month index 10, which is January 1;
// January and February add one to the year, giving 1970.
void civilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool isLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// |month| must be 1..12, since it indexes the table directly; ParseRFC3339 checks the month before
// it calls this.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Decimal |v| zero-padded to |width| digits, with a leading '-' when negative.
void appendInt(std::string& out, int64_t v, int width) {
  // Negating in unsigned arithmetic keeps INT64_MIN defined. The sign is not part of the width: -5
  // at width 4 gives "-0005".
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) out.push_back('-');
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int pad = width - n; pad > 0; --pad) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Writes the fraction of v/10^prec (".12345") into the tail of buf ending at
// w, without trailing zeros and without the point when it is zero.
int formatFraction(char* buf, int w, uint64_t* v, int prec) {
  // Digits come out lowest first, so nothing is written until the first nonzero one. With 1500000
  // and |prec| 6, five zeros are dropped, ".5" is written and *v is left as 1, the whole part the
  // caller prints next.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int formatUint(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, but "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// ---- duration parsing ------------------------------------------------------

constexpr uint64_t kNeg63 = uint64_t{1} << 63;

// Consumes [0-9]*; fails on overflow past 1<<63.
bool leadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  *x = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // Checked before multiplying so that the product cannot wrap. The value 1<<63 itself is let
    // through because it is the magnitude of the most negative duration.
    if (*x > kNeg63 / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(c - '0');
    if (*x > kNeg63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes [0-9]* of a fraction; past 63 bits it stops gaining precision.
void leadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  *x = 0;
  *scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (*x > (kNeg63 - 1) / 10) {
      overflow = true;
      continue;
    }
    // The fraction's value is *x / *scale: "25" gives 25 and 100. Once digits no longer fit, both
    // stay as they are while the rest are still consumed, so the unit is found after them.
    const uint64_t y = *x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kNeg63) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds in one unit, or 0 for an unknown one. Microseconds have three spellings: "us", the
// micro sign U+00B5 and the Greek letter mu U+03BC.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60 * uint64_t{1000000000};
  if (u == "h") return 3600 * uint64_t{1000000000};
  return 0;
}

// ---- RFC 3339 parsing ------------------------------------------------------

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits; |fixed| demands two.
bool getNum(std::string_view& s, bool fixed, int* out) {
  if (!isDigit(s, 0)) return false;
  // A lone digit is accepted only where |fixed| is false, as for the hour in "T7:05:00Z". On
  // failure |s| is left untouched.
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// |rest| is the text still unread at the failure and |element| the piece of the layout that was
// expected there.
std::unexpected<Error> cannotParse(std::string_view value, std::string_view rest,
                                   std::string_view element) {
  return Fail("parsing time " + quote(value) + " as " + quote(kRFC3339Layout) + ": cannot parse " +
              quote(rest) + " as " + quote(element));
}

std::unexpected<Error> parseMessage(std::string_view value, std::string_view message) {
  return Fail("parsing time " + quote(value) + std::string(message));
}

class SystemWallClock final : public WallClock {
 public:
  Time Now() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The offset is looked up for this very instant, so each reading carries the one in force at
    // that moment.
    return FromUnix(ts.tv_sec, ts.tv_nsec).ToLocal();
  }
};

// Null means the system clock. The pointer is not owned, so an installed clock must outlive its
// use here.
std::atomic<WallClock*> g_clock{nullptr};

}  // namespace

// ---- Duration ---------------------------------------------------------------

std::string Duration::String() const { return FormatDuration(*this); }

// Fills the buffer from its end backwards, smallest unit first, so no length is needed in advance.
// The longest result, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  const int64_t ns = d.Nanoseconds();
  uint64_t u = static_cast<uint64_t>(ns);
  const bool neg = ns < 0;
  if (neg) u = 0 - u;  // well defined for INT64_MIN too
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    // Below one second: a smaller unit and a fraction of it.
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit's prefix letter; the micro sign takes two bytes,
    // so that branch steps back once more.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[w] = '\xB5';  // U+00B5 micro sign is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = formatFraction(buf, w, &u, prec);
    w = formatUint(buf, w, u);
  } else {
    buf[--w] = 's';
    // Taking off nine fraction digits leaves whole seconds in |u|. For 90.5 seconds this writes
    // ".5" and leaves 90, then 30 goes to the seconds and 1 to the minutes: "1m30.5s".
    w = formatFraction(buf, w, &u, 9);
    w = formatUint(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatUint(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatUint(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Reads an optional sign and then number-and-unit pairs until the text ends, adding them up as an
// unsigned magnitude; the sign is applied last. Units may come in any order and may repeat.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail("time: invalid duration " + quote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, and only as a single digit: "00" fails below
  // for its missing unit.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    const size_t before = s.size();
    if (!leadingInt(s, &v)) return invalid();
    const bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      leadingFraction(s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();  // "." alone, ".s"
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + quote(orig));
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return Fail("time: unknown unit " + quote(unitText) + " in duration " + quote(orig));
    }
    // Dividing first keeps the multiplication from wrapping. "1.5h" has v = 1, f = 5 and scale =
    // 10: the whole part gives 3600000000000 and the fraction adds 1800000000000.
    if (v > kNeg63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy for fractions of up to an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kNeg63) return invalid();
    }
    d += v;
    if (d > kNeg63) return invalid();
  }
  // The negative range reaches one further than the positive: a magnitude of 1<<63 gives INT64_MIN
  // with a minus sign and is refused without one.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kNeg63 - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// ---- Time ---------------------------------------------------------------------

Time FromUnix(int64_t sec, int64_t nsec) {
  // Brings |nsec| into 0..999999999, which the other methods rely on, and carries the rest into
  // the seconds. Since division rounds toward zero, a negative remainder borrows one more second:
  // (0, -1) becomes (-1, 999999999).
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    const int64_t n = nsec / kNanosPerSecond;
    sec = saturatingAdd(sec, n);
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      sec = saturatingAdd(sec, -1);
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

// The remainder is negative for times before 1970 and FromUnix settles it: -1 ms becomes second -1
// with 999000000 ns.
Time FromUnixMilli(int64_t msec) { return FromUnix(msec / 1000, (msec % 1000) * 1000000); }
Time FromUnixMicro(int64_t usec) { return FromUnix(usec / 1000000, (usec % 1000000) * 1000); }
Time FromUnixNano(int64_t nsec) { return FromUnix(0, nsec); }

Time FromChrono(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond,
          int offsetSeconds) {
  // Months outside 1..12 roll into other years: month 13 is January of the next year, month 0
  // December of the one before.
  int64_t m0 = int64_t{month} - 1;
  year += floorDiv(m0, 12);
  m0 = floorMod(m0, 12);
  // Years this far out exceed the seconds range anyway; clamping keeps the
  // calendar arithmetic from overflowing.
  constexpr int64_t kYearLimit = 300000000000;
  if (year > kYearLimit) year = kYearLimit;
  if (year < -kYearLimit) year = -kYearLimit;
  // Days are counted on from the first of the month, so a day past its end runs into the next
  // month. The wide type holds the sums until they are clamped.
  const __int128 days =
      static_cast<__int128>(daysFromCivil(year, static_cast<int>(m0) + 1, 1)) + (int64_t{day} - 1);
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at +7200 seconds is
  // stored as 10:00 UTC.
  const __int128 secs = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 +
                        second + floorDiv(nanosecond, kNanosPerSecond) - offsetSeconds;
  Time t = FromUnix(clampToInt64(secs), floorMod(nanosecond, kNanosPerSecond));
  return t.WithOffset(offsetSeconds);
}

// Unsigned arithmetic gives the two's-complement wrap without overflow.
int64_t Time::UnixMilli() const {
  // The nanoseconds count forward from the second even before 1970: second -1 with 999000000 ns
  // gives -1000 + 999 = -1.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000u +
                              static_cast<uint64_t>(nsec_ / 1000000));
}

int64_t Time::UnixMicro() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000u +
                              static_cast<uint64_t>(nsec_ / 1000));
}

int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000000u +
                              static_cast<uint64_t>(nsec_));
}

CivilTime Time::Civil() const {
  // The offset is added before splitting into days, so the date and weekday are also those of the
  // local clock.
  const int64_t local = saturatingAdd(sec_, offset_);
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = floorMod(local, kSecondsPerDay);
  CivilTime c;
  civilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secOfDay / 3600);
  c.minute = static_cast<int>(secOfDay % 3600 / 60);
  c.second = static_cast<int>(secOfDay % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  // The day of the year counts from 1, so January 1 gives 1.
  c.yearDay = static_cast<int>(days - daysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Time Time::ToLocal() const {
  const time_t tt = static_cast<time_t>(sec_);
  struct tm tm {};
  // If the system cannot convert the instant, the result falls back to UTC instead of failing.
  if (localtime_r(&tt, &tm) == nullptr) return UTC();
  return WithOffset(static_cast<int>(tm.tm_gmtoff));
}

Time Time::WithOffset(int offsetSeconds) const {
  Time t = *this;
  // The offset is a plain number of seconds, not a zone: adding months' worth of time to the
  // result will not follow a daylight saving change.
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.Nanoseconds();
  int64_t sec = saturatingAdd(sec_, ns / kNanosPerSecond);
  // Quotient and remainder share the sign of |d|, so this sum lies between -1 and 2 seconds and a
  // single carry is enough. 200000000 ns plus -0.5 s gives -300000000, which becomes 700000000
  // with one second less.
  int64_t nsec = int64_t{nsec_} + ns % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    sec = saturatingAdd(sec, 1);
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    sec = saturatingAdd(sec, -1);
    nsec += kNanosPerSecond;
  }
  Time t = *this;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(Time u) const {
  // Offsets play no part, as both sides count from the same epoch. The difference is taken in 128
  // bits and clamped, because a duration spans only about 292 years either way.
  const __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return Duration(clampToInt64(d));
}

std::chrono::system_clock::time_point Time::ToChrono() const {
  using std::chrono::system_clock;
  const __int128 ns = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  // Instants outside the 64-bit nanosecond range clamp to its ends before the conversion to the
  // clock's own tick.
  const auto ticks = std::chrono::duration_cast<system_clock::duration>(
      std::chrono::nanoseconds(clampToInt64(ns)));
  return system_clock::time_point(ticks);
}

// ---- RFC 3339 -------------------------------------------------------------------

namespace {

std::string formatRFC3339(Time t, bool nanos) {
  const CivilTime c = t.Civil();
  std::string out;
  out.reserve(36);
  appendInt(out, c.year, 4);
  out.push_back('-');
  appendInt(out, c.month, 2);
  out.push_back('-');
  appendInt(out, c.day, 2);
  out.push_back('T');
  appendInt(out, c.hour, 2);
  out.push_back(':');
  appendInt(out, c.minute, 2);
  out.push_back(':');
  appendInt(out, c.second, 2);
  if (nanos && c.nanosecond != 0) {
    char digits[10];
    int ns = c.nanosecond;
    // Fills nine digits from the right so that leading zeros survive, then drops the trailing
    // ones: 120000000 prints ".12". The nonzero check above ensures that a digit remains after the
    // point.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, n);
  }
  const int offset = t.OffsetSeconds();
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  int zone = offset / 60;  // whole minutes; seconds of the offset are not shown
  // The sign is taken off before splitting, so both parts are positive: -19800 seconds is -330
  // minutes and prints "-05:30".
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  appendInt(out, zone / 60, 2);
  out.push_back(':');
  appendInt(out, zone % 60, 2);
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(Time t) { return formatRFC3339(t, true); }
std::string FormatRFC3339(Time t) { return formatRFC3339(t, false); }

// Walks the layout's elements in order, so the errors name the element that failed.
Result<Time> ParseRFC3339(std::string_view s) {
  const std::string_view value = s;
  auto literal = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };

  if (s.size() < 4 || !isDigit(s, 0) || !isDigit(s, 1) || !isDigit(s, 2) || !isDigit(s, 3)) {
    return cannotParse(value, s, "2006");
  }
  const int64_t year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);

  if (!literal('-')) return cannotParse(value, s, "-");
  std::string_view hold = s;
  int month = 0;
  if (!getNum(s, true, &month)) return cannotParse(value, hold, "01");
  if (month < 1 || month > 12) return parseMessage(value, ": month out of range");

  if (!literal('-')) return cannotParse(value, s, "-");
  hold = s;
  int day = 0;
  if (!getNum(s, true, &day)) return cannotParse(value, hold, "02");

  if (!literal('T')) return cannotParse(value, s, "T");
  hold = s;
  int hour = 0;
  if (!getNum(s, false, &hour)) return cannotParse(value, hold, "15");
  if (hour >= 24) return parseMessage(value, ": hour out of range");

  if (!literal(':')) return cannotParse(value, s, ":");
  hold = s;
  int minute = 0;
  if (!getNum(s, true, &minute)) return cannotParse(value, hold, "04");
  if (minute >= 60) return parseMessage(value, ": minute out of range");

  if (!literal(':')) return cannotParse(value, s, ":");
  hold = s;
  int second = 0;
  if (!getNum(s, true, &second)) return cannotParse(value, hold, "05");
  if (second >= 60) return parseMessage(value, ": second out of range");

  // A fraction after the seconds: '.' or ',' and at least one digit; digits
  // past the ninth are read but do not count.
  int64_t nanos = 0;
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s, 1)) {
    size_t n = 1;
    int digits = 0;
    while (isDigit(s, n)) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[n] - '0');
        ++digits;
      }
      ++n;
    }
    // Scales a short fraction up to nanoseconds: ".25" reads as 25 with two digits, and seven more
    // factors of ten give 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
    s.remove_prefix(n);
  }

  int offset = 0;
  if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  } else {
    hold = s;
    // The size check comes first, as it makes the fixed positions valid: sign at 0, hour at 1,
    // colon at 3, minute at 4.
    if (s.size() < 6 || s[3] != ':') return cannotParse(value, hold, "Z07:00");
    std::string_view hh = s.substr(1, 2);
    std::string_view mm = s.substr(4, 2);
    int hr = 0;
    int mn = 0;
    // A part that fails to parse, or is skipped because the hour failed, stays 0 and so passes the
    // range checks below.
    const bool digits = getNum(hh, true, &hr) && getNum(mm, true, &mn);
    // A range error is reported before a syntax error. Offsets
    // of 24 hours or 60 minutes are accepted; more are not.
    if (hr > 24) return parseMessage(value, ": time zone offset hour out of range");
    if (mn > 60) return parseMessage(value, ": time zone offset minute out of range");
    if (!digits || (s[0] != '+' && s[0] != '-')) return cannotParse(value, hold, "Z07:00");
    offset = (hr * 60 + mn) * 60;
    if (s[0] == '-') offset = -offset;
    s.remove_prefix(6);
  }

  if (!s.empty()) return parseMessage(value, ": extra text: " + quote(s));
  // Needs the year for February. Without it Date would accept February 30 and quietly return a day
  // in March.
  if (day < 1 || day > daysIn(month, year)) return parseMessage(value, ": day out of range");
  return Date(year, month, day, hour, minute, second, nanos, offset);
}

// ---- clocks -----------------------------------------------------------------------

WallClock& SystemClock() {
  // Built on the first call, and the language makes that initialization safe between threads.
  static SystemWallClock clock;
  return clock;
}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Advance(Duration d) {
  // The lock covers both the read and the write, so advances from several threads all add up.
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

Time Now() {
  // The acquire load pairs with the exchange in SetClockForTest, so a thread that sees a new clock
  // also sees it fully set up.
  WallClock* clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock->Now() : SystemClock().Now();
}

WallClock* SetClockForTest(WallClock* clock) {
  // Returns the clock that was installed before, null for the system one, so that a test can put
  // it back afterwards.
  return g_clock.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace quarn::platform
