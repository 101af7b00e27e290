/*
 * Tests setting, reading, removing and listing environment variables, and lookup in an explicit
 * list of entries. Changes are held in a copy inside the process, and one test compares this with
 * the C library's own environ to show that the latter never moves. The copy is shared by all tests
 * in the process, so the fixture removes the common variable after each test, and tests that
 * change other names clean up after themselves.
 */
#include "platform/env/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Declared outside the namespace so that it names the C library's variable and not a new one of
// ours.
extern char** environ;

namespace quarn::platform {
namespace {

constexpr const char* kVar = "QUARN_ENV_TEST_VAR";

class EnvTest : public ::testing::Test {
 protected:
  // Removing a variable that is not set succeeds, so this also holds for tests that never set it
  // or have already removed it.
  void TearDown() override { ASSERT_TRUE(Unsetenv(kVar).has_value()); }
};

TEST_F(EnvTest, SetGetUnsetRoundTrip) {
  ASSERT_TRUE(Unsetenv(kVar).has_value());
  EXPECT_EQ(Getenv(kVar), std::nullopt);
  EXPECT_EQ(GetenvOr(kVar, "fallback"), "fallback");

  // An empty value is set, not absent.
  ASSERT_TRUE(Setenv(kVar, "").has_value());
  EXPECT_EQ(Getenv(kVar), std::optional<std::string>(""));
  EXPECT_EQ(GetenvOr(kVar, "fallback"), "");

  ASSERT_TRUE(Setenv(kVar, "a=b c\n").has_value());
  EXPECT_EQ(Getenv(kVar), std::optional<std::string>("a=b c\n"));

  std::vector<std::string> snapshot = Environ();
  // A count of exactly 1 shows that setting the variable again replaced the earlier entry instead
  // of adding a second one. The value keeps its own = sign.
  EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), std::string(kVar) + "=a=b c\n"), 1);

  ASSERT_TRUE(Unsetenv(kVar).has_value());
  EXPECT_EQ(Getenv(kVar), std::nullopt);
  ASSERT_TRUE(Unsetenv(kVar).has_value()) << "removing an unset variable succeeds";
  snapshot = Environ();
  EXPECT_TRUE(std::none_of(snapshot.begin(), snapshot.end(), [](const std::string& kv) {
    return kv.starts_with(std::string(kVar) + "=");
  }));
}

TEST_F(EnvTest, InvalidNamesAndValuesAreRefused) {
  struct Case {
    std::string name, value;
  };
  // Names must be non-empty and free of = and zero bytes; values may not hold a zero byte. The
  // explicit length of 3 keeps the embedded zero in the string.
  const Case cases[] = {
      {"", "x"},
      {"A=B", "x"},
      {std::string("A\0B", 3), "x"},
      {kVar, std::string("x\0y", 3)},
  };
  for (const Case& c : cases) {
    auto r = Setenv(c.name, c.value);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), "setenv: invalid argument");
  }
  EXPECT_EQ(Getenv(kVar), std::nullopt) << "a refused value leaves nothing behind";
  EXPECT_EQ(Getenv("A=B"), std::nullopt);
  for (const char* name : {"", "A=B"}) {
    auto r = Unsetenv(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unsetenv: invalid argument");
  }
}

TEST(EnvLookupTest, ExplicitListLastEntryWins) {
  const std::vector<std::string> env = {"PATHX=wrong", "PATH=/first", "HOME=/h",
                                        "PATH=/second", "EMPTY=", "NOEQUALS"};
  struct Case {
    const char* name;
    std::optional<std::string_view> want;
  };
  // A name must match everything before the =, so PAT finds neither PATH nor PATHX, and an entry
  // without = is never found. PATH occurs twice and gives /second.
  const Case cases[] = {
      {"PATH", "/second"}, {"HOME", "/h"},     {"EMPTY", ""},         {"PATHX", "wrong"},
      {"PAT", std::nullopt}, {"NOEQUALS", std::nullopt}, {"", std::nullopt}, {"MISSING", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupEnv(env, c.name), c.want) << c.name;
}

// Copies the strings, so that a snapshot taken earlier can be compared with a later one. A null
// environ yields an empty list.
std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Changes live in the in-process copy only: the C library's environ (read
// by other libraries on their own threads) stays as it was at start, while
// every read of ours and every child's envp sees the change.
TEST_F(EnvTest, ChangesNeverReachTheCLibraryEnvironment) {
  // The fixture restores nothing but kVar, so HOME is saved here and put back, or removed if it
  // was absent, at the end.
  const std::optional<std::string> home = Getenv("HOME");
  const std::vector<std::string> before = processEnviron();

  ASSERT_TRUE(Setenv(kVar, "overlay").has_value());
  ASSERT_TRUE(Setenv("HOME", "/changed/home").has_value());
  EXPECT_EQ(Getenv(kVar), std::optional<std::string>("overlay"));
  EXPECT_EQ(::getenv(kVar), nullptr);
  EXPECT_EQ(processEnviron(), before);

  std::vector<std::string> snapshot = Environ();
  EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), std::string(kVar) + "=overlay"), 1);
  EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), "HOME=/changed/home"), 1);
  EXPECT_EQ(snapshot.back(), std::string(kVar) + "=overlay") << "a new variable goes last";

  ASSERT_TRUE(Unsetenv("HOME").has_value());
  EXPECT_EQ(Getenv("HOME"), std::nullopt);
  EXPECT_EQ(processEnviron(), before);
  ASSERT_TRUE((home ? Setenv("HOME", *home) : Unsetenv("HOME")).has_value());
}

// Readers and writers race on purpose; the sanitizers catch any unlocked access.
TEST_F(EnvTest, ConcurrentReadersAndWriters) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = Getenv(kVar);
        // The writer removes the variable on every third pass, so finding none is normal. A value
        // that is found must be whole.
        if (v) {
          EXPECT_TRUE(v->starts_with("value-"));
        }
        for (const std::string& kv : Environ()) EXPECT_NE(kv.find('='), std::string::npos);
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(Setenv(kVar, "value-" + std::to_string(i)).has_value());
    // Cycling through 50 further names makes the list itself grow while the readers are copying
    // it.
    ASSERT_TRUE(Setenv(std::string(kVar) + "_" + std::to_string(i % 50), "x").has_value());
    if (i % 3 == 0) {
      ASSERT_TRUE(Unsetenv(kVar).has_value());
    }
  }
  // The flag has to be set first: clear() joins the threads, and their loops end only when they
  // see it.
  stop = true;
  readers.clear();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Unsetenv(std::string(kVar) + "_" + std::to_string(i)).has_value());
}

}  // namespace
}  // namespace quarn::platform
