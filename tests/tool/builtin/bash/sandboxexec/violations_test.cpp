/*
 * Follows a sandbox violation from detection in command output to its uses: a JSON line in the
 * workspace log, an in-memory store, a handler call and annotation text for the tool result.
 * Detection looks for refusal phrases, picks a subject such as a host or path, then drops events
 * that the ignore rules match. The log is written beneath the working directory, so those tests
 * use temporary directories. The store is shared by the whole process, so the test that fills it
 * marks its commands with a tag of its own.
 */
#include "tool/builtin/bash/sandboxexec/internal.h"
#include "tool/builtin/bash/sandboxexec/violations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "protocol/jsonvalue/codec.h"
#include "support/temp_dir.h"

namespace quarn::sandboxexec {
namespace {

using testing::TempDir;

// The last argument is nanoseconds: 120000000 is 0.12 s, which the timestamps print as ".12Z"
// without trailing zeros.
const platform::Time kNow = platform::Date(2026, 1, 2, 3, 4, 5, 120000000);

tool::Request requestFor(std::string id) {
  tool::Request r;
  r.ToolUseID = std::move(id);
  return r;
}

// Passes true for the flag that lets detection run; with false the same kind of output gives no
// events, as PhrasesSubjectsAndDedup checks.
std::vector<ViolationEvent> detect(std::string_view command, std::string_view output, RuntimeConfig config = {}) {
  return ViolationEvents(command, output, true, "/w", config, requestFor("toolu_1"), kNow);
}

TEST(SandboxViolationsTest, PhrasesSubjectsAndDedup) {
  // One line with two phrases: two events with the same message.
  auto two = detect(" curl x ", "curl: (7) Failed to connect to api.example.com port 443: Connection refused; "
                                "permission denied '/etc/x'");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Category, "network");
  EXPECT_EQ(two[0].Subject, "api.example.com");
  EXPECT_EQ(two[1].Category, "filesystem");
  EXPECT_EQ(two[1].Subject, "/etc/x");
  EXPECT_EQ(two[0].Message, two[1].Message);
  // The command is stored trimmed, although it was passed as " curl x ".
  EXPECT_EQ(two[0].Command, "curl x");
  EXPECT_EQ(two[0].Timestamp, "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(two[0].ToolName, "Bash");
  EXPECT_EQ(two[0].ToolUseID, "toolu_1");

  // "access denied" beside "permission denied" on one line: one event.
  auto one = detect("cat f", "cat: /a/b: Permission denied (access denied)\nPermission denied again");
  // The first phrase gives the marker, and the second output line, which repeats it, adds no event
  // either.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Metadata.Get("marker").AsString(), "permission denied");
  EXPECT_EQ(one[0].Subject, "/a/b");

  // A write under the read-only root names itself so.
  auto ro = detect("echo x > /home/u/out.txt", "bash: line 1: /home/u/out.txt: Read-only file system");
  ASSERT_EQ(ro.size(), 1u);
  EXPECT_EQ(ro[0].Category, "filesystem");
  EXPECT_EQ(ro[0].Subject, "/home/u/out.txt");

  // Subject lookup by example: a host named in the text wins, otherwise the category name
  // "network" stands in. For files, quoted text is preferred to a bare absolute path, and
  // "filesystem" is the last resort.
  EXPECT_EQ(sandboxNetworkSubject("curl: (6) Could not resolve host: blocked.invalid"), "blocked.invalid");
  EXPECT_EQ(sandboxNetworkSubject("could not resolve host"), "network");
  EXPECT_EQ(sandboxFilesystemSubject("x 'quoted' at /abs/path"), "quoted");
  EXPECT_EQ(sandboxFilesystemSubject("Operation not permitted"), "filesystem");
  // The shell's own path in front of the refused one is not the subject.
  EXPECT_EQ(sandboxFilesystemSubject("/bin/bash: line 6: /h/out.txt: Read-only file system /later",
                                     "read-only file system"),
            "/h/out.txt");
  // A marker that does not occur in the text cannot narrow the search, so the first path, /a, is
  // taken.
  EXPECT_EQ(sandboxFilesystemSubject("denied: /a then /b", "not here"), "/a");
  EXPECT_TRUE(ViolationEvents("c", "permission denied", false, "/w", {}, {}, kNow).empty());
  EXPECT_TRUE(detect("c", "  \n ").empty());
}

TEST(SandboxViolationsTest, NetworkRefusalsAndIgnoreRules) {
  RuntimeConfig c;
  // The callback reports hosts the sandbox itself turned away. The event's message, subject and
  // marker come from this record, not from curl's 403 line.
  c.NetworkRefusals = [] { return std::vector<SandboxNetworkRefusal>{{"blocked.example", 443}}; };
  auto events = detect("curl -f https://blocked.example", "curl: (22) The requested URL returned error: 403", c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Category, "network");
  EXPECT_EQ(events[0].Message, "Connection to blocked.example:443 blocked by network allowlist");
  EXPECT_EQ(events[0].Subject, "blocked.example");
  EXPECT_EQ(events[0].Metadata.Get("marker").AsString(), "network allowlist");

  // Keys select commands and values are message patterns, given as a list or as a single string.
  // "*" covers every command, while "npm" covers "npm ci" but not "ls", so the same "connection
  // refused" is dropped for one and kept for the other.
  auto ignore = jsonvalue::DecodeStrict(R"({"*":["denied"],"npm":"refused"," ":["x"]})");
  ASSERT_TRUE(ignore);
  RuntimeConfig ig;
  ig.IgnoreViolations = *ignore;
  EXPECT_EQ(detect("ls", "ACCESS DENIED", ig).size(), 1u);  // message patterns are case-sensitive
  EXPECT_TRUE(detect("ls", "cat: x: permission denied", ig).empty());
  EXPECT_EQ(detect("ls", "connection refused", ig).size(), 1u);
  EXPECT_TRUE(detect("npm ci", "connection refused", ig).empty());
}

TEST(SandboxViolationsTest, LogStoreAndTexts) {
  TempDir dir;
  // Resolved up front because the log path and working directory are compared as exact strings
  // below.
  const std::string w = std::filesystem::canonical(dir.path()).string();
  auto events = ViolationEvents("echo <a&b>", "bash: /x: Read-only file system \xE2\x80\xA8 \xff", true, w, {},
                                requestFor("toolu_log"), kNow);
  ASSERT_EQ(events.size(), 1u);
  auto [path, err] = PersistViolations(w, events);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(path, w + "/.quarn/sandbox-violations.jsonl");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits. Both the log and its directory are open to their owner
  // only, since logged commands and messages may hold private text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((w + "/.quarn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string line = dir.ReadFile(".quarn/sandbox-violations.jsonl").value_or("");
  EXPECT_EQ(line,
            "{\"category\":\"filesystem\",\"command\":\"echo \\u003ca\\u0026b\\u003e\",\"event\":\"sandbox_violation\","
            "\"ignored\":false,\"message\":\"bash: /x: Read-only file system \\u2028 \\ufffd\",\"metadata\":{\"marker\":"
            "\"read-only file system\"},\"subject\":\"/x\",\"timestamp\":\"2026-01-02T03:04:05.12Z\",\"tool_name\":"
            "\"Bash\",\"tool_use_id\":\"toolu_log\",\"working_directory\":\"" + w + "\"}\n");
  // A second persist appends.
  ASSERT_FALSE(PersistViolations(w, events).second);
  // The same events give the same bytes, so an append exactly doubles the size, while a rewrite
  // would leave it unchanged.
  EXPECT_EQ(dir.ReadFile(".quarn/sandbox-violations.jsonl").value_or("").size(), 2 * line.size());

  // A log that is a symbolic link is refused.
  TempDir other;
  std::filesystem::create_directories(other.Join(".quarn"));
  std::filesystem::create_symlink(dir.Join("elsewhere"), other.Join(".quarn/sandbox-violations.jsonl"));
  // The link's target does not exist yet, so opening the log through the link would create it; the
  // check that it is still absent shows that nothing was written there.
  auto [linkPath, linkErr] = PersistViolations(other.str(), events);
  ASSERT_TRUE(linkErr);
  EXPECT_TRUE(linkPath.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.Join("elsewhere")));

  RuntimeConfig c;
  c.AllowWrite = {"/w"};
  c.AllowUnsandboxedCommands = false;
  // Unlike the log, annotations carry the raw text: the 0xff byte and the <, & and > of the
  // command pass through unescaped.
  EXPECT_EQ(ViolationAnnotation(events), "<sandbox_violations>\nbash: /x: Read-only file system \xE2\x80\xA8 \xff\n</sandbox_violations>");
  EXPECT_EQ(FailureAnnotationFromEvents(" echo <a&b> ", events, c),
            "<sandbox-failure>\nSandbox restriction likely affected this command.\n"
            "Filesystem access is restricted by the active Bash sandbox.\n"
            "`dangerouslyDisableSandbox` is disabled by policy; adjust sandbox settings instead.\n"
            "Use `$TMPDIR` for temporary files instead of `/tmp`.\n"
            "Violation: filesystem /x - bash: /x: Read-only file system \xE2\x80\xA8 \xff\n"
            "Command: echo <a&b>\n</sandbox-failure>");
  // Without events the result is empty text, not an empty pair of tags.
  EXPECT_EQ(ViolationAnnotation({}), "");
  EXPECT_EQ(FailureAnnotationFromEvents("x", {}, c), "");
}

TEST(SandboxViolationsTest, StoreKeepsTheNewestHundred) {
  const std::string tag = "store-" + std::to_string(::getpid());
  std::vector<ViolationEvent> many;
  // 101 events are one more than the store holds, so m0 falls out and m1 to m100 remain, oldest
  // first.
  for (int i = 0; i < 101; ++i) {
    ViolationEvent e;
    e.Command = tag;
    e.Category = "filesystem";
    e.Message = "m" + std::to_string(i);
    many.push_back(e);
  }
  NotifyViolations(platform::Context::Background(), nullptr, many);
  auto stored = StoredViolationsForRequest(tag, "/w", requestFor("t"));
  ASSERT_EQ(stored.size(), 100u);
  EXPECT_EQ(stored.front().Message, "m1");
  EXPECT_EQ(stored.back().Message, "m100");
  // The events were stored without a tool name or directory; the lookup hands them back filled in,
  // with the directory taken from its own argument.
  EXPECT_EQ(stored.front().ToolName, "Bash");
  EXPECT_EQ(stored.front().WorkingDirectory, "/w");

  // The whole road: the second identical failure merges, writes nothing new
  // and calls no handler.
  TempDir dir;
  int calls = 0;
  ViolationOptions o;
  o.Sandboxed = true;
  o.LookupStored = true;
  o.Handler = [&](const platform::Context&, const ViolationEvent&) { ++calls; };
  // The tag makes this command new to the store, so the first run has to log the event and call
  // the handler.
  const std::string cmd = "touch /etc/" + tag;
  auto first = ProcessViolationOutput(platform::Context::Background(), cmd, dir.str(),
                                      "touch: /etc/x: Permission denied", requestFor("a"), o);
  EXPECT_EQ(first.Events.size(), 1u);
  EXPECT_FALSE(first.LogPath.empty());
  // The request id differs, yet command, directory and output are the same, so this counts as a
  // repeat: the event is still reported, but the log path is empty and the handler count stays at
  // 1.
  auto second = ProcessViolationOutput(platform::Context::Background(), cmd, dir.str(),
                                       "touch: /etc/x: Permission denied", requestFor("b"), o);
  EXPECT_EQ(second.Events.size(), 1u);
  EXPECT_TRUE(second.LogPath.empty());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.Annotation, "<sandbox_violations>\ntouch: /etc/x: Permission denied\n</sandbox_violations>");
}

TEST(SandboxViolationsTest, NetworkPreflightResult) {
  TempDir dir;
  RuntimeConfig c;
  c.Network.AllowedDomainsConfigured = true;
  const std::string reason = "host is blocked by sandbox.network.deniedDomains";
  // The result is built for a command refused before it runs, so the message and "Exit code: 1"
  // are made up here rather than captured from curl.
  auto r = BuildNetworkPreflightResult(platform::Context::Background(), " curl evil.example ", dir.str(),
                                       "evil.example", reason, c, nullptr, requestFor("toolu_p"));
  EXPECT_TRUE(r.IsError);
  ASSERT_EQ(r.Content.size(), 1u);
  const std::string message = "Bash sandbox blocked network access to evil.example: " + reason;
  EXPECT_TRUE(r.Content[0].Text.starts_with(message + "\n<sandbox-failure>\n")) << r.Content[0].Text;
  EXPECT_TRUE(r.Content[0].Text.ends_with("Command: curl evil.example\n</sandbox-failure>\nExit code: 1"));
  EXPECT_EQ(r.StructuredOutput.Get("stderr").AsString(), message);
  EXPECT_EQ(r.StructuredOutput.Get("blockedNetworkHost").AsString(), "evil.example");
  EXPECT_EQ(r.StructuredOutput.Get("sandboxViolations").AsList().size(), 1u);
  EXPECT_TRUE(dir.Exists(".quarn/sandbox-violations.jsonl"));
  // The metadata keeps the command exactly as given, spaces included, while the annotation above
  // shows it trimmed.
  EXPECT_EQ(r.Metadata.Get("command").AsString(), " curl evil.example ");

  // Ignored: the failed result stays, with no event and nothing written.
  TempDir quiet;
  // The pattern "blocked" matches the preflight message itself, so the event is dropped along with
  // the annotation that stood between message and exit code. The refusal still stands.
  auto ignore = jsonvalue::DecodeStrict(R"({"curl":["blocked"]})");
  c.IgnoreViolations = *ignore;
  auto q = BuildNetworkPreflightResult(platform::Context::Background(), "curl evil.example", quiet.str(),
                                       "evil.example", reason, c, nullptr, requestFor("toolu_q"));
  EXPECT_EQ(q.Content[0].Text, message + "\nExit code: 1");
  EXPECT_EQ(q.StructuredOutput.Get("sandboxViolations").AsList().size(), 0u);
  EXPECT_FALSE(q.StructuredOutput.Has("sandboxFailures"));
  EXPECT_FALSE(quiet.Exists(".quarn"));
}

}  // namespace
}  // namespace quarn::sandboxexec
