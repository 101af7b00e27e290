/*
 * Drives the recorder that writes transcripts, by handing it outbound payloads and received
 * messages and then reading the files back. The recorder holds the current session id and the uuid
 * of the last main entry, with a separate tail per sidechain agent, and links new entries to them.
 * The same state moves on when persistence is off, though nothing reaches the disk. Tests of
 * resuming and of re-appended metadata write to the transcript behind the recorder's back, so
 * there the order of creating the recorder, writing and calling matters.
 */
#include "session/recorder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "session/internal.h"
#include "session/paths.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::session {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;

TEST(Recorder, ResolvesIdsAndStampsPayloads) {
  // A blank working directory becomes ".", and the Resume id is trimmed and wins over the fallback
  // passed to CurrentSessionID.
  auto r = NewRecorder({.CWD = " ", .Resume = " res ", .DisablePersistence = true});
  EXPECT_EQ(r->CWD(), ".");
  EXPECT_EQ(r->CurrentSessionID("fb"), "res");
  // A null object gives a null payload and no error, and it leaves the chain as it was: the first
  // real payload below still has no parent.
  auto empty = r->PrepareOutboundPayload(jsonvalue::Object(), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsNull());

  // "given" is a mere fallback and isn't used, since the recorder already knows "res". What the
  // payload lacks is stamped on: session id, uuid and timestamp. The parent is left out entirely
  // at the start of a chain.
  auto first = r->PrepareOutboundPayload(Obj(R"({"type":"user"})"), "given");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(jsonvalue::StringValue(first->Get("session_id")), "res");
  EXPECT_EQ(jsonvalue::StringValue(first->Get("uuid")).size(), 36u);
  EXPECT_TRUE(first->Get("timestamp").IsString());
  EXPECT_FALSE(first->Has("parentUuid"));

  // Values the payload brings itself are kept, and only the parent is added. Its session_id also
  // becomes the recorder's current one.
  auto second = r->PrepareOutboundPayload(Obj(R"({"type":"user","session_id":"own","uuid":"u2","timestamp":"t"})"), "");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Json(*second), std::string(R"({"parentUuid":")") + jsonvalue::StringValue(first->Get("uuid")) +
                               R"(","session_id":"own","timestamp":"t","type":"user","uuid":"u2"})");
  EXPECT_EQ(r->CurrentSessionID(""), "own");

  // With no id in the configuration, the payload or the fallback there is nothing to stamp, so the
  // call fails.
  auto none = NewRecorder({.DisablePersistence = true});
  auto failed = none->PrepareOutboundPayload(Obj(R"({"type":"user"})"), "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), kErrSessionIDEmpty);
}

constexpr std::string_view kRecorderSID = "0f8fa3a2-1d3b-4c8e-9a4b-0123456789ab";
constexpr std::string_view kOther = "0f8fa3a2-1d3b-4c8e-9a4b-0123456789cd";

// A recorder over a configuration directory of its own.
struct RecorderFixture {
  quarn::testing::TempDir dir;
  // Its initializer uses dir, so it has to be declared after it.
  std::string cwd = dir.MakeDir("cwd").string();

  // Overrides the two directories in whatever configuration is passed. Repeated calls give
  // separate recorders over the same files, which is how a test continues or compares a
  // transcript.
  std::shared_ptr<Recorder> make(Config c = {}) {
    c.CWD = cwd;
    c.ConfigDir = dir.Join("config").string();
    return NewRecorder(std::move(c));
  }
  std::string path(std::string_view sid) const { return transcriptPath(dir.Join("config").string(), cwd, sid); }
  std::string read(std::string_view sid) const {
    std::ifstream in(path(sid), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Decodes the transcript strictly in file order and expects complete lines, each ended by a
  // newline. An undecodable line is reported with its first 200 characters only, since some tests
  // write very long ones.
  std::vector<jsonvalue::Object> entries(std::string_view sid) const {
    std::vector<jsonvalue::Object> out;
    std::string text = read(sid);
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      jsonvalue::Object o = Obj(text.substr(at, nl - at));
      EXPECT_FALSE(o.IsNull()) << text.substr(at, nl - at).substr(0, 200);
      out.push_back(o);
      at = nl + 1;
    }
    return out;
  }
};

// A message that can't be decoded marks the test as failed and yields an empty message, so the
// caller runs on.
protocol::ReceivedMessage message(std::string_view wire) {
  auto m = protocol::DecodeMessage(Obj(wire));
  EXPECT_TRUE(m.has_value()) << wire;
  return m.value_or(protocol::ReceivedMessage{});
}

std::string str(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

TEST(FileRecorder, WritesDefaultWhenNoIDIsKnown) {
  RecorderFixture f;
  auto r = f.make();
  // The first argument is the session id to fall back on. Here nothing else is known, so it names
  // the file too.
  ASSERT_TRUE(r->RecordReceivedMessage("default", message(R"({"type":"assistant","message":{"role":"assistant","content":[]}})")));
  auto entries = f.entries("default");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(str(entries[0].Get("sessionId")), "default");
  // A stored entry spells out the null parent, unlike the outbound payload, which leaves the key
  // away.
  EXPECT_TRUE(entries[0].Has("parentUuid")) << "null for a chain start";
  EXPECT_EQ(str(entries[0].Get("uuid")).size(), 36u);
}

TEST(FileRecorder, ATitleIsWrittenOncePerValidSession) {
  RecorderFixture f;
  auto untitled = f.make({.Title = "T"});
  ASSERT_TRUE(untitled->RecordReceivedMessage("default", message(R"({"type":"user","message":{"role":"user","content":"a"}})")));
  EXPECT_EQ(f.entries("default").size(), 1u) << "\"default\" is no session uuid: no title";
  // This recorder has a real session id. The title is written right after the first entry and not
  // again after the second, which makes 3 lines for 2 payloads.
  auto titled = f.make({.SessionID = std::string(kRecorderSID), .Title = " T "});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(titled->PrepareOutboundPayload(Obj(R"({"type":"user","message":{"role":"user","content":"a"}})"), ""));
  }
  auto entries = f.entries(kRecorderSID);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(jsonvalue::Stringify(entries[1]),
            R"({"customTitle":"T","sessionId":")" + std::string(kRecorderSID) + R"(","type":"custom-title"})");
  // The title line stands between the two messages but has no place in the chain: the second
  // message links to the first.
  EXPECT_EQ(str(entries[2].Get("parentUuid")), str(entries[0].Get("uuid")));
}

TEST(FileRecorder, MetadataIsAppendedAgainFromTheStoredLog) {
  RecorderFixture f;
  auto plain = f.make({.SessionID = std::string(kRecorderSID)});
  ASSERT_TRUE(plain->RecordReceivedMessage("", message(R"({"type":"user","message":{"role":"user","content":"a"}})")));
  ASSERT_TRUE(plain->ReAppendMetadata(""));
  EXPECT_EQ(f.entries(kRecorderSID).size(), 1u) << "nothing known: nothing written";
  // Created before the lines below are appended, so "Stored" can only come from reading the file
  // again at the time of the call. It then wins over the configured title.
  auto titled = f.make({.SessionID = std::string(kRecorderSID), .Title = "Configured"});
  std::ofstream(f.path(kRecorderSID), std::ios::app)
      << R"({"type":"custom-title","customTitle":"Stored","sessionId":")" << kRecorderSID << "\"}\n"
      << R"({"type":"tag","tag":"t","sessionId":")" << kRecorderSID << "\"}\n";
  ASSERT_TRUE(titled->ReAppendMetadata(kRecorderSID));
  auto entries = f.entries(kRecorderSID);
  // One message, the two lines written by hand and the two appended again: 1 + 2 + 2.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(str(entries[3].Get("customTitle")), "Stored");
  EXPECT_EQ(str(entries[4].Get("tag")), "t");
}

TEST(FileRecorder, ChainsMainAndSidechainEntries) {
  RecorderFixture f;
  auto r = f.make({.SessionID = std::string(kRecorderSID)});
  // An outbound payload is both returned to the caller and stored.
  auto user = r->PrepareOutboundPayload(Obj(R"({"type":"user","message":{"role":"user","content":"hi"}})"), "");
  ASSERT_TRUE(user.has_value());
  const std::string u = str(user->Get("uuid"));
  // The stored line carries sessionId; the payload that goes out keeps to session_id.
  EXPECT_FALSE(user->Has("sessionId"));
  // Sent twice without a uuid, so the recorder generates two different ones. Both entries belong
  // in the file of agent a1 and must not move the main tail.
  const std::string side = R"({"type":"assistant","isSidechain":true,"agentId":"a1","message":{"role":"assistant","content":[]}})";
  ASSERT_TRUE(r->RecordReceivedMessage("default", message(side)));
  ASSERT_TRUE(r->RecordReceivedMessage("default", message(side)));
  ASSERT_TRUE(r->RecordReceivedMessage("default", message(R"({"type":"user","uuid":"t1","sourceToolAssistantUUID":"src","message":{"role":"user","content":"x"}})")));
  ASSERT_TRUE(r->PrepareOutboundPayload(Obj(R"({"type":"progress","uuid":"p1"})"), ""));
  ASSERT_TRUE(r->RecordReceivedMessage("default", message(R"({"type":"assistant","uuid":"a2","message":{"role":"assistant","content":[]}})")));
  auto main = f.entries(kRecorderSID);
  // The user message, t1, p1 and a2. Both sidechain entries are missing here because they went to
  // the agent's own file.
  ASSERT_EQ(main.size(), 4u);
  EXPECT_EQ(str(main[1].Get("parentUuid")), "src") << "the tool result's assistant stands in for the parent";
  EXPECT_EQ(str(main[2].Get("parentUuid")), "t1");
  EXPECT_EQ(str(main[3].Get("parentUuid")), "t1") << "progress never becomes the tail";
  std::ifstream in(SessionArtifactsDir(f.dir.Join("config").string(), f.cwd, kRecorderSID) + "/subagents/agent-a1.jsonl");
  std::string sideText((std::istreambuf_iterator<char>(in)), {});
  jsonvalue::Object first = Obj(sideText.substr(0, sideText.find('\n')));
  jsonvalue::Object second = Obj(sideText.substr(sideText.find('\n') + 1));
  EXPECT_EQ(str(first.Get("parentUuid")), "") << "a sidechain starts its own chain";
  EXPECT_EQ(str(second.Get("parentUuid")), str(first.Get("uuid")));
  // The uuid handed to the caller is the one on disk, so later references to it can be resolved.
  EXPECT_EQ(str(main[0].Get("uuid")), u);
}

TEST(FileRecorder, ResumingContinuesTheStoredChainPastAHugeOrCutLine) {
  RecorderFixture f;
  std::filesystem::create_directories(std::filesystem::path(f.path(kRecorderSID)).parent_path());
  {
    std::ofstream out(f.path(kRecorderSID), std::ios::binary);
    out << R"({"type":"user","uuid":"first","sessionId":")" << kRecorderSID << "\"}\n";
    // 3 << 20 is 3 MiB in a single line. The search for the last uuid has to get past it without
    // taking it for a broken one.
    out << R"({"type":"user","uuid":"huge","content":")" << std::string(3 << 20, 'x') << "\"}\n";
    out << R"({"type":"assistant","uuid":"cut","mess)";  // a killed writer
  }
  auto r = f.make({.Resume = std::string(kRecorderSID)});
  ASSERT_TRUE(r->RecordReceivedMessage("default", message(R"({"type":"assistant","message":{"role":"assistant","content":[]}})")));
  const std::string text = f.read(kRecorderSID);
  // The search starts at size - 2 to step over the final newline, and so finds the one before the
  // last line.
  const size_t last = text.rfind('\n', text.size() - 2);
  jsonvalue::Object added = Obj(text.substr(last + 1));
  // The cut line shows the uuid "cut" but never became a whole entry. Linking to it would leave
  // the new entry with a parent that no reader can load.
  EXPECT_EQ(str(added.Get("parentUuid")), "huge");
  EXPECT_EQ(str(added.Get("sessionId")), kRecorderSID);
  EXPECT_NE(text.find("\"mess\n{"), std::string::npos) << "the new entry starts on its own line";
}

// The recorder knows every uuid of the transcript it continues (found once,
// across read chunks and past a huge line) and every one it writes.
TEST(FileRecorder, KnowsTheUUIDsOfItsTranscript) {
  RecorderFixture f;
  std::filesystem::create_directories(std::filesystem::path(f.path(kRecorderSID)).parent_path());
  {
    std::ofstream out(f.path(kRecorderSID), std::ios::binary);
    // This line is 82 bytes long. The next one has 12 bytes before its padding of 65421, and 16
    // more up to the uuid key, which therefore starts at offset 65531. Its closing quote falls on
    // offset 65536, the first byte of the second 64 KiB. A change to the text of either line
    // shifts this, and the 115 must be adjusted to match.
    out << R"({"type":"user","uuid":"first","sessionId":")" << kRecorderSID << "\"}\n";
    // The key of this line's uuid stands across the first 64 KiB read.
    out << R"({"content":")" << std::string((1 << 16) - 115, 'x') << R"(","type":"user","uuid":"msg_1-1"})" << "\n";
    out << R"({"type":"assistant","uuid":"after-huge"})" << "\n";
  }
  auto r = f.make({.Resume = std::string(kRecorderSID)});
  for (std::string_view known : {"first", "msg_1-1", "after-huge"}) EXPECT_TRUE(r->HasTranscriptUUID(known)) << known;
  // Differs from a stored uuid in the last character only, so a match on a prefix would be caught.
  EXPECT_FALSE(r->HasTranscriptUUID("msg_1-2"));
  EXPECT_FALSE(r->HasTranscriptUUID(""));
  // Recorded after the lookups above, so a set of uuids gathered from the file once must also be
  // extended on each write.
  ASSERT_TRUE(r->RecordReceivedMessage(
      "default", message(R"({"type":"assistant","uuid":"msg_1-2","message":{"role":"assistant","content":[]}})")));
  EXPECT_TRUE(r->HasTranscriptUUID("msg_1-2"));
}

TEST(FileRecorder, ASessionSwitchMovesTheTranscript) {
  RecorderFixture f;
  auto r = f.make({.SessionID = std::string(kRecorderSID)});
  // Three calls lead to one mode line: the repeated "normal" adds nothing, and neither does
  // "Coordinator", although both calls succeed.
  ASSERT_TRUE(r->RecordMode("", "normal"));
  ASSERT_TRUE(r->RecordMode("", "normal"));
  ASSERT_TRUE(r->RecordMode("", "Coordinator"));
  ASSERT_TRUE(r->RecordReceivedMessage("default", message(R"({"type":"user","uuid":"u1","message":{"role":"user","content":"a"}})")));
  // The message names another session, and the whole transcript goes with it. The old file
  // disappears, the earlier mode line is rewritten with the new id, and the chain carries on from
  // u1.
  ASSERT_TRUE(r->RecordReceivedMessage("default", message(std::string(R"({"type":"user","uuid":"u2","session_id":")") + std::string(kOther) + R"(","message":{"role":"user","content":"b"}})")));
  EXPECT_FALSE(std::filesystem::exists(f.path(kRecorderSID)));
  auto moved = f.entries(kOther);
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(jsonvalue::Stringify(moved[0]), R"({"mode":"normal","sessionId":")" + std::string(kOther) + R"(","type":"mode"})");
  EXPECT_EQ(str(moved[2].Get("parentUuid")), "u1");
  EXPECT_EQ(r->CurrentSessionID(""), kOther);

  // Session ids become file names, so a bad one is refused on each way in: received message,
  // direct update and outbound payload. The escaped NUL is decoded first and then shown as \x00 in
  // the message.
  auto bad = r->RecordReceivedMessage("default", message(R"({"type":"user","session_id":"../x","message":{"role":"user","content":"c"}})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(session: invalid session id "../x")");
  EXPECT_EQ(r->UpdateSessionID("a/b").error().message(), R"(session: invalid session id "a/b")");
  EXPECT_EQ(r->PrepareOutboundPayload(Obj(R"({"type":"user","session_id":"x\u0000y"})"), "").error().message(),
            R"(session: invalid session id "x\x00y")");
  // None of the refused ids may have replaced the current one.
  EXPECT_EQ(r->CurrentSessionID(""), kOther);
  EXPECT_EQ(ValidateConfig({.SessionID = "../../x"}).error().message(), R"(session: invalid session id "../../x")");
  // Without persistence no file is named after the id, so the same value passes.
  EXPECT_TRUE(ValidateConfig({.SessionID = "../../x", .DisablePersistence = true}).has_value());
}

TEST(FileRecorder, RemovingTheTailFallsBackToTheLastStoredUUID) {
  RecorderFixture f;
  auto r = f.make({.SessionID = std::string(kRecorderSID)});
  ASSERT_TRUE(r->RecordReceivedMessage("default", message(R"({"type":"user","uuid":"u1","message":{"role":"user","content":"a"}})")));
  ASSERT_TRUE(r->RecordReceivedMessage("default", message(R"({"type":"user","uuid":"u2","message":{"role":"user","content":"b"}})")));
  // The blank session id stands for the recorder's current one. Since u2 was the tail, the tail
  // must step back to u1; otherwise u3 would be linked to an entry that is gone.
  ASSERT_TRUE(r->RemoveTranscriptMessage("", "u2"));
  EXPECT_EQ(r->Snapshot().LastUUID, "u1");
  ASSERT_TRUE(r->RecordReceivedMessage("default", message(R"({"type":"user","uuid":"u3","message":{"role":"user","content":"c"}})")));
  auto entries = f.entries(kRecorderSID);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(str(entries[1].Get("parentUuid")), "u1");
}

TEST(FileRecorder, WithoutPersistenceOnlyTheBookkeepingRuns) {
  RecorderFixture f;
  // The id would be refused with persistence on. Here it doesn't matter, because no path is built
  // from it.
  auto r = f.make({.SessionID = "../not/a/name", .DisablePersistence = true});
  auto first = r->PrepareOutboundPayload(Obj(R"({"type":"user"})"), "");
  ASSERT_TRUE(first.has_value());
  auto second = r->PrepareOutboundPayload(Obj(R"({"type":"user"})"), "");
  EXPECT_EQ(str(second->Get("parentUuid")), str(first->Get("uuid")));
  EXPECT_TRUE(str(first->Get("timestamp")).ends_with("Z"));
  // The size is still measured, 5 bytes for "hello", while the empty path tells the caller that no
  // file was written.
  auto persisted = r->PersistToolResultContent("", "toolu_1", jsonvalue::Value("hello"), 0);
  ASSERT_TRUE(persisted.has_value());
  EXPECT_EQ(persisted->Path, "");
  EXPECT_EQ(persisted->Size, 5);
  // Not even the directory is created.
  EXPECT_FALSE(std::filesystem::exists(f.dir.Join("config")));
}

// Without persistence the ids and tails move as they do when entries are
// written: the next outbound payload links to the same parents.
TEST(FileRecorder, WithoutPersistenceReceivedMessagesMoveTheTailsAsWrittenOnesDo) {
  RecorderFixture f;
  // Two recorders with the same id, of which one writes. The steps below go to both, and their
  // tails and session ids are compared after each one.
  auto written = f.make({.SessionID = std::string(kRecorderSID)});
  auto unwritten = f.make({.SessionID = std::string(kRecorderSID), .DisablePersistence = true});
  struct Step {
    const char* Wire;
    const char* Want;  // the main tail afterwards; "*" for a generated uuid
  };
  const std::string other(kOther);
  // Kept in a named string because the step table stores its c_str(), which must stay valid
  // through the loop. The blanks in " u4 " test that a uuid is trimmed before it becomes the tail.
  const std::string moved = R"({"type":"user","session_id":")" + other +
                            R"(","uuid":" u4 ","message":{"role":"user","content":"d"}})";
  // Results, tool progress and sidechain entries leave the main tail at "u1"; the attachment moves
  // it just as a user message does.
  const Step steps[] = {
      {R"({"type":"user","uuid":"u1","message":{"role":"user","content":"a"}})", "u1"},
      {R"({"type":"result","subtype":"success","uuid":"r1"})", "u1"},
      {R"({"type":"tool_progress","uuid":"p1"})", "u1"},
      {R"({"type":"assistant","uuid":"s1","isSidechain":true,"agentId":" a1 ","message":{"role":"assistant","content":[]}})", "u1"},
      {R"({"type":"attachment","uuid":"u2","attachment":{"type":"plan_mode"}})", "u2"},
      {R"({"type":"user","session_id":"   ","uuid":"u3","message":{"role":"user","content":"c"}})", "u3"},
      {moved.c_str(), "u4"},
      {R"({"type":"system","subtype":"informational","content":"x"})", "*"},
  };
  size_t at = 0;
  for (const auto& step : steps) {
    const auto m = message(step.Wire);
    ASSERT_TRUE(written->RecordReceivedMessage("default", m)) << step.Wire;
    ASSERT_TRUE(unwritten->RecordReceivedMessage("default", m)) << step.Wire;
    const std::string want = step.Want;
    // Each recorder makes up its own uuid here, so the two can't be equal and the length is
    // checked instead.
    if (want == "*") {
      EXPECT_EQ(unwritten->Snapshot().LastUUID.size(), 36u) << step.Wire;
    } else {
      EXPECT_EQ(written->Snapshot().LastUUID, want) << step.Wire;
      EXPECT_EQ(unwritten->Snapshot().LastUUID, want) << step.Wire;
    }
    EXPECT_EQ(unwritten->CurrentSessionID(""), written->CurrentSessionID("")) << step.Wire;
    // The sidechain's tail, before the session id moves on.
    if (++at != 6) continue;
    // The agent id was received as " a1 " and is asked for as "a1"; both must lead to the same
    // sidechain tail. This call moves that tail itself, so it is made once per recorder.
    for (auto& r : {written, unwritten}) {
      auto sidechain = r->PrepareOutboundPayload(Obj(R"({"type":"user","isSidechain":true,"agentId":"a1"})"), "");
      ASSERT_TRUE(sidechain.has_value());
      EXPECT_EQ(str(sidechain->Get("parentUuid")), "s1");
    }
  }
  EXPECT_EQ(unwritten->CurrentSessionID(""), kOther);
}

TEST(FileRecorder, UpdatingToTheSameSessionIDTrimsTheSlotsAndStillChecksIt) {
  RecorderFixture f;
  const std::string padded = " " + std::string(kRecorderSID) + " ";
  auto r = f.make({.Resume = padded, .SessionID = padded, .DisablePersistence = true});
  // The id is the same once trimmed, yet the update must still clean up both configuration slots,
  // which hold it with blanks.
  ASSERT_TRUE(r->UpdateSessionID(kRecorderSID));
  EXPECT_EQ(r->Snapshot().Config.SessionID, kRecorderSID);
  EXPECT_EQ(r->Snapshot().Config.Resume, kRecorderSID);
  ASSERT_TRUE(r->UpdateSessionID(padded));
  EXPECT_EQ(r->Snapshot().CurrentSessionID, kRecorderSID);

  // Updating to the value already held must not skip the check. The second round shows that a
  // failed update doesn't make the id acceptable.
  auto invalid = f.make({.SessionID = "a/b"});
  for (int i = 0; i < 2; ++i) {
    auto updated = invalid->UpdateSessionID("a/b");
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().message(), R"(session: invalid session id "a/b")");
  }
}

TEST(FileRecorder, ToolResultFiles) {
  RecorderFixture f;
  auto r = f.make({.SessionID = std::string(kRecorderSID)});
  const std::string results = SessionArtifactsDir(f.dir.Join("config").string(), f.cwd, kRecorderSID) + "/tool-results";
  // A string goes to a .txt file in full. The last argument limits the preview alone: 3 of the 5
  // bytes are shown, and HasMore says that the rest exists.
  auto text = r->PersistToolResultContent("", "toolu_1", jsonvalue::Value("hello"), 3);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->Path, results + "/toolu_1.txt");
  EXPECT_EQ(std::filesystem::file_size(text->Path), 5u);
  EXPECT_EQ(text->Preview, "hel");
  EXPECT_TRUE(text->HasMore);
  struct stat st;
  ASSERT_EQ(::stat(text->Path.c_str(), &st), 0);
  // Tool output may hold private data, so only the owner can read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same tool use id with structured content gets a .json file and so doesn't overwrite the
  // text. It is stored indented, with sorted keys and with angle brackets escaped.
  auto object = r->PersistToolResultContent("", "toolu_1", Obj(R"({"b":"<x>","a":[1]})"), 2000);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->Path, results + "/toolu_1.json");
  std::ifstream in(object->Path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"a\": [\n    1\n  ],\n  \"b\": \"\\u003cx\\u003e\"\n}");
  EXPECT_FALSE(object->HasMore);
  // The id comes from outside and names a file. Separators and leading dots are removed, which
  // keeps the result inside tool-results.
  auto escaped = r->PersistToolResultContent("", "../../etc/passwd", jsonvalue::Value("x"), 0);
  EXPECT_EQ(escaped.value().Path, results + "/etc-passwd.txt");
  EXPECT_EQ(r->PersistToolResultContent("", " ", jsonvalue::Value("x"), 0).error().message(), kErrToolUseIDEmpty);

  // Leading and trailing dots and dashes go, and an id of which nothing is left gets the fixed
  // name "tool-result".
  for (auto [id, want] : {std::pair{".-.", "tool-result"}, {"\xc3\xa9\xc3\xa9", "tool-result"},
                          {" a/b ", "a-b"}, {"x.", "x"}}) {
    EXPECT_EQ(sanitizeToolResultFileName(id), want) << id;
  }
  EXPECT_EQ(sanitizeToolResultFileName(std::string(130, 'z')).size(), 120u);

  // The first record is an empty object and is filtered out on writing. The second call below
  // passes just that one and still writes a line, with an empty list.
  std::vector<jsonvalue::Object> records{jsonvalue::Object::New(), Obj(R"({"kind":"tool-result","toolUseId":"t"})")};
  ASSERT_TRUE(r->RecordContentReplacements("", records));
  ASSERT_TRUE(r->RecordContentReplacements("", std::span(records).first(1)));
  auto entries = f.entries(kRecorderSID);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(jsonvalue::Stringify(entries[0]), R"({"replacements":[{"kind":"tool-result","toolUseId":"t"}],"sessionId":")" +
                                                   std::string(kRecorderSID) + R"(","type":"content-replacement"})");
  EXPECT_EQ(jsonvalue::Stringify(entries[1].Get("replacements")), "[]");
}

TEST(PreservedSegment, DecodesAndWalks) {
  // The tail is missing, and a segment without all three ids is treated as no segment.
  EXPECT_FALSE(DecodePreservedSegmentMetadata(Obj(R"({"preservedSegment":{"anchorUuid":"a","headUuid":"h"}})")));
  auto seg = DecodePreservedSegmentMetadata(
      Obj(R"({"preservedSegment":{"anchorUuid":" a ","headUuid":"h","tailUuid":"t"}})"));
  ASSERT_TRUE(seg.has_value());
  EXPECT_EQ(seg->AnchorUUID, "a");
  std::map<std::string, std::string> parents = {{"t", " m "}, {"m", "h"}};
  // Walks from the tail to the head by way of the parents: t, then m, then h. The stored parent is
  // " m " with blanks, so it must be trimmed before the next lookup, which would otherwise find
  // nothing.
  auto walk = seg->WalkUUIDs([&](const std::string& u) -> std::optional<std::string> {
    auto it = parents.find(u);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  });
  ASSERT_TRUE(walk.has_value());
  EXPECT_EQ(*walk, (std::set<std::string>{"h", "m", "t"}));
  // Now t leads to m and m back to t, so the head is never reached. The walk has to notice the
  // repeat and give no result, not run on.
  parents["m"] = "t";  // a loop
  EXPECT_FALSE(seg->WalkUUIDs([&](const std::string& u) -> std::optional<std::string> {
    return parents.at(u);
  }));
}

TEST(PreservedSegment, ZeroAssistantUsageOnACopy) {
  jsonvalue::Object raw = Obj(R"({"type":"assistant","message":{"usage":{"input_tokens":5,"x":1}}})");
  // Taken before the change to show that zeroing the usage doesn't reach other copies of the
  // entry. The four token counters are set to 0, including the three that were absent, and the
  // unrelated "x" is kept.
  jsonvalue::Object before = raw;
  ZeroAssistantUsage(raw);
  EXPECT_EQ(Json(raw.Get("message").Get("usage")),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0,"x":1})");
  EXPECT_EQ(Json(before), R"({"message":{"usage":{"input_tokens":5,"x":1}},"type":"assistant"})");
}

}  // namespace
}  // namespace quarn::session
