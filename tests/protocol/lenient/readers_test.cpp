/*
 * Checks three boolean readers against one shared table of values, so a change to one rule shows
 * up beside the other two, and then checks how HostFlag picks from a list of candidates.
 * ToolInputBool and MessageBool give a plain true or false, while HostFlag can also report that
 * nothing decided.
 */
#include "protocol/lenient/readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace quarn::lenient {
namespace {

using jsonvalue::Value;

// The boolean readers side by side: their rules differ on purpose.
TEST(LenientReaders, BooleanRulesDiffer) {
  struct Case {
    const char* name;
    Value v;
    bool toolInput;
    bool message;
    std::optional<bool> hostFlag;
  };
  // The number 2 as int64 is true for ToolInputBool but as int32 it is false, so the stored kind
  // matters and not just the amount.
  const Case cases[] = {
      {"true", Value(true), true, true, true},
      {"false", Value(false), false, false, false},
      {"string true padded", Value("  TrUe \t"), true, true, true},
      {"string 1", Value("1"), false, true, true},
      {"string yes", Value("yes"), false, true, false},
      {"string YES padded", Value(" YES "), false, true, false},
      {"string on", Value("on"), false, true, false},
      {"string y", Value("y"), false, false, false},
      {"string no", Value("no"), false, false, false},
      {"int64 2", Value(2), true, false, std::nullopt},
      {"int32 2", Value::Int32(2), false, false, std::nullopt},
      {"float64 NaN", Value(std::nan("")), true, false, std::nullopt},
      {"exact 1", Value::Number("1"), false, false, std::nullopt},
      {"absent", Value(), false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToolInputBool(c.v), c.toolInput) << c.name;
    EXPECT_EQ(MessageBool(c.v), c.message) << c.name;
    EXPECT_EQ(HostFlag({&c.v}), c.hostFlag) << c.name;
  }
}

TEST(LenientReaders, HostFlagTakesTheFirstValueThatDecides) {
  const Value absent;
  const Value three(3);
  const Value yes(true);
  const Value no("no");
  // Absent and 3 both leave HostFlag undecided, so it moves on to the third candidate.
  EXPECT_EQ(HostFlag({&absent, &three, &yes}), true);
  // The text "no" decides false, so the later true is not used.
  EXPECT_EQ(HostFlag({&no, &yes}), false);
  EXPECT_EQ(HostFlag({nullptr, &yes}), true);
  EXPECT_EQ(HostFlag({}), std::nullopt);
}

}  // namespace
}  // namespace quarn::lenient
