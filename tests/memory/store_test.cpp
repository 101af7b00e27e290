/*
 * Follows a memory store from choosing and validating its root, through deciding which paths
 * belong to it and creating it on disk, to the prompt text that describes it. A store is a root
 * holding a MEMORY.md index and a memory/ topic directory, and initialization insists on that
 * layout. HOME points at a temporary directory wherever ~ is expanded, so results do not depend on
 * the machine. Failure messages are compared by their exact text or prefix, so rewording one means
 * changing the expectation here as well.
 */
#include "memory/internal.h"
#include "memory/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quarn::memory {
namespace {

using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
// result compares directly with 0600 or 0700. stat follows links, so a link would report the mode
// of its target.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(MemoryStoreRoot, Validation) {
  TempDir home;
  ScopedEnv env("HOME", home.str());
  struct Case {
    std::string raw;
    bool allowHome;
    std::string want;
  };
  // An empty want means the root is refused. The length floor lies between /a, refused, and /ab,
  // accepted. A ~ is expanded only with allowHome set and something below home named after it, by
  // slash or backslash; home itself and its parent are refused. The explicit length 8 carries the
  // embedded NUL and the x after it into the string, which a plain literal would cut at 6. The
  // last row composes e plus U+0301 into the single U+00E9.
  const std::vector<Case> cases = {
      {"/", false, ""},
      {"/a", false, ""},
      {"/ab", false, "/ab"},
      {"  /srv/mem/  ", false, "/srv/mem"},
      {"/srv/../srv/./mem", false, "/srv/mem"},
      {"relative/dir", false, ""},
      {std::string("/srv/m\0x", 8), false, ""},
      {"~/mem", false, ""},
      {"~/mem", true, home.str() + "/mem"},
      {"~\\mem", true, home.str() + "/mem"},
      {"~/", true, ""},
      {"~/..", true, ""},
      {"~", true, ""},
      {"/srv/Cafe\xCC\x81", false, "/srv/Caf\xC3\xA9"},  // NFC
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validStoreRoot(c.raw, c.allowHome), c.want) << c.raw << " home=" << c.allowHome;
  }
}

TEST(MemoryStoreResolve, OrderOfSources) {
  TempDir home;
  TempDir work;
  ScopedEnv env("HOME", home.str());
  struct Case {
    StoreInputs inputs;
    bool found;
    std::string root;
  };
  // An explicit root beats the settings root, and both beat the working directory. With
  // RemoteEnabled set, the store lies under projects in RemoteDir, named by the working directory
  // with its slashes turned into dashes: /home/u/proj gives -home-u-proj. If RemoteDir is then
  // empty or relative there is no store at all, although the same working directory would serve
  // with remote off.
  const std::vector<Case> cases = {
      {{.ExplicitRoot = "/srv/explicit", .SettingsRoot = "/srv/settings", .WorkingDir = work.str()}, true,
       "/srv/explicit"},
      // No home expansion for the explicit root: the settings root counts.
      {{.ExplicitRoot = "~/x", .SettingsRoot = "~/settings", .WorkingDir = work.str()}, true, home.str() + "/settings"},
      {{.RemoteEnabled = true, .RemoteDir = "/srv/mem", .WorkingDir = "/home/u/proj"}, true,
       "/srv/mem/projects/-home-u-proj"},
      {{.RemoteEnabled = true, .RemoteDir = "", .WorkingDir = work.str()}, false, ""},
      {{.RemoteEnabled = true, .RemoteDir = "srv/mem", .WorkingDir = work.str()}, false, ""},
      {{.WorkingDir = work.str()}, true, work.str()},
      {{.WorkingDir = work.Join("missing").string()}, false, ""},
      {{.WorkingDir = ""}, false, ""},
  };
  for (const Case& c : cases) {
    const std::optional<Store> store = ResolveStore(c.inputs);
    EXPECT_EQ(store.has_value(), c.found) << c.root;
    if (!store) continue;
    EXPECT_EQ(store->Root, c.root);
    EXPECT_EQ(store->Entrypoint, c.root + "/MEMORY.md");
    EXPECT_EQ(store->TopicDirectory, c.root + "/memory");
  }
}

TEST(MemoryStoreContains, IndexAndTopicDirectoryOnly) {
  const Store store = newStore("/srv/mem");
  struct Case {
    std::string path;
    bool want;
  };
  // Relative paths are taken from the store root. The match goes by whole components after
  // normalising: memory-old merely begins like memory, and memory/../secret comes down to
  // /srv/mem/secret, so both are outside. The root itself is not contained either.
  const std::vector<Case> cases = {
      {"MEMORY.md", true},          {"memory", true},          {"/srv/mem/memory/a/b.md", true},
      {"/srv/mem/memory/", true},   {" /srv/mem/MEMORY.md ", true}, {"/srv/mem/other.md", false},
      {"/srv/mem/memory-old/a.md", false}, {"/srv/mem/memory/../secret", false}, {"", false},
      {"/srv/mem", false},
  };
  for (const Case& c : cases) EXPECT_EQ(store.Contains(c.path), c.want) << c.path;
  EXPECT_EQ(store.ResolvePath("memory/x.md"), "/srv/mem/memory/x.md");
  // A store without a root resolves to nothing; handing back the relative path would let it be
  // read from the process's current directory.
  EXPECT_EQ(Store{}.ResolvePath("memory/x.md"), "");

  TempDir work;
  StoreInputs inputs{.WorkingDir = work.str()};
  EXPECT_TRUE(ContainsPath(work.str() + "/memory/x.md", inputs));
  EXPECT_FALSE(ContainsPath("  ", inputs));
  // With the working directory gone no store resolves, so even a path of the right shape is
  // outside.
  EXPECT_FALSE(ContainsPath(work.str() + "/memory/x.md", StoreInputs{.WorkingDir = work.Join("gone").string()}));
  // Time 0 is the Unix epoch and thus long stale, yet notes.md gets no note because it lies
  // outside the store.
  EXPECT_EQ(FreshnessNote(work.str() + "/notes.md", 0, inputs), "");
  // The day count that follows this text grows with the clock, so the match stops just before it.
  EXPECT_NE(FreshnessNote(work.str() + "/memory/x.md", 0, inputs).find("<system-reminder>This memory is "),
            std::string::npos);
}

TEST(MemoryStoreInitialize, CreatesTheSeedOnce) {
  TempDir dir;
  // An inherited "enforced" would widen the modes checked below to 0660 and 0770.
  ScopedEnv isolation("QUARN_RUNTIME_ISOLATION", std::nullopt);
  const Store store = newStore(dir.Join("a/b").string());
  ASSERT_TRUE(InitializeStore(store).has_value());
  EXPECT_EQ(dir.ReadFile("a/b/MEMORY.md").value_or(""),
            "# MEMORY.md\n\nThis file is the index for long-term memory. Keep entries short and link to detailed "
            "topic files in the `memory/` directory.\n\n## Index\n");
  EXPECT_EQ(modeOf(dir.Join("a/b/MEMORY.md")), 0600u);
  EXPECT_EQ(modeOf(dir.Join("a/b/memory")), 0700u);

  // The index is replaced before the second call, so seeding it again would show as lost text.
  dir.WriteFile("a/b/MEMORY.md", "mine");
  ASSERT_TRUE(InitializeStore(store).has_value());
  EXPECT_EQ(dir.ReadFile("a/b/MEMORY.md").value_or(""), "mine");
  // An index that is a link to a topic file of its own store is accepted.
  const Store linked = newStore(dir.Join("linked").string());
  dir.WriteFile("linked/memory/index.md", "mine");
  // A relative link target is resolved from the directory of the link, so this one leads to
  // linked/memory/index.md.
  std::filesystem::create_symlink("memory/index.md", dir.Join("linked/MEMORY.md"));
  EXPECT_TRUE(InitializeStore(linked).has_value());
  EXPECT_EQ(dir.ReadFile("linked/memory/index.md").value_or(""), "mine");
}

// A repository may ship the store's index or topic directory as a link; one
// that leads out of the store (or nowhere) would carry the memory jobs'
// unasked writes with it, so the store is refused before anything is made.
TEST(MemoryStoreInitialize, LinksOutOfTheStoreAreRefused) {
  struct Case {
    const char* name;
    const char* linkName;  // in the store
    std::string target;    // relative to the temporary directory, or absolute
    bool refused;
  };
  TempDir dir;
  dir.WriteFile("outside/ldir/keep.md", "outside");
  dir.WriteFile("outside/MEMORY.md", "outside index");
  // Leaving the root is not the only ground for refusal: notes lies inside the store and is still
  // no valid target for memory. The index may lead to a file below memory/, but not to that
  // directory itself.
  const std::vector<Case> cases = {
      {"topic directory outside", "memory", dir.Join("outside/ldir").string(), true},
      {"topic directory elsewhere in the root", "memory", "notes", true},
      {"topic directory dangling", "memory", dir.Join("outside/missing").string(), true},
      {"index outside", "MEMORY.md", dir.Join("outside/MEMORY.md").string(), true},
      {"index dangling", "MEMORY.md", dir.Join("outside/none.md").string(), true},
      {"index to the topic directory itself", "MEMORY.md", "memory", true},
      {"index to a topic file", "MEMORY.md", "memory/index.md", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address difference is the row's index and gives each row its own store, so the links of
    // one row cannot affect the next. It works because c is a reference into the vector; with a
    // copy the subtraction would be meaningless.
    const std::string store = std::string("store-") + std::to_string(&c - cases.data());
    dir.MakeDir(store + "/notes");
    // Only the index rows get a real memory directory. In the others the link itself takes that
    // name, and creating it would fail if a directory already stood there.
    if (std::string_view(c.linkName) == "MEMORY.md") dir.WriteFile(store + "/memory/index.md", "topic");
    std::filesystem::create_symlink(c.target, dir.Join(store + "/" + c.linkName));
    auto done = InitializeStore(newStore(dir.Join(store).string()));
    // The check is run by itself after initialization and must reach the same verdict.
    EXPECT_EQ(CheckStoreLinks(newStore(dir.Join(store).string())).has_value(), !c.refused);
    if (!c.refused) {
      EXPECT_TRUE(done.has_value()) << done.error().message();
      continue;
    }
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().message().starts_with("初始化 auto-memory store \"" + dir.Join(store).string() + "\": " +
                                                   c.linkName + " 是指向存储之外的链接"))
        << done.error().message();
  }
  // Nothing was made through the links.
  EXPECT_EQ(dir.ReadFile("outside/ldir/keep.md").value_or(""), "outside");
  EXPECT_EQ(dir.ReadFile("outside/MEMORY.md").value_or(""), "outside index");
  // These are the targets of the dangling links. Creating a directory or file through such a link
  // would have made them appear here.
  EXPECT_FALSE(dir.Exists("outside/missing"));
  EXPECT_FALSE(dir.Exists("outside/none.md"));
  EXPECT_FALSE(dir.Exists("outside/ldir/MEMORY.md"));
}

TEST(MemoryStoreInitialize, Failures) {
  TempDir dir;
  // A directory stands where the index file belongs, so the last row passes the layout checks and
  // fails on the entry itself.
  dir.MakeDir("store/MEMORY.md");
  struct Case {
    Store store;
    std::string want;
  };
  const std::string root = dir.Join("store").string();
  // Each altered store differs from a valid one in a single field, so the message shows which
  // check caught it. The fields can be set apart from Root, which is why initialization compares
  // them with the expected layout.
  Store wrongLayout = newStore(root);
  wrongLayout.TopicDirectory = root + "/topics";
  Store noTopic = newStore(root);
  noTopic.TopicDirectory = " ";
  Store noEntry = newStore(root);
  noEntry.Entrypoint = "";
  const std::vector<Case> cases = {
      {Store{}, "初始化 auto-memory store: workspace 根为空"},
      {noTopic, "初始化 auto-memory store \"" + root + "\": topic 目录为空"},
      {noEntry, "初始化 auto-memory store \"" + root + "\": 入口文件为空"},
      {wrongLayout, "初始化 auto-memory store \"" + root + "\": 布局必须为 MEMORY.md + memory/"},
      {newStore(root), "初始化 auto-memory store: 入口路径 \"" + root + "/MEMORY.md\" 不是普通文件"},
  };
  for (const Case& c : cases) {
    auto done = InitializeStore(c.store);
    ASSERT_FALSE(done.has_value()) << c.want;
    EXPECT_EQ(done.error().message(), c.want);
  }
  // The topic directory made before the failure stays.
  EXPECT_TRUE(dir.Exists("store/memory"));

  dir.WriteFile("blocked", "a file where a directory should be");
  auto blocked = InitializeStore(newStore(dir.Join("blocked").string()));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("创建 auto-memory 目录 " + dir.Join("blocked/memory").string() + ": "))
      << blocked.error().message();
  // A plain file stands where a parent directory is needed, which the system reports as ENOTDIR.
  // The code must stay readable through the error although its message has gained a prefix.
  EXPECT_EQ(platform::ErrnoOf(blocked.error()), ENOTDIR);
}

TEST(MemoryStoreSettings, RootFromSettings) {
  TempDir home;
  TempDir work;
  TempDir config;
  ScopedEnv env("HOME", home.str());
  EXPECT_EQ(RootFromSettings(config.str(), work.str(), R"({"autoMemoryDirectory":"/srv/inline"})"), "/srv/inline");
  // With both keys present memory.directory wins over autoMemoryDirectory, and its ~ is expanded
  // from HOME.
  EXPECT_EQ(RootFromSettings(config.str(), work.str(),
                             R"({"memory":{"directory":"~/first"},"autoMemoryDirectory":"/srv/second"})"),
            home.str() + "/first");
  // A bare word is no file; a name ending in .json is one, read from where we stand.
  work.WriteFile("flags.json", R"({"autoMemoryDirectory":"/srv/from-file"})");
  EXPECT_EQ(RootFromSettings(config.str(), work.str(), "flags"), "");
  {
    std::error_code ec;
    // The current directory belongs to the whole process, so it is saved and put back; otherwise
    // later tests would start inside a temporary directory. The restore passes an error_code and
    // so reports failure without throwing.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    EXPECT_EQ(RootFromSettings(config.str(), work.str(), "flags.json"), "/srv/from-file");
    std::filesystem::current_path(previous, ec);
  }
  EXPECT_EQ(RootFromSettings(config.str(), work.str(), work.Join("flags.json").string()), "/srv/from-file");

  // The shared project settings never count; the local ones and the user's do.
  work.WriteFile(".quarn/settings.json", R"({"autoMemoryDirectory":"/srv/shared"})");
  EXPECT_EQ(RootFromSettings(config.str(), work.str(), ""), "");
  config.WriteFile("settings.json", R"({"autoMemoryDirectory":"/srv/user"})");
  EXPECT_EQ(RootFromSettings(config.str(), work.str(), ""), "/srv/user");
  // The local file moves the store only within the project, where it leads.
  work.WriteFile(".quarn/settings.local.json", R"({"memory":{"directory":"/srv/local"}})");
  // /srv/local lies outside the project, so the local file is passed over and the user's setting
  // answers.
  EXPECT_EQ(RootFromSettings(config.str(), work.str(), ""), "/srv/user");
  // Within the project the same local file beats the user's setting, even though notes/mem has not
  // been created.
  work.WriteFile(".quarn/settings.local.json", R"({"memory":{"directory":")" + work.Join("notes/mem").string() + R"("}})");
  EXPECT_EQ(RootFromSettings(config.str(), work.str(), ""), work.Join("notes/mem").string());
  // By its text out/mem is inside the project, but out links to the home directory, so the place
  // it leads to is not. Comparing path strings alone would accept it; the existing part of the
  // path has to be followed through its links.
  std::filesystem::create_symlink(home.path(), work.Join("out"));
  work.WriteFile(".quarn/settings.local.json", R"({"memory":{"directory":")" + work.Join("out/mem").string() + R"("}})");
  EXPECT_EQ(RootFromSettings(config.str(), work.str(), ""), "/srv/user");
  // An invalid value is passed over for the next source.
  work.WriteFile(".quarn/settings.local.json", R"({"autoMemoryDirectory":"/x"})");
  EXPECT_EQ(RootFromSettings(config.str(), work.str(), ""), "/srv/user");
}

TEST(MemoryPrompt, TopicFileText) {
  const Store store = newStore("/srv/mem");
  // The empty second argument selects the topic-file text, and the third names the directory used
  // in the transcript search command.
  const std::string prompt = BuildAutoPrompt(store, "", "/cfg/projects/-w");
  EXPECT_TRUE(prompt.starts_with("# auto memory\n")) << prompt;
  for (const char* piece : {"`/srv/mem/memory`", "## Types of memory", "## What NOT to save in memory",
                            "## How to save memories", "## When to access memories", "/srv/mem/memory/user_role.md",
                            "/srv/mem/memory/feedback_testing.md", "name: {{memory name}}"}) {
    EXPECT_NE(prompt.find(piece), std::string::npos) << piece;
  }
  // Only the directory placeholder is filled in. {{memory name}} must survive as literal text,
  // since it belongs to the file template shown in the prompt.
  EXPECT_EQ(prompt.find("{{memoryDir}}"), std::string::npos);
  EXPECT_NE(prompt.find("\n\n## Searching past context\n\nWhen looking for past context:\n1. Search topic files in "
                        "your memory directory:\n```\nGrep with pattern=\"<search term>\" path=\"/srv/mem/memory\" "
                        "glob=\"*.md\"\n```\n2. Session transcript logs (last resort \u2014 large files, slow):\n```\n"
                        "Grep with pattern=\"<search term>\" path=\"/cfg/projects/-w\" glob=\"*.jsonl\"\n```\n"),
            std::string::npos)
      << prompt;
  EXPECT_FALSE(prompt.ends_with("\n"));
}

TEST(MemoryPrompt, DailyLogTextAndNoTranscripts) {
  const Store store = newStore("/srv/mem");
  // The mode is trimmed and matched without regard to case, and a transcript directory of blanks
  // counts as none.
  const std::string prompt = BuildAutoPrompt(store, "  Daily_Log ", " ");
  // The date stays a pattern in the prompt; no value from the clock is put in its place.
  EXPECT_NE(prompt.find("/srv/mem/memory/logs/YYYY/MM/YYYY-MM-DD.md"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("## What to log"), std::string::npos);
  // The daily-log instructions replace those for topic files; they are not added to them.
  EXPECT_EQ(prompt.find("## How to save memories"), std::string::npos);
  EXPECT_EQ(prompt.find("Session transcript logs"), std::string::npos);
  // With the transcript step left out, the closing advice follows directly on the first code
  // block.
  EXPECT_NE(prompt.find("glob=\"*.md\"\n```\nUse narrow search terms"), std::string::npos);
  // A store without a root gives no prompt at all, having no directory to name.
  EXPECT_EQ(BuildAutoPrompt(Store{}, "", ""), "");
}

}  // namespace
}  // namespace quarn::memory
