/*
 * Checks the decisions a Runtime takes on its own for file, Config, WebFetch, ViewImage, Agent and
 * Skill calls, before a person or host is asked. A test builds a Runtime, usually over temporary
 * directories, installs rules with SetPermissionRules, and compares the message or behavior of the
 * LocalDecision that comes back. The four rule lists are allow, deny, ask and additional
 * directories, in that order. A new call replaces the lists set before, so the statements of a
 * test depend on their order. Fakes are shared with the runtime through shared_ptr, so a test can
 * change their answers or read what they were given after the runtime is built.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text/text.h"
#include "support/executor_fakes.h"
#include "support/temp_dir.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {
namespace {

using testing::TempDir;

// Sets the name and input and leaves the other fields at their defaults; the fork check further
// down adds a parent prompt to the result itself.
tool::Request req(std::string name, jsonvalue::Object input) {
  tool::Request r;
  r.Name = std::move(name);
  r.Input = std::move(input);
  return r;
}

// Sets the pairs one after another on a fresh object. An empty list gives an empty object, which
// is how a call without arguments is written below.
jsonvalue::Object obj(std::initializer_list<std::pair<std::string_view, jsonvalue::Value>> kv) {
  auto o = jsonvalue::Object::New();
  for (const auto& [k, v] : kv) o.Set(k, v);
  return o;
}

// Leaves the context's own tool lists empty, so that the session's rules and the mode are what
// decides.
PermissionContext mode(std::string m) {
  PermissionContext c;
  c.Mode = std::move(m);
  return c;
}

// The marker text lets one string comparison check both that a decision was made and which one it
// was. Message is read only when Handled is set.
std::string message(const LocalDecision& d) { return d.Handled ? d.Decision.Message : "<undecided>"; }
// False for a denial and also for no decision; use message() where a test must tell the two apart.
bool allowed(const LocalDecision& d) { return d.Handled && d.Decision.Behavior == "allow"; }

// A workspace with a file, a directory, a link out of it and a link into a
// directory outside it.
struct Workspace {
  // Members are destroyed in reverse order, so this struct's hold on the runtime is released
  // before the fake and the two directories.
  TempDir outside{"qrn-outside-"};
  TempDir ws{"qrn-ws-"};
  // Kept here as well as in the runtime, so that a test can script it after construction, as the
  // Write checks do with Writable.
  std::shared_ptr<testing::ScriptedShellSafety> shell = std::make_shared<testing::ScriptedShellSafety>();
  std::shared_ptr<Runtime> r;

  // Both links are made with the create_symlink overload that throws, so a failed link ends the
  // test instead of leaving it to pass on a missing path. "link" leads to a directory and "key"
  // straight to a file, because a resolver could handle one and miss the other.
  explicit Workspace(Services s = {}) {
    ws.WriteFile("a.txt", "a");
    ws.WriteFile("src/b.txt", "b");
    outside.WriteFile("secret/key", "k");
    std::filesystem::create_symlink(outside.Join("secret"), ws.Join("link"));
    std::filesystem::create_symlink(outside.Join("secret/key"), ws.Join("key"));
    Config c;
    c.Workspace.WorkingDirectory = ws.str();
    // A caller that brings its own service keeps it, and then the member above is not connected to
    // the runtime.
    if (!s.ShellSafety) s.ShellSafety = shell;
    r = NewRuntime(c, std::move(s));
  }
  // Judges a call that carries a single path argument, without running it. The key depends on the
  // tool: "file_path" for Read, Edit and Write, "path" for Glob and Grep.
  LocalDecision file(std::string tool, std::string key, std::string path, std::string m = "default") {
    return r->permissions().localFilePermissionDecision(tool, req(tool, obj({{key, path}})), mode(m));
  }
};

TEST(FilePermissionTest, DenyRules) {
  Workspace w;
  std::string secret = w.outside.Join("secret").string();
  // An absolute directory covers what is below it, so src/b.txt is denied. "*.log" has no slash
  // and is held against the base name, so x/y.log matches at its depth, and it need not exist. The
  // checks also show that Grep falls under a Read rule and Edit under a Write rule.
  w.r->permissions().SetPermissionRules({}, {"Read(" + w.ws.Join("src").string() + ")", "Write(*.log)"}, {}, {});
  EXPECT_EQ(message(w.file("Read", "file_path", "src/b.txt")), kFilePatternDenied);
  EXPECT_EQ(message(w.file("Grep", "path", "src")), kFilePatternDenied);
  EXPECT_EQ(message(w.file("Edit", "file_path", "x/y.log")), kFilePatternDenied);
  EXPECT_TRUE(allowed(w.file("Read", "file_path", "a.txt")));

  // A link inside the workspace does not carry a read past a rule on its target.
  for (std::string rule : {"Read(" + secret + ")", "Read(" + secret + "/**)", "Read(/" + secret + "/key)"}) {
    // Three ways to name the same target: the directory, a glob below it, and the file with a
    // leading "//". Both links resolve to outside/secret/key, so the path must be resolved before
    // it is matched.
    w.r->permissions().SetPermissionRules({}, {rule}, {}, {});
    EXPECT_EQ(message(w.file("Read", "file_path", "link/key")), kFilePatternDenied) << rule;
    EXPECT_EQ(message(w.file("Read", "file_path", "key")), kFilePatternDenied) << rule;
  }

  // A rule without content denies the tool as a whole, and the message then names the rule instead
  // of using the pattern text.
  w.r->permissions().SetPermissionRules({}, {"Read"}, {}, {});
  EXPECT_EQ(message(w.file("Read", "file_path", "a.txt")), "Permission denied by Read rule: Read");
  // The bare rule speaks for the tool Read and does not reach Glob. The acceptEdits mode is used
  // because the workspace allowance of the default mode could otherwise answer.
  EXPECT_EQ(message(w.file("Glob", "path", "", "acceptEdits")), "<undecided>");
}

TEST(FilePermissionTest, AllowRulesAndWorkspaceLocal) {
  Workspace w;
  w.r->permissions().SetPermissionRules({"Edit(src/**)"}, {}, {}, {});
  EXPECT_TRUE(allowed(w.file("Edit", "file_path", "src/b.txt", "acceptEdits")));
  for (std::string m : {"default", "acceptEdits", "plan"}) {
    EXPECT_EQ(message(w.file("Edit", "file_path", "a.txt", m)), "Permission denied by Edit allow rules");
  }
  // Empties the lists so that mode and location alone decide what follows.
  w.r->permissions().SetPermissionRules({}, {}, {}, {});
  // "default": a regular file in the working directory is local; a link out
  // of it, a directory, and a Glob with ".." are not.
  EXPECT_TRUE(allowed(w.file("Read", "file_path", "a.txt")));
  // The allowance for local files holds in "default" and "auto"; acceptEdits leaves the same read
  // undecided.
  EXPECT_TRUE(allowed(w.file("Read", "file_path", "a.txt", "auto")));
  EXPECT_EQ(message(w.file("Read", "file_path", "a.txt", "acceptEdits")), "<undecided>");
  EXPECT_EQ(message(w.file("Read", "file_path", "key")), "<undecided>");
  EXPECT_EQ(message(w.file("Read", "file_path", "link/key")), "<undecided>");
  EXPECT_EQ(message(w.file("Read", "file_path", "src")), "<undecided>");
  // A directory is a proper target for Glob, although reading the same directory was left
  // undecided just above.
  EXPECT_TRUE(allowed(w.file("Glob", "path", "src")));
  auto glob = [&](std::string pattern) {
    return w.r->permissions().localFilePermissionDecision("Glob", req("Glob", obj({{"pattern", pattern}})),
                                                          mode("default"));
  };
  EXPECT_TRUE(allowed(glob("*.txt")));
  EXPECT_EQ(message(glob("../*.txt")), "<undecided>");
  EXPECT_EQ(message(glob("/etc/*")), "<undecided>");
  // An ask rule for Read takes the allowance away from Glob even though its content, x, has
  // nothing to do with "*.txt".
  w.r->permissions().SetPermissionRules({}, {}, {"Read(x)"}, {});
  EXPECT_EQ(message(glob("*.txt")), "<undecided>");
  w.r->permissions().SetPermissionRules({}, {}, {}, {});
  // Writes are local only where the sandbox write test admits them.
  EXPECT_EQ(message(w.file("Write", "file_path", "new.txt")), "<undecided>");
  // Works after the runtime was built because the fake is shared. The entry is the absolute path
  // while the call says "new.txt", so the name is joined to the working directory before the test
  // is made.
  w.shell->Writable.insert(w.ws.Join("new.txt").string());
  EXPECT_TRUE(allowed(w.file("Write", "file_path", "new.txt")));
  EXPECT_EQ(message(w.file("Write", "file_path", "new.txt", "acceptEdits")), "<undecided>");
}

// A write into the memory store is allowed in acceptEdits, where an ordinary Write was left
// undecided above. What counts is where the path really leads, not how it is spelled:
// memory/out/.bashrc looks as if it were in the store but ends up in another directory.
TEST(FilePermissionTest, MemoryExemptionFollowsLinks) {
  TempDir store{"qrn-store-"};
  TempDir home{"qrn-home-"};
  store.WriteFile("memory/notes.md", "n");
  std::filesystem::create_symlink(home.path(), store.Join("memory/out"));
  Services s;
  s.Memory = std::make_shared<testing::RootMemoryStore>();
  Config c;
  c.Workspace.WorkingDirectory = store.str();
  // The store is also the working directory, which is why the relative "memory/..." names below
  // reach it.
  c.Workspace.MemoryRoot = store.str();
  auto r = NewRuntime(c, s);
  auto write = [&](std::string path) {
    return r->permissions().localFilePermissionDecision("Write", req("Write", obj({{"file_path", path}})),
                                                        mode("acceptEdits"));
  };
  EXPECT_TRUE(allowed(write("memory/notes.md")));
  // MEMORY.md and memory/new.md do not exist yet; membership is a matter of location, so a first
  // write is covered too.
  EXPECT_TRUE(allowed(write(store.Join("MEMORY.md").string())));
  EXPECT_TRUE(r->permissions().isAutoMemoryPath("memory/new.md"));
  EXPECT_EQ(message(write("memory/out/.bashrc")), "<undecided>");
  EXPECT_FALSE(r->permissions().isAutoMemoryPath("memory/out/.bashrc"));
  EXPECT_EQ(r->permissions().memoryFreshnessNote("memory/notes.md", 1), "stale");

  // A store reached through a link still holds its own files.
  TempDir links{"qrn-links-"};
  std::filesystem::create_symlink(store.path(), links.Join("store"));
  // Only the spelling of the root changes. If the path were resolved and the root were not,
  // links/store/memory/notes.md would become a path under the store's real directory, which does
  // not begin with links/store, and the store would disown its own files.
  Config viaLink = c;
  viaLink.Workspace.MemoryRoot = links.Join("store").string();
  auto r2 = NewRuntime(viaLink, s);
  EXPECT_TRUE(r2->permissions().isAutoMemoryPath(links.Join("store/memory/notes.md").string()));
  EXPECT_FALSE(r2->permissions().isAutoMemoryPath(links.Join("store/memory/out/x").string()));

  // Deny rules come first.
  r->permissions().SetPermissionRules({}, {"Write(memory/**)"}, {}, {});
  EXPECT_EQ(message(write("memory/notes.md")), kFilePatternDenied);
}

// Calls the matcher directly with the content of a rule, without the tool name and parentheses
// around it.
TEST(FilePermissionTest, PatternForms) {
  Workspace w;
  struct Case {
    std::string pattern, path;
    bool want;
  } cases[] = {
      {"*.txt", "src/b.txt", true},         // base name of a pattern without "/"
      {"src/*.txt", "src/b.txt", true},     // the display form
      {"src/", "src/b.txt", true},          // a trailing slash covers what is below
      {"#src", "src/b.txt", false},         // a comment
      {"!src/b.txt", "src/b.txt", false},   // a negation alone never matches
      {"~/nothing-here", "a.txt", false},
      {"", "a.txt", false},
      {"/" + w.ws.str() + "/a.txt", "a.txt", true},  // "//" names an absolute path
      {w.ws.str(), "src/b.txt", true},             // an absolute directory covers below it
      {w.ws.str() + "/s", "src/b.txt", false},
  };
  // The last row guards the boundary between path components: the pattern ending in "/s" is a
  // prefix of the text ".../src/b.txt" but names no parent of it.
  for (const auto& c : cases) {
    EXPECT_EQ(w.r->permissions().filePermissionRuleMatches(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
  }
  // Collects the contents of the Read rules. The bare "Read" has no pattern to give, "Edit(c)" is
  // another family's, and the second "Read(a)" adds nothing.
  w.r->permissions().SetPermissionRules({}, {"Read(a)", "Read( b )", "Read", "Edit(c)", "Read(a)"}, {}, {});
  PermissionContext ctx;
  // "Read(b)" repeats a pattern the executor already has once its spaces are trimmed, so the
  // context adds just "d".
  ctx.DisallowedTools = {"Read(d)", "Read(b)"};
  // The executor's rules come in set order ("Read( b )" sorts first), then the context's.
  EXPECT_EQ(w.r->permissions().readDenyPatterns(ctx), (std::vector<std::string>{"b", "a", "d"}));
}

// A deny rule names one path whatever the spelling of the rule or of the
// call's path; a directory rule covers the directory itself and what is
// below it; an allow rule never lets through a path a deny rule covers.
TEST(FilePermissionTest, DenyRulesMatchEverySpellingOfTheirPath) {
  Workspace w;
  // A directory named secret inside the workspace, not to be confused with the one under
  // `outside`.
  w.ws.WriteFile("secret/k", "k");
  const std::string ws = w.ws.str();
  const std::string outsideKey = w.outside.Join("secret/key").string();
  // Relies on the two temporary directories being siblings, so that one ".." from the workspace
  // reaches the other.
  const std::string outsideRel = "../" + w.outside.path().filename().string() + "/secret/key";
  struct Case {
    // Paths in `others` must not meet the pattern denial; they may still end up allowed or
    // undecided.
    std::string tool, rule;
    std::vector<std::string> denied, others;
  };
  // No x directory is created, so "x/../a.txt" has to be reduced by its text and not by walking
  // the disk.
  const std::vector<std::string> aTxt = {"a.txt", "./a.txt", "x/../a.txt", ".//a.txt", ws + "/a.txt",
                                         ws + "//./a.txt"};
  const std::vector<std::string> bTxt = {"src/b.txt", "./src/b.txt", "src//b.txt", "src/./b.txt",
                                         "x/../src/b.txt", ws + "/src/b.txt"};
  const std::vector<std::string> secret = {"secret", "secret/", "./secret", "./secret/", "./secret/k",
                                           "secret//k", "x/../secret/k", ws + "/secret", ws + "/secret/k"};
  // "./a.txt" is tied to the working directory, so src/a.txt is among its others. The bare "a.txt"
  // goes by base name and would cover that file, so the next row leaves it out. "secretive" checks
  // that a directory rule ends at a component boundary.
  const Case cases[] = {
      {"Read", "Read(./a.txt)", aTxt, {"src/b.txt", "src/a.txt"}},
      {"Read", "Read(a.txt)", aTxt, {"src/b.txt"}},
      {"Read", "Read(src/b.txt)", bTxt, {"a.txt", "b.txt"}},
      {"Read", "Read(src//b.txt)", bTxt, {"a.txt"}},
      {"Read", "Read(./src/./b.txt)", bTxt, {"a.txt"}},
      {"Read", "Read(x/../src/b.txt)", bTxt, {"a.txt"}},
      {"Read", "Read(secret/)", secret, {"a.txt", "secretive", "src/b.txt"}},
      {"Read", "Read(secret/**)", secret, {"a.txt", "secretive"}},
      {"Read", "Read(./secret//)", secret, {"a.txt"}},
      {"Edit", "Edit(" + ws + "/a.txt)", aTxt, {"src/b.txt"}},
      {"Edit", "Edit(" + ws + "/./a.txt)", aTxt, {"src/b.txt"}},
      {"Read", "Read(" + outsideRel + ")", {outsideKey, outsideRel, "key", "link/key"}, {"a.txt"}},
  };
  const std::string key = "file_path";
  for (const Case& c : cases) {
    // Repeats the row with no allow rule, one that covers every path, and one for the whole tool,
    // to show that none of them weakens the denial.
    for (const std::string& allow : {std::string(), c.tool + "(**)", c.tool}) {
      w.r->permissions().SetPermissionRules(
          allow.empty() ? std::vector<std::string>{} : std::vector<std::string>{allow}, {c.rule}, {}, {});
      for (const std::string& path : c.denied) {
        EXPECT_EQ(message(w.file(c.tool, key, path)), kFilePatternDenied) << c.rule << " " << path << " " << allow;
      }
      for (const std::string& path : c.others) {
        // Several of these paths do not exist and may be left undecided, so the check asks only
        // that the pattern did not deny them.
        EXPECT_NE(message(w.file(c.tool, key, path)), kFilePatternDenied) << c.rule << " " << path;
      }
    }
    // Glob and Grep fall under Read rules and name directories.
    if (c.tool == "Read" && c.rule.starts_with("Read(secret")) {
      for (std::string tool : {"Glob", "Grep"}) {
        EXPECT_EQ(message(w.file(tool, "path", "./secret/")), kFilePatternDenied) << tool;
      }
    }
  }

  // Ask rules are matched the same way.
  w.r->permissions().SetPermissionRules({}, {}, {"Read(./secret/)"}, {});
  for (const std::string& path : secret) {
    EXPECT_TRUE(w.r->permissions().familyAskRuleMatches("Read", req("Read", obj({{key, path}})), mode("default")))
        << path;
  }
  // The search tools hide the canonical spelling too.
  w.r->permissions().SetPermissionRules({}, {"Read(./secret//)", "Read(src//b.txt)", "Read(a.txt)"}, {}, {});
  // A rule gives its own spelling first, then the canonical one if that differs: "./secret//" adds
  // "secret/", whereas "a.txt" is canonical already and appears once.
  EXPECT_EQ(w.r->permissions().readDenyPatterns({}),
            (std::vector<std::string>{"./secret//", "secret/", "a.txt", "src//b.txt", "src/b.txt"}));
}

TEST(FamilyPermissionTest, ConfigWebFetchViewImageAgent) {
  Workspace w;
  // Sends a call to the decision method of its family; a name not listed here is treated as Agent.
  auto call = [&](std::string tool, jsonvalue::Object input) {
    auto r = req(tool, std::move(input));
    PermissionContext c = mode("default");
    if (tool == "Config") return w.r->permissions().localConfigPermissionDecision(r, c);
    if (tool == "WebFetch") return w.r->permissions().localWebFetchPermissionDecision(r, c);
    if (tool == "ViewImage") return w.r->permissions().localViewImagePermissionDecision(r, c);
    return w.r->permissions().localAgentPermissionDecision(r, c);
  };
  w.r->permissions().SetPermissionRules(
      {}, {"Config(theme)", "WebFetch(domain:*.evil.com)", "ViewImage(x)", "Agent(x)"}, {}, {});
  // Without a "value" the call reads the setting, and the read is allowed even though a deny rule
  // names theme. Adding a value turns it into a change, which the rule refuses.
  EXPECT_TRUE(allowed(call("Config", obj({{"setting", "theme"}}))));
  EXPECT_EQ(message(call("Config", obj({{"setting", " theme "}, {"value", "dark"}}))),
            "Permission denied by Config rule: Config(theme)");
  EXPECT_EQ(message(call("Config", obj({{"value", "dark"}}))), "<undecided>");
  EXPECT_EQ(message(call("Config", obj({{"setting", "model"}, {"value", "m"}}))), "<undecided>");
  // The host is lowered before matching, and the message shows that form. "*.evil.com" needs a
  // label in front, so evil.com itself does not match in the next check.
  EXPECT_EQ(message(call("WebFetch", obj({{"url", "https://A.Evil.com/x"}}))),
            "WebFetch denied access to domain:a.evil.com.");
  EXPECT_EQ(message(call("WebFetch", obj({{"url", "https://evil.com/"}}))), "<undecided>");
  // Domain rules do not judge a URL that carries user information, nor the ftp one after it; both
  // are left undecided.
  EXPECT_EQ(message(call("WebFetch", obj({{"url", "https://u:p@a.evil.com/"}}))), "<undecided>");
  EXPECT_EQ(message(call("WebFetch", obj({{"url", "ftp://a.evil.com/"}}))), "<undecided>");
  EXPECT_EQ(message(call("ViewImage", obj({{"source", "/tmp/a.png"}}))), "Permission denied by ViewImage rule");
  // The type is trimmed before it is matched, and the message quotes the trimmed name.
  EXPECT_EQ(message(call("Agent", obj({{"subagent_type", " x "}}))),
            "Agent type 'x' has been denied by permission rule 'Agent(x)' from settings.");
  EXPECT_TRUE(allowed(call("Agent", obj({{"subagent_type", "y"}}))));

  // One Config rule may list several settings separated by commas; editor.tabs matches the first
  // entry. For Config, WebFetch and Agent the allow rules are exhaustive, so a call they do not
  // match is denied, while ViewImage has no rule here and stays undecided.
  w.r->permissions().SetPermissionRules({"Config(editor.*, model)", "WebFetch(domain:ok.org)", "Agent(explore)"}, {},
                                        {}, {});
  EXPECT_TRUE(allowed(call("Config", obj({{"setting", "editor.tabs"}, {"value", 2}}))));
  EXPECT_EQ(message(call("Config", obj({{"setting", "theme"}, {"value", "d"}}))),
            "Permission denied by Config allow rules");
  EXPECT_TRUE(allowed(call("WebFetch", obj({{"url", "http://OK.org/a"}}))));
  EXPECT_EQ(message(call("WebFetch", obj({{"url", "http://other.org/"}}))),
            "Permission denied by WebFetch allow rules");
  EXPECT_EQ(message(call("ViewImage", obj({{"source", "/tmp/a.png"}}))), "<undecided>");
  // A call without a type does not match Agent(explore), so the allow rules refuse it.
  EXPECT_EQ(message(call("Agent", obj({}))), "Permission denied by Agent allow rules");
  EXPECT_TRUE(allowed(call("Agent", obj({{"subagent_type", "explore"}}))));
  tool::Request fork = req("Agent", obj({}));
  fork.ForkParentSystemPrompt = "p";
  // With no type in the input, a non-empty parent prompt is enough to make the type "fork". The
  // next check gets the same from the input's own flag, given as text in capitals.
  EXPECT_EQ(agentTypeForPermission(fork.Input, false, fork.ForkParentSystemPrompt), "fork");
  EXPECT_EQ(agentTypeForPermission(obj({{"_is_fork", "TRUE"}}), false, ""), "fork");
}

// Stands in for skill lookup with a few fixed answers, and keeps the configuration of the latest
// lookup so that a test can inspect it.
class FixedSkills final : public SkillDiscovery {
 public:
  skill::DiscoverConfig last;
  std::optional<ResolvedSkill> ResolveInvocation(std::string_view name, const skill::DiscoverConfig& config) override {
    // Recorded before the name is looked at, so a lookup that finds nothing leaves its
    // configuration here too.
    last = config;
    ResolvedSkill r;
    // Name and Invocation keep the caller's spelling, while Skill.Name may be replaced below. The
    // difference lets the tests see that rules go by the skill that was found.
    r.Name = r.Invocation = std::string(name);
    r.Skill.Name = std::string(name);
    if (name == "guarded") {
      r.Skill.AllowedTools = {"Read"};
      return r;
    }
    if (name == "plain") return r;
    // Lookup folds case: any spelling of "deploy" is the skill "deploy".
    if (platform::EqualFold(name, "deploy")) {
      r.Skill.Name = "deploy";
      return r;
    }
    return std::nullopt;
  }
};

TEST(FamilyPermissionTest, Skill) {
  Services s;
  s.Skills = std::make_shared<FixedSkills>();
  Workspace w(s);
  auto skill = [&](std::string name) {
    return w.r->permissions().localSkillPermissionDecision(req("Skill", obj({{"skill", name}})), mode("default"));
  };
  EXPECT_TRUE(allowed(skill("/plain")));
  EXPECT_TRUE(allowed(skill("unknown")));
  // This skill brings its own AllowedTools, so it is not allowed without a rule, unlike plain and
  // even an unknown name.
  EXPECT_EQ(message(skill("guarded")), "<undecided>");
  EXPECT_EQ(message(skill(" ")), "<undecided>");
  // "deploy:*" covers deploy:prod. The fake resolves no skill of that name, so the rule is matched
  // on the name as the call gives it.
  w.r->permissions().SetPermissionRules({"Skill(guarded)"}, {"Skill(deploy:*)"}, {}, {});
  EXPECT_TRUE(allowed(skill("guarded")));
  EXPECT_EQ(message(skill("deploy:prod")), kSkillDenied);
  EXPECT_EQ(message(skill("plain")), "Permission denied by Skill allow rules");

  // Rules cover the skill a call resolves to, whatever the call's spelling.
  w.r->permissions().SetPermissionRules({}, {"Skill(deploy)"}, {}, {});
  for (std::string spelling : {"deploy", "Deploy", "/DEPLOY"}) {
    EXPECT_EQ(message(skill(spelling)), kSkillDenied) << spelling;
  }
  EXPECT_TRUE(allowed(skill("plain")));
  // The allow side follows the resolved name as well: DePloy is found as "deploy" and matches.
  w.r->permissions().SetPermissionRules({"Skill(deploy)"}, {}, {}, {});
  EXPECT_TRUE(allowed(skill("DePloy")));
}

TEST(FamilyPermissionTest, SkillsAreResolvedUnderTheSessionState) {
  auto skills = std::make_shared<FixedSkills>();
  Services s;
  s.Skills = skills;
  Config c;
  c.Workspace.WorkingDirectory = "/start";
  c.Workspace.ConfigDir = "/cfg";
  c.Workspace.Settings = "settings.json";
  c.Workspace.SettingSources = {"project"};
  c.Workspace.Env = env::Map{{"QUARN_SIMPLE", "0"}};
  // Changes directories, context window, MCP commands and current directory after the runtime is
  // built, then makes one decision so that the fake records the result. Had the configuration been
  // fixed at construction, these values would be missing. The record is returned by value, so the
  // next run does not overwrite it.
  auto discoveryOf = [&](SkillOptions options) {
    c.Skills.Options = options;
    auto r = NewRuntime(c, s);
    r->permissions().SetPermissionRules({}, {}, {}, {"/more"});
    r->SetContextWindow(200000);
    r->catalog().ReplaceMCPCommands({protocol::SlashCommandInfo{.Name = "mcp__srv__p"}});
    r->setDirectory("/now");
    r->permissions().localSkillPermissionDecision(req("Skill", obj({{"skill", "plain"}})), mode("default"));
    return skills->last;
  };
  auto only = discoveryOf({.Mode = "only", .Names = {"a", "b"}, .DisabledNames = {"c"}});
  EXPECT_EQ(only.AdditionalDirectories, std::vector<std::string>{"/more"});
  EXPECT_EQ(only.AllowedNames, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(only.DisabledNames, std::vector<std::string>{"c"});
  EXPECT_EQ(only.ConfigDir, "/cfg");
  EXPECT_EQ(only.ContextWindow, 200000);
  EXPECT_FALSE(only.Disabled);
  ASSERT_TRUE(only.Env);
  EXPECT_EQ(only.Env->at("QUARN_SIMPLE"), "0");
  ASSERT_EQ(only.MCPCommands.size(), 1u);
  EXPECT_EQ(only.MCPCommands[0].Name, "mcp__srv__p");
  EXPECT_EQ(only.Mode, "only");
  EXPECT_EQ(only.Settings, "settings.json");
  EXPECT_EQ(only.SettingSources, std::vector<std::string>{"project"});
  EXPECT_EQ(only.WorkingDirectory, "/now");  // the current directory, not the start
  // Names are a filter for mode "only"; in mode "all" the same list is dropped and nothing is
  // disabled.
  auto all = discoveryOf({.Mode = "all", .Names = {"a"}});
  EXPECT_TRUE(all.AllowedNames.empty());
  EXPECT_FALSE(all.Disabled);
  EXPECT_TRUE(discoveryOf({.Mode = "none"}).Disabled);
}

// Covers the ask rules that carry content, which are matched by the tool's family.
TEST(FamilyPermissionTest, AskRuleFamilyHalf) {
  Workspace w;
  auto ask = [&](std::string tool, jsonvalue::Object input) {
    return w.r->permissions().familyAskRuleMatches(tool, req(tool, std::move(input)), mode("default"));
  };
  EXPECT_FALSE(ask("Read", obj({{"file_path", "a.txt"}})));
  w.r->permissions().SetPermissionRules({}, {}, {"Read(src/**)", "Config(theme)", "Bash(rm:*)", "Skill(x)"}, {});
  EXPECT_TRUE(ask("Read", obj({{"file_path", "src/b.txt"}})));
  // Grep is asked about under the Read rule, as it is with deny rules.
  EXPECT_TRUE(ask("Grep", obj({{"path", "src/b.txt"}})));
  EXPECT_FALSE(ask("Read", obj({{"file_path", "a.txt"}})));
  // Reading a setting raises no question; the same setting with a value does.
  EXPECT_FALSE(ask("Config", obj({{"setting", "theme"}})));
  EXPECT_TRUE(ask("Config", obj({{"setting", "theme"}, {"value", 1}})));
  // The rule is held against the parts of a command line, so the rm after the semicolon is found.
  EXPECT_TRUE(ask("Bash", obj({{"command", "ls; rm -rf x"}})));
  EXPECT_FALSE(ask("Bash", obj({{"command", "ls"}})));
  EXPECT_TRUE(ask("Skill", obj({{"skill", "x"}})));
  EXPECT_FALSE(ask("Agent", obj({{"subagent_type", "x"}})));
  EXPECT_FALSE(ask("Unknown", obj({})));
}

}  // namespace
}  // namespace quarn::executor
