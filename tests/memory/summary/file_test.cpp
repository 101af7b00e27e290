/*
 * Exercises the session summary file on a real temporary directory: where it lives, how it is
 * created and read, and how the prompt that asks for its update is built. Path trims and checks
 * the session id, EnsureFile creates the file from the template and hands back path and content,
 * and Read tells a missing file apart from a failure. Override files under the config directory
 * take the place of the built-in template and prompt. The later tests cover the size arithmetic,
 * where roughTokenCount feeds sizeReminders and BuildUpdatePrompt puts those reminders at the end
 * of the prompt.
 */
#include "memory/summary/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/summary/internal.h"
#include "memory/summary/text.h"
#include "session/paths.h"
#include "support/temp_dir.h"

namespace quarn::summary {
namespace {

using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

// Masking with 07777 drops the file-type bits, so the result compares directly with octal modes
// such as 0600. If stat fails, the failure is recorded and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Members initialise in declaration order, so home must stay first: the other two are built from
// it. config is just a joined path that nothing creates here, while cwd is a real directory.
struct SummaryFiles : ::testing::Test {
  TempDir home{"qrn-summary-"};
  std::string config = home.Join("cfg").string();
  std::string cwd = home.MakeDir("work").string();
};

TEST_F(SummaryFiles, PathUnderTheSessionArtefacts) {
  auto path = Path(config, cwd, " s-1 ");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, session::SessionArtifactsDir(config, cwd, "s-1") + "/session-memory/summary.md");
  // An id that is blank after trimming is not refused; it maps to the directory of "default".
  auto blank = Path(config, cwd, "  ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(*blank, session::SessionArtifactsDir(config, cwd, "default") + "/session-memory/summary.md");
  EXPECT_TRUE(Path(config, cwd, "0b8e1f56-2f7c-4d3e-9a51-7c1d2e3f4a5b").has_value());
}

TEST_F(SummaryFiles, IdsThatCouldLeaveTheDirectoryAreRefused) {
  for (std::string id : std::vector<std::string>{"../escape", "..", ".hidden", "a/b", "a\\b", "x y", std::string(129, 'a')}) {
    auto path = Path(config, cwd, id);
    ASSERT_FALSE(path.has_value()) << id;
    EXPECT_TRUE(path.error().message().starts_with("summary: ")) << path.error().message();
    EXPECT_FALSE(EnsureFile(config, cwd, id).has_value()) << id;
    EXPECT_FALSE(Read(config, cwd, id).has_value()) << id;
  }
  // The fixture leaves cfg uncreated, so finding it here would mean EnsureFile made directories
  // before it checked the id.
  EXPECT_FALSE(home.Exists("cfg")) << "nothing is created for a refused id";
}

TEST_F(SummaryFiles, EnsureFileCreatesFromTheTemplateOnce) {
  // Two layers answer two questions: the outer result says whether reading went wrong, the
  // optional inside says whether there is a file. A missing file is therefore a success that holds
  // nothing.
  auto missing = Read(config, cwd, "s1");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto made = EnsureFile(config, cwd, "s1");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->first, *Path(config, cwd, "s1"));
  EXPECT_EQ(made->second, BuiltinTemplate());
  EXPECT_EQ(modeOf(made->first), 0600u);
  EXPECT_EQ(modeOf(made->first.substr(0, made->first.rfind('/'))), 0700u);

  // An existing file stands as it is, even an empty one.
  for (std::string content : std::vector<std::string>{"# Session Title\n_t_\nmy notes\n", ""}) {
    // WriteFile is given a path relative to home, so the home prefix and its slash are cut off:
    // with a home of 10 characters, substr starts at 11.
    home.WriteFile(made->first.substr(home.str().size() + 1), content);
    auto again = EnsureFile(config, cwd, "s1");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->second, content);
    auto read = Read(config, cwd, "s1");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, std::optional<std::string>(content));
  }
}

TEST_F(SummaryFiles, AManagedRuntimeSharesWithTheGroup) {
  ScopedEnv managed("QUARN_RUNTIME_ISOLATION", "enforced");
  auto made = EnsureFile(config, cwd, "s1");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // Compared with the default 0600 and 0700, the group gains the same rights as the owner, and
  // others still get none.
  EXPECT_EQ(modeOf(made->first), 0660u);
  EXPECT_EQ(modeOf(made->first.substr(0, made->first.rfind('/'))), 0770u);
}

TEST_F(SummaryFiles, FailuresToReadOrCreateAreErrors) {
  const std::string path = *Path(config, cwd, "s1");
  const std::string dir = path.substr(0, path.rfind('/'));
  // A directory where the file should be cannot be read.
  std::filesystem::create_directories(path);
  EXPECT_FALSE(Read(config, cwd, "s1").has_value());
  EXPECT_FALSE(EnsureFile(config, cwd, "s1").has_value());
  std::filesystem::remove_all(dir);
  // A file where the directory should be: it cannot be created.
  std::filesystem::create_directories(dir.substr(0, dir.rfind('/')));
  home.WriteFile(dir.substr(home.str().size() + 1), "not a directory");
  auto blocked = EnsureFile(config, cwd, "s1");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("summary: ")) << blocked.error().message();
  // Root bypasses permission bits, so mode 0 would not keep it from reading and the expectations
  // below would not hold.
  if (::geteuid() != 0) {
    // The plain file planted above still occupies the directory's name and must go before
    // EnsureFile can succeed.
    std::filesystem::remove(dir);
    auto made = EnsureFile(config, cwd, "s1");
    ASSERT_TRUE(made.has_value());
    ::chmod(path.c_str(), 0);
    auto unreadable = Read(config, cwd, "s1");
    ASSERT_TRUE(unreadable.has_value());
    // Unlike the directory case above, a file without read permission comes back as absent and not
    // as an error.
    EXPECT_FALSE(unreadable->has_value());
  }
}

TEST_F(SummaryFiles, OverridesReplaceTheTemplateAndThePrompt) {
  EXPECT_EQ(LoadTemplate(config), BuiltinTemplate());
  EXPECT_EQ(loadPrompt(config), BuiltinUpdatePrompt());
  home.WriteFile("cfg/session-memory/config/template.md", "# Mine\n_own_\n");
  // The presence of the override decides, not its content: an empty prompt file still replaces the
  // built-in prompt.
  home.WriteFile("cfg/session-memory/config/prompt.md", "");
  EXPECT_EQ(LoadTemplate(config), "# Mine\n_own_\n");
  EXPECT_EQ(loadPrompt(config), "");
  auto made = EnsureFile(config, cwd, "s2");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->second, "# Mine\n_own_\n");
  // An override that is no file is ignored.
  home.MakeDir("other/session-memory/config/template.md");
  EXPECT_EQ(LoadTemplate(home.Join("other").string()), BuiltinTemplate());
}

TEST_F(SummaryFiles, TheBuiltInPromptAndItsPlaceholders) {
  const std::string_view builtin = BuiltinUpdatePrompt();
  EXPECT_NE(builtin.find("<current_notes_content>\n{{currentNotes}}\n</current_notes_content>"), std::string::npos);
  EXPECT_NE(builtin.find("Use the Edit tool with file_path: {{notesPath}}"), std::string::npos);
  EXPECT_NE(builtin.find("Key results"), std::string::npos);
  EXPECT_NE(builtin.find("Current State"), std::string::npos);

  const std::string built = BuildUpdatePrompt(config, "notes", "/p/summary.md");
  EXPECT_EQ(built.find("{{"), std::string::npos);
  EXPECT_NE(built.find("<current_notes_content>\nnotes\n</current_notes_content>"), std::string::npos);
  EXPECT_NE(built.find("Use the Edit tool with file_path: /p/summary.md"), std::string::npos);

  // Just the two exact spellings are replaced. An unknown name, inner spaces, empty braces and an
  // unclosed placeholder all pass through unchanged.
  home.WriteFile("cfg/session-memory/config/prompt.md",
                 "{{notesPath}}|{{currentNotes}}|{{other}}|{{ notesPath }}|{{}}|{{notesPath");
  // Substituted values are not scanned again.
  EXPECT_EQ(BuildUpdatePrompt(config, "{{notesPath}}", "/p"), "/p|{{notesPath}}|{{other}}|{{ notesPath }}|{{}}|{{notesPath");
}

// The count is UTF-16 units divided by 4, rounded to nearest: five letters give 1.25 and so 1, six
// give 1.5 and so 2. The emoji row shows that bytes are not what counts, since its eight bytes
// would give 2.
TEST(SummaryPrompt, RoughTokenCount) {
  struct Case {
    std::string text;
    int64_t tokens;
  };
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"a", 0},
                                         {"ab", 1},  // 0.5 rounds away from zero
                                         {"abcde", 1},
                                         {"abcdef", 2},
                                         {"\xC3\xA9\xC3\xA9", 1},                  // two units in four bytes
                                         {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1},  // two surrogate pairs: four units
                                         {std::string(8000, 'x'), 2000}}) {
    EXPECT_EQ(roughTokenCount(c.text), c.tokens) << c.text.size();
  }
}

// A section of |tokens| rough tokens.
std::string section(const std::string& header, int64_t tokens) { return header + "\n" + std::string(tokens * 4, 'w') + "\n"; }

TEST(SummaryPrompt, SizeReminders) {
  // Section B sits exactly at the limit of 2000 tokens, which does not yet count as over.
  std::string small = section("# A", 100) + section("# B", 2000);
  EXPECT_EQ(sizeReminders(small), "");

  // Over the total, no section over its limit: only the critical paragraph.
  std::string big;
  // Each section is 7606 bytes, so seven make 53242, and a quarter of that rounds to 13311 tokens.
  // That passes the 12000 total while 1900 per section stays under 2000.
  for (int i = 0; i < 7; ++i) big += section("# S" + std::to_string(i), 1900);
  const int64_t bigTotal = roughTokenCount(big);
  ASSERT_GT(bigTotal, 12000);
  const std::string critical = sizeReminders(big);
  EXPECT_TRUE(critical.starts_with("\n\nCRITICAL: The session summary file is currently ~" + std::to_string(bigTotal) +
                                   " tokens, which exceeds the maximum of 12000 tokens."))
      << critical;
  EXPECT_NE(critical.find("\"Current State\""), std::string::npos);
  EXPECT_NE(critical.find("\"Errors & Corrections\""), std::string::npos);
  EXPECT_EQ(critical.find("\n- "), std::string::npos);

  // Within the total with oversized sections: only the list, largest first;
  // a header seen twice counts with its later body; text before the first
  // header and empty sections count for no section.
  const std::string within = std::string(9000, 'p') + "\n" + section("# Big", 2100) + "# Empty\n" +
                             section("# Bigger", 2500) + section("# Big", 2200) + section("# Fine", 10);
  // The text is 36281 bytes, about 9070 tokens. Its 9000-byte opening would be 2250 tokens and
  // thus oversized if it were counted as a section.
  ASSERT_LE(roughTokenCount(within), 12000);
  EXPECT_EQ(sizeReminders(within),
            "\n\nIMPORTANT: The following sections exceed the per-section limit and MUST be condensed:\n"
            "- \"# Bigger\" is ~2500 tokens (limit: 2000)\n"
            "- \"# Big\" is ~2200 tokens (limit: 2000)");

  // Both: the critical paragraph, then the list under its other heading.
  const std::string both = big + section("# Huge", 3000);
  const std::string reminder = sizeReminders(both);
  EXPECT_TRUE(reminder.starts_with("\n\nCRITICAL: "));
  EXPECT_TRUE(reminder.ends_with("\n\nOversized sections to condense:\n- \"# Huge\" is ~3000 tokens (limit: 2000)"))
      << reminder;

  // The reminders follow the prompt directly.
  TempDir home;
  // The fresh directory holds no override, so this goes through the built-in prompt.
  const std::string prompt = BuildUpdatePrompt(home.str(), within, "/p");
  EXPECT_TRUE(prompt.ends_with(sizeReminders(within)));
}

}  // namespace
}  // namespace quarn::summary
