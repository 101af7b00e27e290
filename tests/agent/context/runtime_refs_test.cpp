/*
 * Checks what the state derives from messages loaded with SeedLoadedMessages. One test starts a
 * turn on a loaded history and sees which trailing messages of an interrupted attempt are removed.
 * The other loads messages that mention files, memories and skills and compares the rebuilt sets
 * with the snapshot and with the compaction state.
 */
#include "fixture.h"

namespace quarn::context::testing {
namespace {

constexpr std::string_view kSentinel =
    R"({"type":"assistant","uuid":"S","message":{"role":"assistant","content":[{"type":"text","text":"No response requested."}]}})";
constexpr std::string_view kMarker =
    R"({"type":"user","uuid":"M","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user]"}]}})";
constexpr std::string_view kSystem = R"({"type":"system","subtype":"status","uuid":"Y"})";

// Ids in before stand for messages: S, M and Y pick the constants above, and any other id becomes
// a user message whose text is the id. P1 is the exception, with text "P" so that it equals the
// prompt. The ids in left are those expected ahead of the new prompt.
struct PruneCase {
  std::string name;
  std::vector<std::string> before;
  std::string prompt;
  std::vector<std::string> left;
};

TEST(InterruptedResumePrompt, IsPrunedOnlyWhenItRepeats) {
  const std::string plainP = R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"P"}]}})";
  const std::string imageP = R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"P"},{"type":"image","source":{}}]}})";
  // Pruning starts from a sentinel at the end: without one, P1 stays although it repeats. Q
  // differs from the prompt, so the marker, status and sentinel go but Q remains. A prompt with an
  // image block prunes nothing, not even the sentinel.
  const PruneCase cases[] = {
      {"prompt and sentinel", {"P1", "S"}, plainP, {}},
      {"prompt, marker, system, sentinel", {"O", "P1", "M", "Y", "S"}, plainP, {"O"}},
      {"other prompt before the marker", {"Q", "M", "Y", "S"}, plainP, {"Q"}},
      {"no sentinel", {"P1"}, plainP, {"P1"}},
      {"image prompt", {"P1", "S"}, imageP, {"P1", "S"}},
  };
  for (const auto& c : cases) {
    // Each case needs its own state, since seeded messages would otherwise carry over.
    auto s = New({.Session = std::make_shared<quarn::testing::RecordingRecorder>()});
    std::vector<protocol::ReceivedMessage> seed;
    for (const auto& id : c.before) {
      if (id == "S") seed.push_back(Msg(kSentinel));
      else if (id == "M") seed.push_back(Msg(kMarker));
      else if (id == "Y") seed.push_back(Msg(kSystem));
      else seed.push_back(User(id, "", id == "P1" ? "P" : id));
    }
    s->SeedLoadedMessages(seed);
    ASSERT_TRUE(s->BeginTurn(Obj(c.prompt), "sess").has_value()) << c.name;
    auto snap = s->Snapshot();
    std::vector<std::string> left = UUIDs(snap.Messages);
    // Its uuid is generated when the turn starts, so the table cannot list it.
    left.pop_back();  // the new prompt
    EXPECT_EQ(left, c.left) << c.name;
    std::vector<std::string> leftMutable = UUIDs(snap.MutableMessages);
    leftMutable.pop_back();
    EXPECT_EQ(leftMutable, c.left) << c.name;
  }
}

TEST_F(Fixture, RebuildKeepsReferencedReadPathsAndDropsTheRest) {
  state->SeedReadState("/a.txt", 42);
  state->SeedReadState("/gone.txt", 7);
  // Blank names are ignored; neither of these two calls shows up in the lists below.
  state->RegisterDiscoveredSkill("");
  state->RegisterLoadedMemoryPath("");
  // The memories entry uses the delimiter j because its header contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  std::vector<protocol::ReceivedMessage> seed = {
      Msg(R"({"type":"assistant","uuid":"a1","message":{"role":"assistant","content":[
        {"type":"tool_use","id":"r1","name":"Read","input":{"file_path":" /a.txt "}},
        {"type":"tool_use","id":"r2","name":"FileRead","input":{"path":"/b.txt"}},
        {"type":"tool_use","id":"r3","name":"read","input":{"file":"/err.txt"}}]}})"),
      Msg(R"({"type":"user","uuid":"u1","message":{"role":"user","content":[
        {"type":"tool_result","tool_use_id":"r1","content":"x"},
        {"type":"tool_result","tool_use_id":"r2","content":"y"},
        {"type":"tool_result","tool_use_id":"r3","content":"e","is_error":true}]}})"),
      Msg(R"j({"type":"attachment","uuid":"m1","attachment":{"type":"relevant_memories","memories":[
        {"header":"Memory (path=\"/mem.md\")","path":"/mem.md"}]}})j"),
      Msg(R"({"type":"attachment","uuid":"k1","attachment":{"type":"skill_discovery","skills":[{"name":"s1"},{"name":" s1 "}]}})"),
  };
  state->SeedLoadedMessages(seed);
  auto snap = state->Snapshot();
  // /a.txt is still referenced and keeps its 42. /b.txt is known just from the messages and gets
  // 0. /gone.txt has no reference left, and /err.txt belongs to a result marked as an error, so
  // both are absent.
  EXPECT_EQ(snap.ReadFileState, (ReadFileState{{"/a.txt", 42}, {"/b.txt", 0}}));
  EXPECT_EQ(snap.LoadedMemoryPaths, std::vector<std::string>{"/mem.md"});
  // " s1 " is trimmed and then collapses with the first entry.
  EXPECT_EQ(snap.DiscoveredSkillNames, std::vector<std::string>{"s1"});
  EXPECT_EQ(compactState->Snapshot().RuntimeReadFileState, snap.ReadFileState);
}

}  // namespace
}  // namespace quarn::context::testing
