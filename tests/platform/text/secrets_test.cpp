#include "platform/text/secrets.h"

#include <gtest/gtest.h>

namespace quarn::platform {
namespace {

// The list is the process's own: every value here is one no other test uses.
TEST(SecretsTest, RememberedValuesAreReplacedWhereverTheyStand) {
  RememberSecret("  sk-remembered-key-1  ");
  RememberSecret("Bearer tok-remembered-2");
  RememberSecret("sk-remembered-key-1-and-more");
  RememberSecret("short7x");  // under 8 characters: an ordinary word
  struct Case {
    std::string text, want;
  } cases[] = {
      {"bad key: sk-remembered-key-1", "bad key: [redacted]"},
      {"sk-remembered-key-1sk-remembered-key-1 twice", "[redacted][redacted] twice"},
      // The longer value goes whole, not as the shorter one and a tail.
      {"got sk-remembered-key-1-and-more", "got [redacted]"},
      // An authorization value and its token alone.
      {"Authorization: Bearer tok-remembered-2", "Authorization: [redacted]"},
      {"token tok-remembered-2 refused", "token [redacted] refused"},
      {"short7x stays", "short7x stays"},
      {"nothing to hide", "nothing to hide"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecrets(c.text), c.want) << c.text;
}

TEST(SecretsTest, BlankAndShortValuesAreNotRemembered) {
  RememberSecret("");
  RememberSecret("       ");
  RememberSecret("Basic z");
  EXPECT_EQ(RedactSecrets("Basic z and a plain sentence"), "Basic z and a plain sentence");
}

}  // namespace
}  // namespace quarn::platform
