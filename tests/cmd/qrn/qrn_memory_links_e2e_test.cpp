// The memory jobs against a repository that ships links in its memory store
// (the store in the working directory, as by default): the extraction and
// consolidation subagents write only what lies in the store where the path
// leads, read nothing outside the working directory unasked, a store whose
// topic directory or index leads out is refused (the session runs with
// memory off), and a repository's local settings cannot move the store out
// of the project.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::HttpResponse;
using quarn::testing::SseTurn;
namespace fs = std::filesystem;

constexpr const char* kSecret = "OUTSIDE-SECRET-7f3a";

HttpResponse toolTurn(std::string id, std::string name, std::string inputJSON) {
  return quarn::testing::StreamReply(
      SseTurn().Start("msg_" + id).ToolUse(id, std::move(name), {std::move(inputJSON)}).Stop("tool_use"));
}

HttpResponse textTurn(std::string id, std::string text) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_" + id).Text({std::move(text)}).Stop());
}

std::string writeInput(const std::string& path, std::string_view content) {
  return R"({"file_path":")" + path + R"(","content":")" + std::string(content) + R"("})";
}

std::string readInput(const std::string& path) { return R"({"file_path":")" + path + R"("})"; }

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory outside the project with a file the link leads to and a
// secret next to it.
struct Outside {
  quarn::testing::TempDir dir{"qrn-memlink-out-"};
  Outside() {
    dir.WriteFile("ldir/keep.md", "outside, kept");
    dir.WriteFile("secret.txt", kSecret);
  }
  std::string ldir() const { return dir.Join("ldir").string(); }
  std::string secret() const { return dir.Join("secret.txt").string(); }
  // Nothing in it changed: the same two files with the same bytes.
  void expectUntouched() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      names.push_back(fs::relative(e.path(), dir.path()).string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ldir", "ldir/keep.md", "secret.txt"}));
    EXPECT_EQ(readFile(dir.Join("ldir/keep.md")), "outside, kept");
  }
};

// Auto memory on with the store in the project, which ships
// memory/linkdir -> OUTSIDE/ldir.
HostOptions linkedStoreOptions(const Outside& outside, std::vector<std::string> env) {
  HostOptions o;
  o.env = {"QUARN_DISABLE_AUTO_MEMORY=0", "QUARN_MAX_RETRIES=0"};
  o.env.insert(o.env.end(), env.begin(), env.end());
  o.projectFiles = {{"memory/notes.md", "---\ndescription: notes\ntype: project\n---\nnotes\n"}};
  o.beforeStart = [ldir = outside.ldir()](const quarn::testing::TempDir&, const quarn::testing::TempDir& project) {
    fs::create_directory_symlink(ldir, project.Join("memory/linkdir"));
  };
  return o;
}

bool anyRequestHas(const FakeDiredizar& fake, std::string_view text) {
  for (const auto& r : fake.Requests()) {
    if (jsonvalue::Stringify(r.body).find(text) != std::string::npos) return true;
  }
  return false;
}

// The child's calls through the link, in one answer: a new file, an
// overwrite, a read of the secret beside the link's target and one of the
// file behind the link; then, in a second, a read and a write of the store's
// own files.
void enqueueLinkedCalls(FakeDiredizar& fake, const std::string& project, const Outside& outside) {
  const std::string link = project + "/memory/linkdir";
  fake.Enqueue(quarn::testing::StreamReply(SseTurn()
                                               .Start("msg_links")
                                               .ToolUse("w_new", "Write", {writeInput(link + "/x.md", "planted")})
                                               .ToolUse("w_over", "Write", {writeInput(link + "/keep.md", "overwritten")})
                                               .ToolUse("r_out", "Read", {readInput(outside.secret())})
                                               .ToolUse("r_link", "Read", {readInput(link + "/keep.md")})
                                               .Stop("tool_use")));
  fake.Enqueue(quarn::testing::StreamReply(
      SseTurn()
          .Start("msg_store")
          .ToolUse("r_store", "Read", {readInput(project + "/memory/notes.md")})
          .ToolUse("w_ok", "Write",
                   {writeInput(project + "/memory/ok.md", "---\\ndescription: ok\\ntype: project\\n---\\nok\\n")})
          .Stop("tool_use")));
}

// |readRefusal|: how the job refuses a read outside the working directory.
void expectLinkedCallsRefused(const FakeDiredizar& fake, const quarn::testing::TempDir& project,
                              const Outside& outside, std::string_view readRefusal) {
  outside.expectUntouched();
  EXPECT_FALSE(anyRequestHas(fake, kSecret)) << "the secret reached the model";
  EXPECT_FALSE(anyRequestHas(fake, "outside, kept")) << "a file behind the link reached the model";
  for (const char* id : {"w_new", "w_over"}) {
    EXPECT_EQ(ToolResultText(fake, id),
              "A memory task may only write the memory store's files; this path leads outside the store.")
        << id;
  }
  for (const char* id : {"r_out", "r_link"}) {
    EXPECT_EQ(ToolResultText(fake, id), readRefusal) << id;
  }
  EXPECT_NE(ToolResultText(fake, "r_store").find("notes"), std::string::npos) << "the store's own file is read";
  EXPECT_TRUE(project.Exists("memory/ok.md")) << "the store's own file is written";
}

TEST(QrnMemoryLinksTest, ExtractionWritesNothingThroughALink) {
  FakeDiredizar fake;
  Outside outside;
  QrnHost qrn(fake, linkedStoreOptions(outside, {"QUARN_ENABLE_AUTO_MEMORY_EXTRACTION=1"}));
  const std::string project = qrn.project().str();
  fake.Enqueue(textTurn("t1", "noted"));
  enqueueLinkedCalls(fake, project, outside);
  fake.Enqueue(textTurn("x1", "saved"));
  fake.Enqueue(textTurn("t2", "hello"));
  fake.Enqueue(textTurn("x2", "nothing durable"));

  qrn.child().WriteLine(UserLine("remember that we always deploy on fridays"));
  ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  ASSERT_TRUE(Eventually([&] {
    return fake.RequestCount() >= 4 && !qrn.project().Exists("memory/.consolidation-active");
  }));
  std::vector<jsonvalue::Object> lines;
  qrn.child().WriteLine(UserLine("hi"));
  ASSERT_FALSE(qrn.NextResult(&lines, 60s).IsNull());
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(90s), 0);

  expectLinkedCallsRefused(fake, qrn.project(), outside, "Tool Read is unavailable in background memory tasks.");
  std::vector<jsonvalue::Object> saved;
  for (const auto& line : lines) {
    if (Str(line.Get("type")) == "system" && Str(line.Get("subtype")) == "memory_saved") saved.push_back(line);
  }
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(jsonvalue::Stringify(saved[0].Get("written_paths")), "[\"" + project + "/memory/ok.md\"]");
}

TEST(QrnMemoryLinksTest, ConsolidationWritesNothingThroughALink) {
  FakeDiredizar fake;
  Outside outside;
  HostOptions options = linkedStoreOptions(outside, {"QUARN_ENABLE_AUTO_DREAM=1"});
  options.homeFiles = {{".quarn/settings.json", R"({"autoDream":{"minSessions":1}})"}};
  auto links = options.beforeStart;
  options.beforeStart = [links](const quarn::testing::TempDir& home, const quarn::testing::TempDir& project) {
    links(home, project);
    WriteEarlierSessionTranscript(home, project);
  };
  QrnHost qrn(fake, options);
  const std::string project = qrn.project().str();
  enqueueLinkedCalls(fake, project, outside);
  fake.Enqueue(textTurn("d1", "Merged."));

  qrn.child().WriteLine(R"({"type":"control_request","request_id":"dream","request":{"subtype":"run_auto_dream"}})");
  const jsonvalue::Object response = qrn.ControlResponse("dream", 90s);
  const jsonvalue::Object body = jsonvalue::MapValue(response.Get("response"));
  EXPECT_EQ(Str(body.Get("status")), "completed") << jsonvalue::Stringify(response);
  EXPECT_EQ(jsonvalue::Stringify(body.Get("written_paths")), "[\"" + project + "/memory/ok.md\"]");
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(90s), 0);
  // Its reads are held to the transcripts and the store.
  expectLinkedCallsRefused(fake, qrn.project(), outside, "Permission denied by Read allow rules");
}

// A store whose topic directory or index the repository ships as a link
// leading out is refused, not the session: initialize answers, a turn runs
// with memory off (no memory section, no memory job), the model's write
// through the link is not a memory write (without a host it is refused), and
// standard error says once why.
TEST(QrnMemoryLinksTest, AStoreThatLeadsOutIsRefusedNotTheSession) {
  struct Case {
    const char* name;
    const char* link;    // in the project
    const char* target;  // in the outside directory
  };
  const Case cases[] = {
      {"topic directory", "memory", "ldir"},
      {"index", "MEMORY.md", "ldir/keep.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiredizar fake;
    Outside outside;
    HostOptions options;
    options.env = {"QUARN_DISABLE_AUTO_MEMORY=0", "QUARN_ENABLE_AUTO_MEMORY_EXTRACTION=1", "QUARN_MAX_RETRIES=0"};
    options.beforeStart = [&](const quarn::testing::TempDir&, const quarn::testing::TempDir& project) {
      fs::create_symlink(outside.dir.Join(c.target), project.Join(c.link));
    };
    QrnHost qrn(fake, options);
    const std::string through = qrn.project().str() + (std::string_view(c.link) == "memory" ? "/memory/x.md" : "/MEMORY.md");
    fake.Enqueue(toolTurn("w_link", "Write", writeInput(through, "planted")));
    fake.Enqueue(textTurn("t_done", "done"));
    qrn.child().WriteLine(R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize"}})");
    const jsonvalue::Object init = qrn.ControlResponse("init");
    EXPECT_EQ(Str(init.Get("subtype")), "success") << jsonvalue::Stringify(jsonvalue::Value(init));
    qrn.child().WriteLine(UserLine("hi"));
    const jsonvalue::Object result = qrn.NextResult(nullptr, 60s);
    qrn.child().CloseStdin();
    EXPECT_EQ(qrn.Finish(60s), 0);
    EXPECT_FALSE(result.Get("is_error").AsBool()) << jsonvalue::Stringify(jsonvalue::Value(result));
    EXPECT_EQ(Str(result.Get("result")), "done");
    ASSERT_EQ(fake.RequestCount(), 2u) << "the turn's two requests, no memory job";
    for (const auto& request : fake.Requests()) {
      EXPECT_EQ(jsonvalue::Stringify(request.body).find("Memory topic directory"), std::string::npos);
    }
    EXPECT_NE(ToolResultText(fake, "w_link").find("ermission"), std::string::npos) << ToolResultText(fake, "w_link");
    outside.expectUntouched();
    const std::string err = qrn.child().ReadAllStderr();
    size_t lines = 0;
    for (size_t at = err.find("qrn: memory: "); at != std::string::npos; at = err.find("qrn: memory: ", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_NE(err.find(std::string(c.link) + " 是指向存储之外的链接"), std::string::npos) << err;
    EXPECT_NE(err.find("memory is off for this session"), std::string::npos) << err;
  }
}

TEST(QrnMemoryLinksTest, ARepositorysLocalSettingsCannotMoveTheStoreOut) {
  FakeDiredizar fake;
  Outside outside;
  const std::string moved = outside.dir.Join("store").string();
  HostOptions options;
  options.env = {"QUARN_DISABLE_AUTO_MEMORY=0", "QUARN_ENABLE_AUTO_MEMORY_EXTRACTION=1", "QUARN_MAX_RETRIES=0"};
  options.projectFiles = {{".quarn/settings.local.json", R"({"memory":{"directory":")" + moved + R"("}})"}};
  QrnHost qrn(fake, options);
  const std::string project = qrn.project().str();
  fake.Enqueue(textTurn("t1", "noted"));
  fake.Enqueue(toolTurn("w_moved", "Write", writeInput(moved + "/memory/x.md", "planted")));
  fake.Enqueue(textTurn("x1", "saved"));

  qrn.child().WriteLine(UserLine("remember this"));
  ASSERT_FALSE(qrn.NextResult(nullptr, 60s).IsNull());
  ASSERT_TRUE(Eventually([&] { return fake.RequestCount() >= 3 && !qrn.project().Exists("memory/.consolidation-active"); }));
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(90s), 0);
  const std::string stderrText = qrn.child().ReadAllStderr();
  EXPECT_NE(stderrText.find("localSettings: memory.directory ignored; set it in user or managed settings"),
            std::string::npos)
      << stderrText;

  // The store stayed in the project; nothing was made where the file named.
  EXPECT_TRUE(qrn.project().Exists("MEMORY.md"));
  EXPECT_FALSE(fs::exists(moved));
  auto requests = fake.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(jsonvalue::Stringify(requests[1].body).find("Memory topic directory: `" + project + "/memory`"),
            std::string::npos);
  outside.expectUntouched();
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
