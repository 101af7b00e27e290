/*
 * Checks the text forms and arithmetic of Duration and Time against fixed tables, then against
 * themselves by round trip. The tables pair an input with the exact text, number or error message
 * wanted, so a change of wording fails as surely as a change of value. Time is treated as an
 * instant plus a display offset, and several tests rely on equality looking at the instant alone.
 * The last tests touch state that belongs to the whole process, the TZ variable and the installed
 * clock, and each puts back what it found before it ends.
 */
#include "platform/time/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/temp_dir.h"

namespace quarn::platform {
namespace {

// Both the free function and the String method are run on every row, so the two cannot drift
// apart. A failure of the first also prints the raw nanosecond count.
TEST(DurationTest, FormatsLikeReferenceLibrary) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below a second the text uses one unit with a trimmed fraction, so 1100 ns gives 1.1 and the
  // micro unit. From a minute up, the smaller units stay even when zero, as in 2m0s and 1h0m0s.
  // Min is one nanosecond larger in magnitude than Max, so a formatter that simply negates its
  // signed 64-bit count would overflow on the last row.
  const Case cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(999), "999ns"},
      {Duration(-1), "-1ns"},
      {Duration(1100), "1.1\u00b5s"},
      {Duration(1500), "1.5\u00b5s"},
      {2200 * Microsecond, "2.2ms"},
      {50 * Millisecond, "50ms"},
      {3300 * Millisecond, "3.3s"},
      {1500 * Millisecond, "1.5s"},
      {-1500 * Millisecond, "-1.5s"},
      {90 * Second, "1m30s"},
      {2 * Minute, "2m0s"},
      {4 * Minute + 5 * Second + Millisecond, "4m5.001s"},
      {8 * Minute + Nanosecond, "8m0.000000001s"},
      {Hour, "1h0m0s"},
      {5 * Hour + 6 * Minute + 7001 * Millisecond, "5h6m7.001s"},
      {Duration::Max(), "2562047h47m16.854775807s"},
      {Duration::Min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.Nanoseconds();
    EXPECT_EQ(c.d.String(), c.want);
  }
}

TEST(DurationTest, ParsesValidText) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Units may come in any order, and their values add up: 10.5s4m is 4m14.5s. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold, so whole numbers must stay integers. The product of
  // 0.3333333333333333333 and an hour is a hair under 20 minutes, yet exactly 20 minutes is
  // wanted, so plain truncation would come out one nanosecond short. The 0.8301... row does drop
  // its remainder of about 0.7 ns.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"5s", 5 * Second},
      {"+5s", 5 * Second},
      {"-5s", -5 * Second},
      {"1478s", 1478 * Second},
      {"5.0s", 5 * Second},
      {"5.6s", 5600 * Millisecond},
      {"5.s", 5 * Second},
      {".5s", 500 * Millisecond},
      {"1.004s", 1004 * Millisecond},
      {"100.00100s", 100001 * Millisecond},
      {"10ns", 10 * Nanosecond},
      {"11us", 11 * Microsecond},
      {"12\u00b5s", 12 * Microsecond},  // micro sign
      {"12\u03bcs", 12 * Microsecond},  // Greek mu
      {"13ms", 13 * Millisecond},
      {"15m", 15 * Minute},
      {"16h", 16 * Hour},
      {"3h30m", 3 * Hour + 30 * Minute},
      {"10.5s4m", 4 * Minute + 10500 * Millisecond},
      {"-2m3.4s", -(2 * Minute + 3400 * Millisecond)},
      {"1h2m3s4ms5us6ns",
       Hour + 2 * Minute + 3 * Second + 4 * Millisecond + 5 * Microsecond + 6 * Nanosecond},
      {"39h9m14.425s", 39 * Hour + 9 * Minute + 14425 * Millisecond},
      {"0.3333333333333333333h", 20 * Minute},
      {"0.830103483285477580700h", Duration(2988372539827)},
      {"9007199254740993ns", Duration(9007199254740993)},
      {"9223372036854775807ns", Duration::Max()},
      {"9223372036854775.807us", Duration::Max()},
      {"9223372036854ms775us807ns", Duration::Max()},
      {"-9223372036854775808ns", Duration::Min()},
      {"-9223372036854775.808us", Duration::Min()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // The assertion has to come before the value is read, since got holds an error when parsing
    // fails. It ends the whole test at the first bad row.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->Nanoseconds(), c.want.Nanoseconds()) << c.in;
  }
}

TEST(DurationTest, RejectsInvalidTextWithReferenceMessages) {
  struct Case {
    // A std::string, not a char pointer, because one row has a zero byte inside it: the explicit
    // length 3 keeps the "s" after that byte.
    std::string in;
    const char* want;
  };
  // A number with nothing after it is a missing unit, while a number followed by unrecognised text
  // is an unknown unit, and a space counts as part of that text. Quoted input shows non-ASCII and
  // control bytes as \x and two hex digits. The "\xff" literal is split from "ff" because a hex
  // escape in C++ takes in every hex digit that follows. 9223372036854775808ns is one past Max and
  // fails, though the same digits with a minus sign are exactly Min.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h1", R"(time: missing unit in duration "1h1")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5 s", R"(time: unknown unit " s" in duration "1.5 s")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"1\"s\\", R"(time: unknown unit "\"s\\" in duration "1\"s\\")"},
      {std::string("1\0s", 3), R"(time: unknown unit "\x00s" in duration "1\x00s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999h", R"(time: invalid duration "99999999999999999999h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(DurationTest, ParseRoundTripsFormat) {
  // Max and Min are here because they sit right at the parser's overflow limit, where an
  // off-by-one would reject text that String itself produced.
  const Duration samples[] = {Duration(1),       Duration(1500),  1500 * Millisecond, -90 * Second,
                              Hour + Nanosecond, Duration::Max(), Duration::Min(),    Duration(0)};
  for (Duration d : samples) {
    auto back = ParseDuration(d.String());
    ASSERT_TRUE(back.has_value()) << d.String();
    EXPECT_EQ(*back, d) << d.String();
  }
}

TEST(DurationTest, ArithmeticSaturatesAndConverts) {
  struct Case {
    Duration got;
    Duration want;
  };
  // Results that do not fit are held at the nearer limit instead of wrapping. Min has no positive
  // counterpart, so negating it, dividing it by -1 or taking Abs all give Max. Division by zero
  // follows the sign of the left side: unary minus binds first, so -Second / 0 is a negative value
  // over zero and gives Min.
  const Case cases[] = {
      {Second + 500 * Millisecond, 1500 * Millisecond},
      {Second - 2 * Second, -Second},
      {Duration::Max() + Nanosecond, Duration::Max()},
      {Duration::Min() - Nanosecond, Duration::Min()},
      {Duration::Max() * 2, Duration::Max()},
      {Duration::Max() * -2, Duration::Min()},
      {-Duration::Min(), Duration::Max()},
      {Duration::Min() / -1, Duration::Max()},
      {Second / 0, Duration::Max()},
      {-Second / 0, Duration::Min()},
      {Duration(7) % Duration(4), Duration(3)},
      {Duration(-3).Abs(), Duration(3)},
      {Duration::Min().Abs(), Duration::Max()},
  };
  // The operators have already run when the table is built, so a failing row can be identified by
  // its index but no longer by its operands.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
  // Dividing one Duration by another gives a plain count, not a Duration.
  EXPECT_EQ(Hour / Minute, 60);
  EXPECT_LT(Millisecond, Second);
  EXPECT_DOUBLE_EQ((1500 * Millisecond).Seconds(), 1.5);
  EXPECT_DOUBLE_EQ((90 * Second).Minutes(), 1.5);
  EXPECT_DOUBLE_EQ((90 * Minute).Hours(), 1.5);
  // 1999999 ns is one nanosecond short of 2 ms and still counts as 1, so the conversion does not
  // round.
  EXPECT_EQ(Duration(1999999).Milliseconds(), 1);
  EXPECT_EQ(Duration(-1500000).Milliseconds(), -1);  // truncates toward zero
  EXPECT_EQ(Duration(std::chrono::milliseconds(1500)), 1500 * Millisecond);
  EXPECT_EQ((2 * Second).ToChrono(), std::chrono::seconds(2));
}

TEST(TimeTest, FormatsRFC3339) {
  struct Case {
    Time t;
    const char* nano;
    const char* whole;
  };
  // The arguments of Date run year, month, day, hour, minute, second, nanosecond, then offset in
  // seconds east of UTC. The nano form trims trailing zeros, so 120 ns prints as .00000012, and
  // the whole form cuts the fraction without rounding: 999999999 ns still shows second 05. An
  // offset of 3661 s is one hour, one minute and one second, shown as +01:01. Years past 9999
  // widen the field, and negative years keep four digits after the sign.
  const Case cases[] = {
      {FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Date(2006, 1, 2, 15, 4, 5, 120), "2006-01-02T15:04:05.00000012Z", "2006-01-02T15:04:05Z"},
      {Date(2006, 1, 2, 15, 4, 5, 500000000), "2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05Z"},
      {Date(2006, 1, 2, 15, 4, 5, 999999999), "2006-01-02T15:04:05.999999999Z",
       "2006-01-02T15:04:05Z"},
      {Date(2006, 1, 2, 15, 4, 5, 0, 3600), "2006-01-02T15:04:05+01:00",
       "2006-01-02T15:04:05+01:00"},
      {Date(2006, 1, 2, 15, 4, 5, 10, -(5 * 3600 + 30 * 60)), "2006-01-02T15:04:05.00000001-05:30",
       "2006-01-02T15:04:05-05:30"},
      {Date(2006, 1, 2, 0, 0, 0, 0, 3661), "2006-01-02T00:00:00+01:01",
       "2006-01-02T00:00:00+01:01"},  // seconds of an offset are not shown
      {Date(10000, 1, 1), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z"},
      {Date(-1, 12, 31, 23, 59, 59), "-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
      {FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
  }
  // The instant is the same whatever offset shows it.
  const Time t = Date(2006, 1, 2, 15, 4, 5, 0, 3600);
  // 15:04:05 at one hour ahead of UTC is 14:04:05 in UTC.
  EXPECT_EQ(FormatRFC3339(t.UTC()), "2006-01-02T14:04:05Z");
  EXPECT_EQ(t, t.UTC());
}

TEST(TimeTest, ParsesRFC3339) {
  struct Case {
    const char* in;
    int64_t unix;
    int nanos;
    int offset;
  };
  // An offset ahead of UTC is subtracted to reach the instant: 15:04:05+07:00 is 08:04:05Z, which
  // is 1136214245 - 25200. For times before 1970 the nanoseconds still count forward from the
  // whole second, so one nanosecond before the epoch is second -1 with 999999999. A comma is taken
  // as the fraction mark, and an offset of 24 hours is still within range.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"2006-01-02T15:04:05.5Z", 1136214245, 500000000, 0},
      {"2006-01-02T15:04:05.00000012Z", 1136214245, 120, 0},
      {"2006-01-02T15:04:05,25Z", 1136214245, 250000000, 0},
      // Digits past the ninth are read and dropped.
      {"2006-01-02T15:04:05.1234567891234Z", 1136214245, 123456789, 0},
      {"2006-01-02T15:04:05+07:00", 1136214245 - 7 * 3600, 0, 7 * 3600},
      {"2006-01-02T15:04:05-07:30", 1136214245 + 7 * 3600 + 1800, 0, -(7 * 3600 + 1800)},
      {"2006-01-02T15:04:05-00:00", 1136214245, 0, 0},
      {"2006-01-02T15:04:05+24:00", 1136214245 - 24 * 3600, 0, 24 * 3600},
      {"2006-01-02T5:04:05Z", 1136214245 - 10 * 3600, 0, 0},  // one-digit hour, as the reference
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->Unix(), c.unix) << c.in;
    EXPECT_EQ(got->Nanosecond(), c.nanos) << c.in;
    EXPECT_EQ(got->OffsetSeconds(), c.offset) << c.in;
  }
  // The text for the first instant of year 1 must read back as the same value a
  // default-constructed Time holds.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimeTest, RejectsBadRFC3339WithReferenceMessages) {
  // The middle part shared by the messages for text that does not fit the layout. Each such row
  // adds the unread rest of the input and the layout element it failed on: for 2006-1-02 the rest
  // starts at "1-02" and the element is "01".
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string in;
    std::string want;
  };
  // Well-shaped fields with bad values get a shorter message that names the field and leaves out
  // the layout. Second 60 is refused, so leap seconds cannot be read. A dot without digits is not
  // a fraction, so the unread rest starts at the dot. Text left over after a complete time is
  // reported on its own, with control bytes escaped.
  const Case cases[] = {
      {"", R"(parsing time "")" + layout + R"("" as "2006")"},
      {"06-01-02T15:04:05Z",
       R"(parsing time "06-01-02T15:04:05Z")" + layout + R"("06-01-02T15:04:05Z" as "2006")"},
      {"2006/01/02T15:04:05Z",
       R"(parsing time "2006/01/02T15:04:05Z")" + layout + R"("/01/02T15:04:05Z" as "-")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z")" + layout + R"("1-02T15:04:05Z" as "01")"},
      {"2006-01-02", R"(parsing time "2006-01-02")" + layout + R"("" as "T")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z")" + layout + R"(" 15:04:05Z" as "T")"},
      {"2006-01-02T15:04Z", R"(parsing time "2006-01-02T15:04Z")" + layout + R"("Z" as ":")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05")" + layout + R"("" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700")" + layout + R"("+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z")" + layout + R"(".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05z",
       R"(parsing time "2006-01-02T15:04:05z")" + layout + R"("z" as "Z07:00")"},
      {"2006-01-02T15:04:05*07:00",
       R"(parsing time "2006-01-02T15:04:05*07:00")" + layout + R"("*07:00" as "Z07:00")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2006-01-00T00:00:00Z", R"(parsing time "2006-01-00T00:00:00Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00",
       R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05+01:61",
       R"(parsing time "2006-01-02T15:04:05+01:61": time zone offset minute out of range)"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05Z\n", R"(parsing time "2006-01-02T15:04:05Z\x0a": extra text: "\x0a")"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(TimeTest, RFC3339RoundTripsWithOffset) {
  // The offsets used are whole minutes, since the text has no place for seconds of an offset and
  // such a sample could not come back unchanged.
  const Time samples[] = {Date(2025, 6, 30, 23, 59, 59, 1),
                          Date(1999, 12, 31, 0, 0, 0, 0, -8 * 3600),
                          Date(2000, 2, 29, 12, 30, 0, 123456789, 5 * 3600 + 45 * 60), FromUnix(0)};
  for (const Time& t : samples) {
    const std::string text = FormatRFC3339Nano(t);
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, t) << text;
    // Equality of two times ignores the offset, so it needs a check of its own.
    EXPECT_EQ(back->OffsetSeconds(), t.OffsetSeconds()) << text;
    EXPECT_EQ(FormatRFC3339Nano(*back), text);
  }
}

TEST(TimeTest, UnixConversions) {
  // One nanosecond before the epoch is stored as second -1 plus 999999999 ns, which keeps the
  // nanosecond part from going negative.
  const Time t = FromUnixNano(-1);
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  EXPECT_EQ(t.UnixNano(), -1);
  EXPECT_EQ(t.UnixMilli(), -1000 + 999);  // whole seconds, then truncated milliseconds

  EXPECT_EQ(FromUnix(1, 999999999).UnixMilli(), 1999);
  EXPECT_EQ(FromUnix(1, -1).UnixNano(), 999999999);  // nanoseconds carry into seconds
  // 3500000000 ns is 3 whole seconds, which carry, and 500000000 ns left over.
  EXPECT_EQ(FromUnix(0, 3500000000).Unix(), 3);
  EXPECT_EQ(FromUnixMilli(-1).UnixNano(), -1000000);
  EXPECT_EQ(FromUnixMilli(1700000000123).UnixMilli(), 1700000000123);
  EXPECT_EQ(FromUnixMicro(-1).UnixMicro(), -1);
  EXPECT_EQ(FromUnixNano(1700000000123456789).UnixNano(), 1700000000123456789);

  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(FromUnix(0).IsZero());
  // Year 1 is 62135596800 seconds before 1970. That fits in 64 bits as milliseconds but not as
  // nanoseconds, so UnixNano is not checked for it.
  EXPECT_EQ(Time{}.UnixMilli(), -62135596800000);

  const auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
  EXPECT_EQ(FromChrono(tp).UnixMilli(), 1500);
  EXPECT_EQ(FromUnixMilli(1500).ToChrono(), tp);
}

TEST(TimeTest, CivilFieldsAndNormalisation) {
  const CivilTime c = Date(2024, 2, 29, 13, 14, 15, 16, 3600).Civil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 13);  // in the time's own offset
  EXPECT_EQ(c.minute, 14);
  EXPECT_EQ(c.second, 15);
  EXPECT_EQ(c.nanosecond, 16);
  EXPECT_EQ(c.weekday, 4);  // Thursday
  // Counted from 1: 31 days of January plus 29 of February.
  EXPECT_EQ(c.yearDay, 60);

  // Fields outside their range carry into the next larger one, and zero steps back: day 0 of March
  // is the last day of February, month 0 is December of the year before.
  EXPECT_EQ(Date(2023, 13, 1), Date(2024, 1, 1));
  EXPECT_EQ(Date(2024, 3, 0), Date(2024, 2, 29));
  EXPECT_EQ(Date(2024, 0, 1), Date(2023, 12, 1));
  EXPECT_EQ(Date(2024, 1, 1, 0, 0, 0, -1), FromUnixNano(Date(2024, 1, 1).UnixNano() - 1));
  // 61 seconds leave 1 and carry a minute, 62 minutes leave 2 and carry an hour, and 26 hours
  // leave 2 and carry a day.
  EXPECT_EQ(Date(2024, 1, 1, 25, 61, 61), Date(2024, 1, 2, 2, 2, 1));
}

TEST(TimeTest, AddAndSubSaturate) {
  // 1 s minus 1.5 s is -0.5 s, held as second -1 plus 500000000 ns.
  const Time t = FromUnix(1).Add(-1500 * Millisecond);
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 500000000);
  EXPECT_EQ(t.Sub(FromUnix(1)), -1500 * Millisecond);
  EXPECT_TRUE(t.Before(FromUnix(0)));
  EXPECT_TRUE(FromUnix(0).After(t));
  // 1970 minus year 1 does not fit in a Duration.
  EXPECT_EQ(FromUnix(0).Sub(Time{}), Duration::Max());
  // The gap is about 1969 years, while a Duration reaches roughly 292 years either way.
  EXPECT_EQ(Time{}.Sub(FromUnix(0)), Duration::Min());
  // Midnight at +01:00 comes an hour before midnight UTC, so the difference is negative.
  EXPECT_EQ(Date(2024, 1, 1, 0, 0, 0, 0, 3600).Sub(Date(2024, 1, 1)), -Hour);
}

// The C library reads TZ from the real process environment, which the
// platform's environment functions never write.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid after it.
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ value at once.
    tzset();
  }
  ~ScopedZone() {
    // A variable that was unset is removed again, not left as an empty string, since the C library
    // treats the two differently.
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(TimeTest, ToLocalUsesProcessZone) {
  {
    // POSIX zone strings count hours west of UTC, so EST5 is an offset of -5 hours, and without a
    // daylight name it has no summer time. The inner block ends this zone before the next one is
    // set.
    ScopedZone tz("EST5");
    const Time local = Date(2006, 1, 2, 15, 4, 5).ToLocal();
    EXPECT_EQ(local.OffsetSeconds(), -5 * 3600);
    EXPECT_EQ(FormatRFC3339(local), "2006-01-02T10:04:05-05:00");
    EXPECT_EQ(local, Date(2006, 1, 2, 15, 4, 5));
  }
  {
    ScopedZone tz("UTC0");
    EXPECT_EQ(FormatRFC3339(Date(2006, 1, 2, 15, 4, 5, 0, 3600).ToLocal()), "2006-01-02T14:04:05Z");
  }
}

TEST(WallClockTest, FakeClockDrivesNow) {
  FakeClock fake(Date(2030, 1, 1));
  // The installed clock is a pointer to a local object, so it must be swapped back before the test
  // returns. The checks in between are EXPECT, which lets a failure still reach the swap.
  WallClock* previous = SetClockForTest(&fake);
  EXPECT_EQ(Now(), Date(2030, 1, 1));
  fake.Advance(90 * Second);
  EXPECT_EQ(FormatRFC3339(Now()), "2030-01-01T00:01:30Z");
  fake.Set(FromUnix(5));
  EXPECT_EQ(Now().Unix(), 5);
  EXPECT_EQ(SetClockForTest(previous), &fake);

  const Time real = Now();
  EXPECT_GT(real, Date(2020, 1, 1));
  // Now on the real clock carries the local offset for that instant.
  EXPECT_EQ(real.OffsetSeconds(), real.ToLocal().OffsetSeconds());
  // real was read first, so its difference from the later reading is zero or negative.
  EXPECT_LE(real.Sub(SystemClock().Now()), Duration(0));
}

}  // namespace
}  // namespace quarn::platform
