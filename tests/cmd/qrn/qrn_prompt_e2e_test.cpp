// The system prompt and the instruction files through the qrn binary: a real
// git repository with instruction files in every scope, the requests the
// fake Diredizar server receives.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

// Each scenario prepares a home and a project on disk, queues the fake server's replies, feeds
// user lines to a qrn child and then inspects the requests that arrived. Replies are queued before
// the child starts; requests are read after stdin is closed and the exit code checked, so the list
// is final. Small readers flatten a request's system and messages into plain texts, which the
// tests search or count. Later requests carry the earlier conversation again, so a count of one in
// a later request means nothing was added twice.
void runIn(const std::string& dir, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.args = std::move(args);
  cmd.dir = dir;
  auto out = platform::Run(platform::Context::Background(), cmd);
  ASSERT_TRUE(out && out->status.Success()) << (out ? out->std_err : out.error().message());
}

// Accepts both shapes of the field: a plain string gives one text, a list gives one text per block
// in order. Callers rely on the size to tell how many blocks were sent.
std::vector<std::string> systemTexts(const quarn::testing::DiredizarRequest& request) {
  std::vector<std::string> out;
  const jsonvalue::Value& system = request.body.AsObject().Get("system");
  if (system.IsString()) return {Str(system)};
  for (const jsonvalue::Value& block : system.AsList().Items()) out.push_back(Str(block.AsObject().Get("text")));
  return out;
}

// Every text of every message of the request, in order.
std::vector<std::string> messageTexts(const quarn::testing::DiredizarRequest& request) {
  std::vector<std::string> out;
  for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
    const jsonvalue::Value& content = message.AsObject().Get("content");
    if (content.IsString()) {
      out.push_back(Str(content));
      continue;
    }
    for (const jsonvalue::Value& block : content.AsList().Items()) {
      const jsonvalue::Object b = block.AsObject();
      if (Str(b.Get("type")) == "text") out.push_back(Str(b.Get("text")));
      // The request pipeline may fold reminders into a result's text.
      if (Str(b.Get("type")) == "tool_result" && b.Get("content").IsString()) out.push_back(Str(b.Get("content")));
      if (Str(b.Get("type")) == "tool_result" && b.Get("content").IsList()) {
        for (const jsonvalue::Value& inner : b.Get("content").AsList().Items()) {
          out.push_back(Str(inner.AsObject().Get("text")));
        }
      }
    }
  }
  return out;
}

// Counts occurrences, not texts: two hits in one text add two. The search resumes one character
// after each hit, so overlapping hits count too, as "aa" in "aaa" gives 2.
size_t countContaining(const std::vector<std::string>& texts, std::string_view needle) {
  size_t n = 0;
  for (const auto& t : texts) {
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
  }
  return n;
}

// Each answer has a message id of its own: pieces of one id are one answer.
quarn::testing::HttpResponse readTurn(std::string id, std::string path) {
  // The path is pasted into the JSON input unescaped, so it must hold no quotes or backslashes.
  // Stopping with "tool_use" makes qrn run the Read and send another request within the same user
  // turn.
  return quarn::testing::StreamReply(
      SseTurn().Start("msg_" + id).ToolUse(id, "Read", {R"({"file_path":")" + path + R"("})"}).Stop("tool_use"));
}

quarn::testing::HttpResponse textTurn(std::string id, std::string text) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_" + id).Text({std::move(text)}).Stop());
}

TEST(QrnPromptTest, SystemPromptAndInstructionFilesReachTheModel) {
  FakeDiredizar fake;
  // Replies are used in this order: the first user line takes r1, r2 and t1, the second takes t2.
  fake.Enqueue(readTurn("r1", "src/a/b.ts"));
  fake.Enqueue(readTurn("r2", "src/a/c.ts"));
  fake.Enqueue(textTurn("t1", "read both"));
  fake.Enqueue(textTurn("t2", "second turn"));

  HostOptions options;
  options.projectFiles = {
      {"AGENTS.md", "Project rules."},
      {".quarn/rules/style.md", "Style rules."},
      {".quarn/rules/ts.md", "---\npaths: src/**/*.ts\n---\nTypeScript rules."},
      {"AGENTS.local.md", "Local rules."},
      {"src/a/b.ts", "export const b = 1;\n"},
      {"src/a/c.ts", "export const c = 2;\n"},
  };
  options.beforeStart = [](const quarn::testing::TempDir& home, const quarn::testing::TempDir& project) {
    home.WriteFile(".quarn/AGENTS.md", "User rules.");
    runIn(project.str(), {"git", "init", "-q", "-b", "trunk"});
    // The identity goes into the repository's configuration because the prompt is expected to
    // report it as the git user.
    runIn(project.str(), {"git", "config", "user.name", "Test User"});
    runIn(project.str(), {"git", "config", "user.email", "test@example.com"});
    // Committing every project file is what makes the expected status "(clean)".
    runIn(project.str(), {"git", "add", "-A"});
    runIn(project.str(), {"git", "commit", "-q", "-m", "initial commit"});
  };
  // Declared before the host, so the directory is removed only after the host object is gone.
  quarn::testing::TempDir managedHolder;
  managedHolder.WriteFile("AGENTS.md", "Managed rules.");
  options.env = {"QUARN_MANAGED_SETTINGS_PATH=" + managedHolder.str()};
  QrnHost qrn(fake, options);
  const std::string project = qrn.project().str();
  const std::string home = qrn.home().str();

  qrn.child().WriteLine(UserLine("read them"));
  jsonvalue::Object first = qrn.NextResult(nullptr, 60s);
  ASSERT_FALSE(first.IsNull());
  EXPECT_EQ(Str(first.Get("subtype")), "success");
  qrn.child().WriteLine(UserLine("and again"));
  ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  auto requests = fake.Requests();
  // Three requests belong to the first line (the prompt, then one after each Read) and one to the
  // second.
  ASSERT_EQ(requests.size(), 4u);

  // The built-in text first, then the dynamic tail with the environment and git facts.
  std::vector<std::string> system = systemTexts(requests[0]);
  ASSERT_EQ(system.size(), 2u);
  EXPECT_TRUE(system[0].starts_with("\nYou are an interactive agent"));
  EXPECT_NE(system[0].find("\n# Using your tools\n"), std::string::npos);
  const std::string& tail = system[1];
  for (std::string_view want :
       {"# Environment\n", " - Primary working directory: ", "  - Is a git repository: true\n",
        " - You are powered by the model zadivo-mezzo-4-6.\n", " - Assistant knowledge cutoff is August 2025.",
        " - OS Version: Linux ", "gitStatus: ", "Current branch: trunk", "Git user: Test User",
        "Status:\n(clean)", "Recent commits:\n"}) {
    EXPECT_NE(tail.find(want), std::string::npos) << want << "\n" << tail;
  }
  // The only commit's subject must be the very end, so nothing may follow the git section.
  EXPECT_TRUE(tail.ends_with(" initial commit")) << tail;
  // Later requests send the same bytes.
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(systemTexts(requests[i]), system) << i;

  // The first user message opens with the instruction prefix, in scope order.
  std::vector<std::string> texts = messageTexts(requests[0]);
  ASSERT_FALSE(texts.empty());
  // The instructions come as a text of their own ahead of the user's words, which are checked as
  // the last text below.
  const std::string& prefix = texts[0];
  EXPECT_TRUE(prefix.starts_with("<system-reminder>\nCodebase and user instructions are shown below."))
      << prefix;
  EXPECT_TRUE(prefix.ends_with("\n</system-reminder>"));
  std::vector<std::string> order = {
      "Contents of " + managedHolder.str() + "/AGENTS.md (user's private global instructions for all projects)",
      "Contents of " + home + "/.quarn/AGENTS.md (user's private global instructions for all projects)",
      "Contents of " + project + "/AGENTS.md (project instructions, checked into the codebase)",
      "Contents of " + project + "/.quarn/rules/style.md (project instructions, checked into the codebase)",
      "Contents of " + project + "/AGENTS.local.md (user's private project instructions, not checked in)",
  };
  size_t at = 0;
  for (const auto& block : order) {
    // Each search starts at the previous hit, so a block that stands too early counts as missing.
    // If the style rule came before the project's AGENTS.md, its search would return npos. A
    // missing block leaves the start where it was, so the remaining ones are still checked.
    size_t found = prefix.find(block, at);
    EXPECT_NE(found, std::string::npos) << block << "\n" << prefix;
    if (found != std::string::npos) at = found;
  }
  // No matching file has been read yet, so the rule with a paths header must not be in the prefix.
  EXPECT_EQ(prefix.find("TypeScript rules."), std::string::npos);
  EXPECT_EQ(texts.back(), "read them");

  // Reading a .ts file brings the path-scoped rule once; a second read none.
  const std::string nested = "Contents of " + project + "/.quarn/rules/ts.md:\n\nTypeScript rules.";
  EXPECT_EQ(countContaining(messageTexts(requests[0]), nested), 0u);
  EXPECT_EQ(countContaining(messageTexts(requests[1]), nested), 1u);
  // This request holds the results of both reads, so a rule attached to each of them would count
  // 2.
  EXPECT_EQ(countContaining(messageTexts(requests[2]), nested), 1u);
  EXPECT_EQ(countContaining(messageTexts(requests[3]), nested), 1u);
}

// The trimmed output of one git command in |dir|; empty when it fails.
std::string gitIn(const std::string& dir, std::vector<std::string> args) {
  platform::Command cmd;
  // Turning fsmonitor off on the command line overrides the repository's configuration, so this
  // query starts no monitor.
  cmd.args = {"git", "-c", "core.fsmonitor=false", "-C", dir};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = platform::Run(platform::Context::Background(), cmd);
  // A failed command looks the same as one that printed nothing, so callers need a separate check
  // that the facts they compare are really there.
  if (!out || !out->status.Success()) return "";
  std::string text = out->std_out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\n')) ++start;
  // Leading blanks go as well, which would damage a status that starts with " M". The caller below
  // is unaffected because its status starts with the "##" line.
  return text.substr(start);
}

// A repository whose branch shares its short name with a tag, whose
// origin/HEAD names another branch and whose status prints its own branch
// line: the git section of the request holds what each fact's command
// prints.
TEST(QrnPromptTest, GitSectionIsWhatEachCommandPrints) {
  FakeDiredizar fake;
  fake.Enqueue(textTurn("t1", "done"));
  HostOptions options;
  options.projectFiles = {{"a.txt", "one\n"}};
  options.beforeStart = [](const quarn::testing::TempDir&, const quarn::testing::TempDir& project) {
    const std::string p = project.str();
    runIn(p, {"git", "init", "-q", "-b", "feature"});
    runIn(p, {"git", "config", "user.name", "Tester"});
    runIn(p, {"git", "config", "user.email", "t@example.com"});
    // Makes the short status begin with "## feature", a line that has to come through in the
    // section unchanged.
    runIn(p, {"git", "config", "status.branch", "true"});
    runIn(p, {"git", "add", "-A"});
    runIn(p, {"git", "commit", "-q", "-m", "initial commit"});
    // With a tag of the same name, the short form "feature" is ambiguous, so git abbreviates HEAD
    // to "heads/feature".
    runIn(p, {"git", "tag", "feature"});
    // Writes the remote-tracking branch directly, so no remote or fetch is needed. The next
    // command points origin/HEAD at it.
    runIn(p, {"git", "update-ref", "refs/remotes/origin/develop", "HEAD"});
    runIn(p, {"git", "symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"});
    // Written after the commit so that the status has a modified file to list.
    project.WriteFile("a.txt", "two\n");
  };
  QrnHost qrn(fake, options);
  const std::string project = qrn.project().str();
  qrn.child().WriteLine(UserLine("hello"));
  ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> system = systemTexts(requests[0]);
  ASSERT_EQ(system.size(), 2u);
  std::string main = gitIn(project, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  // Git prints "origin/develop"; dropping the seven characters of "origin/" leaves "develop", the
  // form the prompt uses.
  if (main.starts_with("origin/")) main.erase(0, 7);
  // Asking git again for the expected text avoids fixing the commit hash, which changes with the
  // commit time. It works because the session leaves the repository as it was.
  const std::string want = "Current branch: " + gitIn(project, {"rev-parse", "--abbrev-ref", "HEAD"}) +
                           "\n\nMain branch (you will usually use this for PRs): " + main +
                           "\n\nGit user: " + gitIn(project, {"config", "user.name"}) + "\n\nStatus:\n" +
                           gitIn(project, {"status", "--short"}) + "\n\nRecent commits:\n" +
                           gitIn(project, {"log", "--oneline", "-5"});
  // These two checks pin the unusual values themselves, so the comparison below cannot pass on
  // facts that came back empty.
  EXPECT_NE(want.find("Current branch: heads/feature\n"), std::string::npos) << want;
  EXPECT_NE(want.find("Status:\n## feature\n M a.txt"), std::string::npos) << want;
  EXPECT_TRUE(system[1].ends_with(want)) << system[1] << "\n---\n" << want;
}

// A repository whose configuration names a filter program gets no git
// section (the git that gathers it would run that program), and the person
// is told why once, however many prompts the session builds.
TEST(QrnPromptTest, AGitFilterLeavesTheGitSectionOutAndIsNamedOnce) {
  FakeDiredizar fake;
  fake.Enqueue(textTurn("t1", "one"));
  fake.Enqueue(textTurn("t2", "two"));
  HostOptions options;
  options.projectFiles = {{"a.txt", "one\n"}};
  options.beforeStart = [](const quarn::testing::TempDir&, const quarn::testing::TempDir& project) {
    runIn(project.str(), {"git", "init", "-q", "-b", "trunk"});
    // Naming the filter in the configuration is enough; no attribute assigns it to a file and
    // nothing is committed.
    runIn(project.str(), {"git", "config", "filter.crypt.clean", "cat"});
  };
  QrnHost qrn(fake, options);
  // Two turns are needed to show that the notice is not repeated with the second request.
  for (const char* prompt : {"hello", "again"}) {
    qrn.child().WriteLine(UserLine(prompt));
    ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  }
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    for (const std::string& text : systemTexts(request)) EXPECT_EQ(text.find("gitStatus:"), std::string::npos) << text;
  }
  // Compares the whole of stderr, so a second copy of the notice or any other message fails the
  // test.
  EXPECT_EQ(qrn.child().ReadAllStderr(),
            "qrn: git: the git configuration of " + qrn.project().str() +
                " names a filter program or cannot be read; the system prompt has no git section\n");
}

// With agent listings in messages, the first request carries the agent
// types once as a reminder; the next turn adds no second one.
TEST(QrnPromptTest, AgentListingIsSentOnce) {
  FakeDiredizar fake;
  fake.Enqueue(textTurn("t1", "first"));
  fake.Enqueue(textTurn("t2", "second"));
  HostOptions options;
  options.env = {"QUARN_AGENT_LIST_IN_MESSAGES=1"};
  // The key and the description become the "- reviewer: Reviews" line that the listing is expected
  // to start with.
  options.args = {"--agents", R"({"reviewer":{"description":"Reviews","prompt":"Review the change."}})"};
  QrnHost qrn(fake, options);
  qrn.child().WriteLine(UserLine("one"));
  ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  qrn.child().WriteLine(UserLine("two"));
  ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Starting at the reminder tag ties the match to a reminder that opens with the listing, not to
  // the same words elsewhere.
  const std::string listing = "<system-reminder>\nAvailable agent types for the Agent tool:\n- reviewer: Reviews";
  EXPECT_EQ(countContaining(messageTexts(requests[0]), listing), 1u)
      << jsonvalue::Stringify(requests[0].body.AsObject().Get("messages"));
  // The first turn's reminder is sent again as history, so the right count is 1; a listing
  // repeated for the second turn would make it 2.
  EXPECT_EQ(countContaining(messageTexts(requests[1]), listing), 1u);
  // An announcement of added types is worded differently and would escape the count above, so it
  // is ruled out separately.
  EXPECT_EQ(countContaining(messageTexts(requests[1]), "New agent types are now available"), 0u);
  for (const auto& text : messageTexts(requests[0])) {
    // Only the text with the listing must also hold the advice on launching agents. The count of 1
    // checked above shows there is such a text, so the loop does not pass by skipping everything.
    if (text.find(listing) == std::string::npos) continue;
    EXPECT_NE(text.find("\n\nLaunch multiple agents concurrently whenever possible"), std::string::npos) << text;
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
