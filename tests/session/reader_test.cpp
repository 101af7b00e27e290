/*
 * Reads transcripts back, from raw bytes to the conversation they stand for. Loading a file may
 * cut away what lies before the last compaction boundary; parsing sorts the lines into metadata
 * and entries; chain building picks a leaf and follows parent links back to the start, then
 * repairs what a plain walk would lose. LoadLog and LatestSessionID sit on top and find the right
 * file of a project first. Most cases are short inline transcripts, where the order of the lines
 * matters because later branches win.
 */
#include <sys/time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "session/catalog.h"
#include "session/chain.h"
#include "session/internal.h"
#include "session/paths.h"
#include "session/store.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::session {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;
using quarn::testing::TempDir;

constexpr std::string_view kSID = "0f8fa3a2-1d3b-4c8e-9a4b-0123456789ab";

std::vector<std::string> uuids(const std::vector<jsonvalue::Object>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(jsonvalue::StringValue(e.Get("uuid")));
  return out;
}

// The empty session id turns filtering off, so the inline transcripts needn't carry a sessionId.
std::vector<jsonvalue::Object> parse(std::string_view data) { return loadTranscript(data, "").Entries; }

TEST(TranscriptReading, LargeFilesAreCutAtTheLastPlainBoundary) {
  TempDir dir;
  const std::string meta = R"({"type":"custom-title","customTitle":"T","sessionId":"s"})" "\n"
                           R"({"type":"tag","tag":"x","sessionId":"s"})" "\n"
                           R"({"type":"pr-link","prNumber":7,"sessionId":"s"})" "\n"
                           R"({"type":"file-history-snapshot","messageId":"m"})" "\n";
  const std::string boundary = R"({"type":"system","subtype":"compact_boundary","uuid":"K"})" "\n";
  const std::string after = R"({"type":"user","uuid":"U","parentUuid":"K"})" "\n";
  // Builds a file of exactly the wanted size by padding the old entry. The 3 in the fixed part
  // stands for the closing quote, brace and newline that follow the padding, so these must change
  // together.
  auto fileOf = [&](size_t size) {
    std::string head = meta + R"({"type":"user","uuid":"old","pad":")";
    const size_t fixed = head.size() + 3 + boundary.size() + after.size();
    head += std::string(size - fixed, 'p') + "\"}\n";
    return head + boundary + after;
  };
  // The limit is 5 * 1024 * 1024 bytes. The first file meets it exactly and comes back byte for
  // byte; the second is one byte longer and is cut.
  const std::string whole = fileOf(5242880), over = fileOf(5242881);
  ASSERT_EQ(whole.size(), 5242880u);
  std::ofstream(dir.Join("whole.jsonl")) << whole;
  std::ofstream(dir.Join("over.jsonl")) << over;
  EXPECT_EQ(readTranscriptContentForLoad(dir.Join("whole.jsonl").string()).value(), whole);
  // The old user entry goes, and so does the file-history snapshot. The title, tag and pull
  // request lines stay although they precede the boundary, since they describe the whole session.
  EXPECT_EQ(readTranscriptContentForLoad(dir.Join("over.jsonl").string()).value(),
            R"({"type":"custom-title","customTitle":"T","sessionId":"s"})" "\n"
            R"({"type":"tag","tag":"x","sessionId":"s"})" "\n"
            R"({"type":"pr-link","prNumber":7,"sessionId":"s"})" "\n" +
                boundary + after);
  // Only the start of the message is compared, because its end depends on the platform's error
  // text.
  auto missing = readTranscriptContentForLoad(dir.Join("none.jsonl").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("session: open session log failed: ")) << missing.error().message();
}

TEST(TranscriptReading, MetadataLinesKeptBeforeABoundary) {
  // A line counts by its own top-level "type" as a decode reads it, however
  // its text is written.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"type":"tag","tag":"x"})", true},
      {R"(  {"sessionId":"s", "type" : " summary ","n":1}  )", true},
      {R"({"type":"\u0074ag"})", true},
      {R"({"\u0074ype":"mode","message":{"type":"text"}})", true},
      {R"({"\u0074ype":"mode"})", false},  // no "type" as written
      {R"({"a":[1,{"b":"}]\"{"}],"c":"\\","type":"pr-link"})", true},
      {R"({"type":"agent-setting","agentSetting":"a"})", true},
      {R"({"type":"user","message":{"type":"tag","content":"\"type\":\"tag\""}})", false},
      {R"({"message":{"type":"custom-title"}})", false},
      {R"({"type":"tags"})", false},
      {R"({"type":["tag"]})", false},
      {R"({"type":7})", false},
      {R"({"type":"tag")", false},
      {R"({"type":"tag"} {})", false},
      {R"({"type":"tag",})", false},
      {R"(["type","tag"])", false},
  };
  // Two things must hold for a line to be kept: the characters "type" in quotes occur somewhere in
  // it, and a full decode gives a known metadata type at the top level. The row with an escaped
  // key and a nested "type" passes both; the same row without the nested one fails the first.
  // Blanks around the value are ignored, as in " summary ". A cut line, a trailing comma or a
  // second value after the object makes the line count as no metadata.
  for (const auto& [line, kept] : cases) EXPECT_EQ(isPreBoundaryMetadataLine(line), kept) << line;
}

TEST(TranscriptReading, MetadataAndSkippedLines) {
  const std::string data = R"({"type":"custom-title","customTitle":" ","aiTitle":"  ai  ","sessionId":"s"})" "\n"
                           R"({"type":"tag","tag":"other","sessionId":"o"})" "\n"
                           R"({"type":"content-replacement","agentId":"a","sessionId":"s","replacements":[{"k":1}]})" "\n"
                           R"({"type":"progress","uuid":"P1","parentUuid":"A"})" "\n"
                           R"({"type":"progress","uuid":"P2","parentUuid":"P1"})" "\n"
                           "[1,2]\n"
                           R"({"type":"assistant","uuid":"A","message":{"content":[],"usage":{"n":12345678901234567890}}})" "\n"
                           R"({"type":"user","uuid":"B","parentUuid":"P2"})" "\r\n"
                           R"({"type":"user","uuid":"C","parentUu)";
  LoadedTranscript t = loadTranscript(data, "s");
  // The blank customTitle doesn't hide the aiTitle behind it, and the title is trimmed.
  EXPECT_EQ(t.CustomTitles.at("s"), "ai");
  // Loaded for session "s", the tag of session "o" is left out; the last check of this test loads
  // the same data unfiltered and finds it.
  EXPECT_FALSE(t.Tags.contains("o"));
  // The record names session "s" but also an agent, and so isn't counted among the session's own
  // replacements.
  EXPECT_EQ(t.ContentReplacements.size(), 0u);
  EXPECT_EQ(uuids(t.Entries), (std::vector<std::string>{"A", "B"}));
  // Progress lines are not entries, so links through them are bridged: B points to P2, P2 to P1,
  // and P1 to A. Without this B would lose its parent and the chain would break there. A stands
  // after both progress lines in the file, so the order of lines must not matter.
  EXPECT_EQ(jsonvalue::StringValue(t.Entries[1].Get("parentUuid")), "A");
  // The number is above the signed 64-bit range, and a double would round it. It has to survive
  // decoding and encoding digit by digit.
  EXPECT_NE(Json(t.Entries[0]).find("12345678901234567890"), std::string::npos) << "exact numbers";
  EXPECT_EQ(t.SkippedLines, (std::vector<size_t>{6, 9}));
  EXPECT_EQ(loadTranscript(data, "").Tags.at("o"), "other");
}

TEST(TranscriptReading, ParallelToolResultsArePutBack) {
  // One assistant message, "m", was stored in two parts, and each part has its own tool result.
  // Walking back from N gives R2, A2, A1 and misses R1, which hangs off the first part.
  auto chain = BuildConversationChain(parse(
      R"({"type":"assistant","uuid":"A1","message":{"id":"m","content":[]}})" "\n"
      R"({"type":"assistant","uuid":"A2","parentUuid":"A1","message":{"id":"m","content":[]}})" "\n"
      R"({"type":"user","uuid":"R1","parentUuid":"A1","message":{"content":[{"type":"tool_result"}]}})" "\n"
      R"({"type":"user","uuid":"R2","parentUuid":"A2","message":{"content":[{"type":"tool_result"}]}})" "\n"
      R"({"type":"assistant","uuid":"N","parentUuid":"R2","message":{"id":"n","content":[]}})" "\n"));
  // The lost result R1 goes in after the last part of the message and before R2, so both results
  // follow the complete message.
  EXPECT_EQ(uuids(chain), (std::vector<std::string>{"A1", "A2", "R1", "R2", "N"}));
}

TEST(TranscriptReading, LeafChoice) {
  // The later branch wins; a meta leaf loses to a plain one.
  auto chain = BuildConversationChain(parse(
      R"({"type":"assistant","uuid":"A"})" "\n"
      R"({"type":"user","uuid":"U1","parentUuid":"A"})" "\n"
      R"({"type":"user","uuid":"U2","parentUuid":"A"})" "\n"
      R"({"type":"user","uuid":"M","parentUuid":"A","isMeta":true})" "\n"
      R"({"type":"system","uuid":"S","parentUuid":"U2"})" "\n"));
  // U1, S and M are the three ends. M comes last among the plain children of A but is meta, so it
  // is passed over; S leads back to U2, which is later than U1.
  EXPECT_EQ(uuids(chain), (std::vector<std::string>{"A", "U2", "S"}));
}

// Runs small transcripts through parsing and chain building together. In the first, the second "A"
// points to B; were it to replace the first one, A and B would form a loop.
TEST(TranscriptReading, ChainCorners) {
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::string> chain;
  };
  // In the loop case the parent 7 is a number and is matched as the string "7". The walk starts at
  // X and goes to 8, 7 and 9; the next parent is 8 again, which has been visited, so it stops
  // there. Reversed, this gives 9, 7, 8, X.
  const Case cases[] = {
      {"the first entry of a uuid counts",
       R"({"type":"user","uuid":"A"})" "\n" R"({"type":"user","uuid":"B","parentUuid":"A"})" "\n"
       R"({"type":"user","uuid":"A","parentUuid":"B"})" "\n",
       {"A", "B"}},
      {"a sidechain leaf loses to a plain one, a later system leaf leads back to its message",
       R"({"type":"user","uuid":"R"})" "\n" R"({"type":"assistant","uuid":"P","parentUuid":" R "})" "\n"
       R"({"type":"user","uuid":"S","parentUuid":"R","isSidechain":true})" "\n"
       R"({"type":"system","uuid":"Y","parentUuid":"P"})" "\n",
       {"R", "P", "Y"}},
      {"a parent written as a number, a loop cut",
       R"({"type":"user","uuid":"7","parentUuid":"9"})" "\n" R"({"type":"assistant","uuid":"8","parentUuid":7})" "\n"
       R"({"type":"user","uuid":"9","parentUuid":"8"})" "\n" R"({"type":"user","uuid":"X","parentUuid":"8"})" "\n",
       {"9", "7", "8", "X"}},
      {"a split message's parts and results off the chain, by time",
       R"({"type":"assistant","uuid":"A1","message":{"id":"m","content":[]},"timestamp":"2"})" "\n"
       R"({"type":"assistant","uuid":"A4","parentUuid":"A1","message":{"id":"m","content":[]},"timestamp":"2"})" "\n"
       R"({"type":"assistant","uuid":"A3","parentUuid":"A1","message":{"id":"m","content":[]},"timestamp":"1"})" "\n"
       R"({"type":"assistant","uuid":"A2","parentUuid":"A1","message":{"id":"m","content":[]},"timestamp":"3"})" "\n"
       R"({"type":"user","uuid":"R3","parentUuid":"A3","message":{"content":[{"type":"tool_result"}]}})" "\n"
       R"({"type":"user","uuid":"R2","parentUuid":"A2","message":{"content":[{"type":"tool_result"}]}})" "\n",
       {"A1", "A2", "A3", "A4", "R3", "R2"}},
      {"only sidechains", R"({"type":"user","uuid":"S","isSidechain":true})" "\n", {"S"}},
      {"no message", R"({"type":"system","uuid":"K"})" "\n", {}},
  };
  // In the case of the split message the walk from R2 yields A1, A2, R2. The missing parts come in
  // after A2 in order of time, A3 at "1" before A4 at "2", and then R3 before R2. A transcript
  // with nothing but sidechains still gives a chain, whereas one with only a system entry gives
  // none.
  for (const Case& c : cases) EXPECT_EQ(uuids(BuildConversationChain(parse(c.lines))), c.chain) << c.name;
}

TEST(TranscriptReading, PreservedSegmentsAndSnips) {
  // The boundary K says that B to C survived the compaction and belongs after S. So B is linked to
  // S, and D, which had followed S, is linked to C. A lies before the preserved part and drops
  // out.
  auto relinked = parse(
      R"({"type":"user","uuid":"A"})" "\n"
      R"({"type":"assistant","uuid":"B","parentUuid":"A","message":{"usage":{"input_tokens":5}}})" "\n"
      R"({"type":"user","uuid":"C","parentUuid":"B"})" "\n"
      R"({"type":"system","subtype":"compact_boundary","uuid":"K","parentUuid":"C","compactMetadata":{"preservedSegment":{"anchorUuid":"S","headUuid":"B","tailUuid":"C"}}})" "\n"
      R"({"type":"user","uuid":"S","parentUuid":"K"})" "\n"
      R"({"type":"assistant","uuid":"D","parentUuid":"S"})" "\n");
  auto chain = BuildConversationChain(relinked);
  EXPECT_EQ(uuids(chain), (std::vector<std::string>{"K", "S", "B", "C", "D"}));
  // B is a preserved assistant entry whose usage belongs to the time before the compaction. It is
  // reset so that those tokens aren't counted again, and the three counters it lacked are added as
  // 0.
  EXPECT_EQ(Json(chain[2].Get("message").Get("usage")),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})");
  // X removes B, and C must then be linked to B's parent A. Dropping B alone would end the walk at
  // C.
  auto snipped = parse(R"({"type":"user","uuid":"A"})" "\n"
                       R"({"type":"user","uuid":"B","parentUuid":"A"})" "\n"
                       R"({"type":"user","uuid":"C","parentUuid":"B"})" "\n"
                       R"({"type":"system","uuid":"X","parentUuid":"C","snipMetadata":{"removedUuids":["B"]}})" "\n");
  EXPECT_EQ(uuids(BuildConversationChain(snipped)), (std::vector<std::string>{"A", "C", "X"}));
}

TEST(TranscriptReading, LoadLogFindsTheSessionOfItsProject) {
  TempDir dir;
  const std::string cwd = dir.MakeDir("cwd").string();
  auto store = NewStore(dir.Join("config").string());
  // An id that is no UUID and a session without a file both give a success with no log, so the
  // caller can tell "nothing there" from a failed read.
  EXPECT_FALSE(store->LoadLog("not-a-uuid", cwd).value().has_value());
  EXPECT_FALSE(store->LoadLog(kSID, cwd).value().has_value());
  const std::string project = ProjectDir(dir.Join("config").string(), cwd);
  std::filesystem::create_directories(project);
  // The stream is a temporary that closes at the end of this statement, which puts the transcript
  // on disk before LoadLog opens it.
  std::ofstream(project + "/" + std::string(kSID) + ".jsonl")
      << R"({"type":"mode","mode":"coordinator","sessionId":")" << kSID << "\"}\n"
      << R"({"type":"user","uuid":"U","cwd":"/p","slug":"plan-a","sessionId":")" << kSID
      << R"(","message":{"role":"user","content":"hi"}})" "\n"
      << R"({"type":"assistant","uuid":"A","parentUuid":"U","sessionId":")" << kSID
      << R"(","message":{"role":"assistant","content":[{"type":"tool_use","name":"ExitPlanMode","input":{"plan":"P"}}]}})" "\n";
  auto log = store->LoadLog(kSID, cwd).value();
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->Mode, "coordinator");
  EXPECT_EQ(log->SessionID, kSID);
  EXPECT_EQ(log->LeafUUID, "A");
  // Taken from the cwd recorded in the entry, not from the directory passed to LoadLog.
  EXPECT_EQ(log->ProjectPath, "/p");
  EXPECT_EQ(log->PlanSlug, "plan-a");
  // Not the length of the chain, which holds two entries.
  EXPECT_EQ(log->MessageCount, 1);
  EXPECT_EQ(uuids(log->Messages), (std::vector<std::string>{"U", "A"}));
  // The plan text comes from the input of the ExitPlanMode tool call, so it can be recovered
  // without the plan file.
  EXPECT_EQ(RecoverPlanContentFromLog(log).value_or(""), "P");
  EXPECT_TRUE(store->LoadLog(kSID, "").value().has_value()) << "a blank directory searches every project";
  // The same slug rule as for a fork: this one would climb out of the plans directory. The session
  // itself must still load.
  std::ofstream(project + "/" + std::string("0f8fa3a2-1d3b-4c8e-9a4b-0123456789ff") + ".jsonl")
      << R"({"type":"user","uuid":"Q","slug":"../x","sessionId":"0f8fa3a2-1d3b-4c8e-9a4b-0123456789ff"})" "\n";
  auto slugged = store->LoadLog("0f8fa3a2-1d3b-4c8e-9a4b-0123456789ff", cwd).value();
  ASSERT_TRUE(slugged.has_value());
  EXPECT_EQ(slugged->PlanSlug, "") << "a slug that leaves the plans directory is dropped";
}

}  // namespace
}  // namespace quarn::session

namespace quarn::session {
namespace {

// Three of the five files are decoys with newer times than the right answer, so sorting by time
// alone would pick a wrong one.
TEST(SessionCatalog, TheLatestSessionIsTheNewestTranscriptOfTheProject) {
  TempDir dir;
  const std::string cwd = dir.MakeDir("cwd").string();
  const std::string config = dir.Join("config").string();
  // Nothing has been created below the configuration directory yet, and this gives an empty id
  // instead of an error.
  EXPECT_EQ(LatestSessionID(config, cwd), "");
  const std::string project = ProjectDir(config, cwd);
  std::filesystem::create_directories(project);
  const std::string older = "0f8fa3a2-1d3b-4c8e-9a4b-00000000000a", newer = "0f8fa3a2-1d3b-4c8e-9a4b-00000000000b";
  const char* prompt = R"({"type":"user","message":{"role":"user","content":"hi"}})" "\n";
  // "default" is no session UUID, the file ending in d holds no message and the one ending in c is
  // empty. They are dated 3000, 5000 and 4000; among the usable ones 2000 beats 1000.
  for (const auto& [name, content, time] : {std::tuple{older, prompt, 1000}, {newer, prompt, 2000},
                                            {std::string("default"), prompt, 3000},
                                            {std::string("0f8fa3a2-1d3b-4c8e-9a4b-00000000000d"), "{}\n", 5000},
                                            {std::string("0f8fa3a2-1d3b-4c8e-9a4b-00000000000c"), "", 4000}}) {
    const std::string path = project + "/" + name + ".jsonl";
    std::ofstream(path) << content;
    // The times are set by hand because files written in one quick loop could end up with the same
    // time. This must come after the write, which would set the time again.
    struct timeval tv[2] = {{time, 0}, {time, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
  EXPECT_EQ(LatestSessionID(config, cwd), newer);
}

}  // namespace
}  // namespace quarn::session
