/*
 * Checks how qrn turns its arguments and environment into runtime options: the argument walk, the
 * environment defaults, the choice of model and the splitting of lists. The table tests pass
 * literal input straight to one function and compare the result row by row. The
 * process-environment test instead sets real variables first, then parses an empty argument list
 * to see them arrive in Options.
 */
#include "cmd/qrn/cli.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarn::qrn {
namespace {

TEST(CLITest, WalkOfTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string prompt;
    std::string inputFormat;
    bool version;
    bool help = false;
  };
  // An unknown flag swallows the next word unless that word is itself a flag: "--other word kept"
  // leaves "kept", while "--other=x word" keeps "word". A lone "-" behaves the same way. "-p" and
  // "--verbose" take no value, and after "--" everything is prompt text. "--input-format" takes
  // whatever follows, even "--verbose", and stays "text" when nothing does.
  const Case cases[] = {
      {{}, "", "text", false},
      {{"hello", "world", "-p", "again"}, "hello world again", "text", false},
      {{"-p", "-x"}, "", "text", false},
      {{"a", "--", "--input-format", "b"}, "a --input-format b", "text", false},
      {{"--input-format", "stream-json", "ask"}, "ask", "stream-json", false},
      {{"---input-format=stream-json"}, "", "stream-json", false},
      {{"--input-format"}, "", "text", false},
      {{"--input-format", "--verbose"}, "", "--verbose", false},
      {{"--other", "word", "kept"}, "kept", "text", false},
      {{"--other=x", "word"}, "word", "text", false},
      {{"--other", "--input-format", "stream-json"}, "", "stream-json", false},
      {{"-", "word"}, "", "text", false},
      {{"--verbose", "word"}, "word", "text", false},
      {{"--output-format", "json", "word"}, "word", "text", false},
      {{"", "  spaced  ", ""}, "spaced", "text", false},
      {{"-v"}, "", "text", true},
      {{"x", "-V", "y"}, "x y", "text", true},
      {{"--version"}, "", "text", true},
      // Only the two exact spellings ask for help; others are unknown flags.
      {{"-h", "word"}, "word", "text", false, true},
      {{"x", "--help", "-v"}, "x", "text", true, true},
      {{"-help", "word"}, "", "text", false, false},
      {{"--help=yes", "word"}, "word", "text", false, false},
  };
  for (const Case& c : cases) {
    auto cli = parseRuntimeCLI(c.args);
    ASSERT_TRUE(cli.has_value());
    EXPECT_EQ(cli->Prompt, c.prompt) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli->InputFormat, c.inputFormat) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli->ShowVersion, c.version) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli->ShowHelp, c.help) << ::testing::PrintToString(c.args);
  }
}

TEST(CLITest, RuntimeEnvironmentDefaults) {
  // Entries split at the first "=", so "A=2=3" gives A the value "2=3", and being later it
  // replaces "A=1".
  const jsonvalue::StringMap env = environmentMap(std::vector<std::string>{
      "QUARN_ENTRYPOINT=", "QUARN_RUNTIME_KIND=other", "NOEQUALS", "A=1", "A=2=3"});
  const jsonvalue::StringMap out = qrnRuntimeEnvironment(env);
  EXPECT_EQ(out.at("QUARN_ENTRYPOINT"), "") << "a present empty value stays";
  EXPECT_EQ(out.at("QUARN_RUNTIME_KIND"), "qrn");
  EXPECT_EQ(out.at("QUARN_PROMPT_CACHE_1H_ALLOWLIST"), "repl_main_thread*,agent:*,sdk");
  EXPECT_EQ(out.at("ZUDOZA_ZUZO_EMIT_TOOL_USE_SUMMARIES"), "1");
  EXPECT_EQ(out.at("A"), "2=3");
  EXPECT_FALSE(out.contains("NOEQUALS"));
}

TEST(CLITest, DefaultModels) {
  struct Case {
    jsonvalue::StringMap env;
    std::string model, fallback;
  };
  // The provider is trimmed and matched without regard to case, and a blank one gives way to
  // QUARN_MODEL_PROVIDER. OPENAI_MODEL wins only under such a provider; otherwise DIREDIZAR_MODEL
  // comes first. Blank model values are passed over, down to MODEL.
  const Case cases[] = {
      {{}, "", ""},
      {{{"QUARN_API_PROVIDER", " OpenAI-Responses "}, {"OPENAI_MODEL", "gpt"}, {"DIREDIZAR_MODEL", "dz"}}, "gpt", ""},
      {{{"OPENAI_MODEL", "gpt"}, {"DIREDIZAR_MODEL", "dz"}}, "dz", ""},
      {{{"QUARN_API_PROVIDER", "  "}, {"QUARN_MODEL_PROVIDER", "chat_completions"}, {"OPENAI_MODEL", " gpt "}},
       "gpt", ""},
      {{{"DIREDIZAR_MODEL", "  "}, {"QUARN_MODEL", ""}, {"MODEL", "plain"}}, "plain", ""},
      {{{"QUARN_API_PROVIDER", "openai"}, {"DIREDIZAR_FALLBACK_MODEL", "dzf"}, {"QUARN_FALLBACK_MODEL", "qf"}}, "", "qf"},
      {{{"DIREDIZAR_FALLBACK_MODEL", "dzf"}, {"QUARN_FALLBACK_MODEL", "qf"}}, "", "dzf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultRuntimeModel(c.env), c.model);
    EXPECT_EQ(defaultRuntimeFallbackModel(c.env), c.fallback);
  }
}

TEST(CLITest, OptionsStartFromTheProcessEnvironment) {
  // Both variables must be set before the parse, which reads the process environment.
  quarn::testing::ScopedEnv model("QUARN_MODEL", "from-env");
  quarn::testing::ScopedEnv kind("QUARN_RUNTIME_KIND", "something-else");
  auto cli = parseRuntimeCLI(std::vector<std::string>{});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->Options.Model, "from-env");
  EXPECT_EQ(cli->Options.Env.at("QUARN_RUNTIME_KIND"), "qrn");
  EXPECT_FALSE(cli->Options.CWD.empty());
}

TEST(CLITest, SplitList) {
  EXPECT_EQ(splitList("Read, Bash"), (std::vector<std::string>{"Read", "Bash"}));
  EXPECT_EQ(splitList(" ,\t\n"), std::vector<std::string>{});
  // A non-breaking space neither separates items nor gets trimmed.
  EXPECT_EQ(splitList("a\u00a0b"), std::vector<std::string>{"a\u00a0b"});
}

}  // namespace
}  // namespace quarn::qrn
