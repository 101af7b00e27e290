#include "skill/names.h"

#include <gtest/gtest.h>

namespace quarn::skill {
namespace {

TEST(NormalizeNamesTest, TrimsDropsBlanksAndCaseDuplicates) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{" ", "\t\u00a0"}, {}},
      {{" review ", "Review", "deploy", "REVIEW"}, {"review", "deploy"}},
      {{"Ünit", "ünit", "plan"}, {"Ünit", "plan"}},  // Unicode lower case, first spelling kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeNames(c.in), c.want);
  }
}

}  // namespace
}  // namespace quarn::skill
