/*
 * Forks and renames stored sessions through the store and checks the JSONL transcripts that
 * result. The fixture gives each test its own configuration directory, in which a source
 * transcript is written by hand, the store is called, and the file it leaves is decoded again line
 * by line. The source must be on disk before the store is asked to fork or rename it. Failures are
 * checked by their exact message, so a change of wording in the store shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "protocol/jsonvalue/codec.h"
#include "session/internal.h"
#include "session/paths.h"
#include "session/store.h"
#include "support/temp_dir.h"

namespace quarn::session {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kSource = "0f8fa3a2-1d3b-4c8e-9a4b-0000000000a1";
constexpr const char* kTarget = "0f8fa3a2-1d3b-4c8e-9a4b-0000000000b1";

// Builds one transcript line. The text and extra arguments are pasted in unescaped, so they must
// already be valid JSON, and extra has to bring its own leading comma, as in ,"isSidechain":true.
// An empty parent is written as null, which marks the start of a chain.
std::string entry(std::string_view type, std::string_view uuid, std::string_view parent, std::string_view text,
                  std::string_view extra = "") {
  std::string parentField = parent.empty() ? "null" : "\"" + std::string(parent) + "\"";
  return R"({"type":")" + std::string(type) + R"(","uuid":")" + std::string(uuid) + R"(","parentUuid":)" +
         parentField + R"(,"sessionId":")" + kSource + R"(","cwd":"/p","message":{"role":")" + std::string(type) +
         R"(","content":")" + std::string(text) + "\"}" + std::string(extra) + "}\n";
}

// Lines that don't decode to an object are dropped without a failure, so the sizes checked below
// count decodable entries, not raw lines.
std::vector<jsonvalue::Object> forkLines(const std::string& path) {
  std::vector<jsonvalue::Object> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto v = jsonvalue::DecodeStrict(line);
    if (v && v->IsObject()) out.push_back(v->AsObject());
  }
  return out;
}

// Null or a missing string reads as "", which lets a chain start be compared with an empty
// expected parent.
std::string forkStr(const jsonvalue::Value& v) { return v.IsString() ? std::string(v.AsString()) : std::string(); }

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::filesystem::canonical(dir_.MakeDir("work")).string();
    config_ = dir_.Join("config").string();
    project_ = ProjectDir(config_, cwd_);
    // The directory must exist before source() runs, because opening an ofstream creates a file
    // but not its parents.
    std::filesystem::create_directories(project_);
    store_ = NewStore(config_);
  }
  // Truncates on open, so a second call in the same test replaces the source. The temporary stream
  // closes at the end of the statement, and the content is on disk before the store reads it.
  void source(const std::string& content) { std::ofstream(project_ + "/" + kSource + ".jsonl") << content; }
  std::string path(const std::string& id) const { return project_ + "/" + id + ".jsonl"; }

  // Declared first and so destroyed last: the store is released before its directory goes.
  TempDir dir_;
  ScopedEnv configEnv_{"QUARN_CONFIG_DIR", std::nullopt};
  std::string cwd_, config_, project_;
  std::shared_ptr<Store> store_;
};

TEST_F(ForkTest, CopiesTheConversationWithLinksAndABranchTitle) {
  // The main chain is u1, a1, u2. The side entry s1 also hangs off a1 and must not reach the fork,
  // while the tag line, which has no uuid, must.
  source(entry("user", "u1", "", "remember 42") + entry("assistant", "a1", "u1", "ok") +
         entry("user", "s1", "a1", "side", R"(,"isSidechain":true)") + entry("user", "u2", "a1", "next") +
         R"({"type":"tag","tag":"t1","sessionId":")" + kSource + "\"}\n");
  auto forked = store_->Fork({.SourceID = kSource, .CWD = cwd_});
  ASSERT_TRUE(forked) << forked.error().message();
  auto copied = forkLines(path(forked->SessionID));
  ASSERT_EQ(copied.size(), 5u);  // three entries, the tag, the title
  // Starts empty to match the null parent of the first copy; afterwards it holds the new uuid of
  // the entry before, so the loop proves that links were rewritten along with the ids.
  std::string previous;
  const char* old[] = {"u1", "a1", "u2"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(forkStr(copied[i].Get("forkedFrom").Get("messageUuid")), old[i]);
    EXPECT_EQ(forkStr(copied[i].Get("forkedFrom").Get("sessionId")), kSource);
    EXPECT_EQ(forkStr(copied[i].Get("sessionId")), forked->SessionID);
    EXPECT_FALSE(copied[i].Get("isSidechain").AsBool());
    EXPECT_EQ(forkStr(copied[i].Get("parentUuid")), previous);
    previous = forkStr(copied[i].Get("uuid"));
    EXPECT_NE(previous, old[i]);
  }
  EXPECT_EQ(forkStr(copied[3].Get("tag")), "t1");
  EXPECT_EQ(forkStr(copied[4].Get("customTitle")), "remember 42 (Branch)");
  // The source is unchanged, yet the title moves on to "Branch 2", so the number depends on the
  // forks already present.
  auto second = store_->Fork({.SourceID = kSource, .CWD = cwd_});
  ASSERT_TRUE(second);
  EXPECT_EQ(forkStr(forkLines(path(second->SessionID)).back().Get("customTitle")), "remember 42 (Branch 2)");

  auto upTo = store_->Fork({.SourceID = kSource, .CWD = cwd_, .UpToUUID = "a1"});
  ASSERT_TRUE(upTo);
  EXPECT_EQ(forkLines(path(upTo->SessionID)).size(), 4u);  // u1, a1, tag, title
  // A sidechain entry is not a valid place to cut, even though its uuid stands in the source file.
  EXPECT_EQ(store_->Fork({.SourceID = kSource, .CWD = cwd_, .UpToUUID = "s1"}).error().message(),
            std::string("session: message s1 not found in session ") + kSource);
  EXPECT_EQ(store_->Fork({.SourceID = "nope", .CWD = cwd_}).error().message(), "session: invalid session id \"nope\"");
}

TEST_F(ForkTest, ATargetIdIsForkedOnce) {
  source(entry("user", "u1", "", "hello"));
  // Sized up front so that the two threads write to separate elements and need no lock. A failed
  // fork becomes an empty id through value_or and fails the comparison below.
  std::vector<std::string> ids(2);
  std::thread a([&] { ids[0] = store_->Fork({.SourceID = kSource, .CWD = cwd_, .TargetID = kTarget}).value_or(ForkResult{}).SessionID; });
  std::thread b([&] { ids[1] = store_->Fork({.SourceID = kSource, .CWD = cwd_, .TargetID = kTarget}).value_or(ForkResult{}).SessionID; });
  a.join();
  b.join();
  // Whichever call comes second gets the existing fork back as a success, not an "already exists"
  // error.
  EXPECT_EQ(ids[0], kTarget);
  EXPECT_EQ(ids[1], kTarget);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(project_)) files += e.path().extension() == ".jsonl";
  EXPECT_EQ(files, 2u);  // the source and one fork, no temporary left
  EXPECT_EQ(forkLines(path(kTarget)).size(), 2u);

  const std::string unrelated = "0f8fa3a2-1d3b-4c8e-9a4b-0000000000c1";
  // This file has the wanted target name but doesn't descend from the source, so it must be
  // refused and not be handed back as an earlier fork.
  std::ofstream(path(unrelated)) << entry("user", "x1", "", "other");
  EXPECT_EQ(store_->Fork({.SourceID = kSource, .CWD = cwd_, .TargetID = unrelated}).error().message(),
            "session: target session " + unrelated + " already exists and is not a fork of " + kSource);
}

TEST_F(ForkTest, PlanSlugsAreCopiedOnlyWhenSafe) {
  dir_.WriteFile("config/plans/plan-a.md", "the plan");
  // Seen from config/plans, the slug "../x" would lead to this file. It exists so that a refusal
  // can't be explained by a missing plan.
  dir_.WriteFile("config/x.md", "outside");
  source(entry("user", "u1", "", "hello", R"(,"slug":"plan-a")"));
  auto forked = store_->Fork({.SourceID = kSource, .CWD = cwd_});
  ASSERT_TRUE(forked);
  ASSERT_TRUE(forked->PlanSlug.starts_with("fork-")) << forked->PlanSlug;
  // "fork-" takes 5 characters, which leaves 8 for the generated part.
  EXPECT_EQ(forked->PlanSlug.size(), 13u);
  EXPECT_EQ(dir_.ReadFile("config/plans/" + forked->PlanSlug + ".md"), "the plan");
  EXPECT_EQ(forkStr(forkLines(path(forked->SessionID)).front().Get("slug")), forked->PlanSlug);

  source(entry("user", "u1", "", "hello", R"(,"slug":"../x")"));
  auto unsafe = store_->Fork({.SourceID = kSource, .CWD = cwd_});
  ASSERT_TRUE(unsafe);
  EXPECT_EQ(unsafe->PlanSlug, "");
  EXPECT_FALSE(forkLines(path(unsafe->SessionID)).front().Has("slug"));
}

TEST_F(ForkTest, Rename) {
  source(entry("user", "u1", "", "hello"));
  EXPECT_EQ(store_->Rename(kSource, "  ", cwd_).error().message(), "session: title must be non-empty");
  ASSERT_TRUE(store_->Rename(kSource, " Demo ", cwd_));
  EXPECT_EQ(forkStr(forkLines(path(kSource)).back().Get("customTitle")), "Demo");
  // Creates an empty transcript. Rename reports such a session as not found and doesn't start it
  // with a title line.
  std::ofstream(path(kTarget)) << "";
  EXPECT_EQ(store_->Rename(kTarget, "x", "").error().message(), std::string("session: session ") + kTarget + " not found");
}

}  // namespace
}  // namespace quarn::session
