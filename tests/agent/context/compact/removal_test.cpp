/*
 * Checks how State drops stored entries by message uuid, keeps named attachment groups in order,
 * and tracks memory paths, skills and read files. Each test drives its own State through the
 * recording calls and reads the result back through Snapshot or LookupAttachmentGroup. Fill sets
 * up the same starting state for the first two tests, with uuids picked so that one is a string
 * prefix of another. A snapshot shows the state at the time of the call, so the tests take a new
 * one after a change.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/context/compact/state.h"
#include "fixtures.h"

namespace quarn::compact {
namespace {

using jsonvalue::Object;
using testing::Obj;

// Keeps the order and any duplicates of its input, so comparing the result also checks the order
// of the payloads.
std::vector<std::string> UUIDsOf(const std::vector<Object>& payloads) {
  std::vector<std::string> out;
  for (const Object& p : payloads) out.push_back(jsonvalue::StringValue(p.Get("uuid")));
  return out;
}

// A state whose records, replays and groups carry the uuids m1, m10 and
// derived ones.
void Fill(State& s) {
  s.ReplaceAttachmentGroup("g1", std::vector<Object>{Obj(R"({"uuid":"m1"})")});
  // m10 starts with m1 but names a different message, so matching on the bare prefix would remove
  // too much. m1-internal-x counts as derived from m1 and has to go with it.
  s.ReplaceAttachmentGroup("g2", std::vector<Object>{Obj(R"({"uuid":"m10"})"),
                                                     Obj(R"({"uuid":"m1-internal-x"})")});
  protocol::ContextCollapseMessage c1;
  c1.UUID = "m1";
  c1.Commits = {Obj(R"({"id":"a"})")};
  s.RecordContextCollapse(c1);
  protocol::ContextCollapseMessage c10;
  c10.UUID = "m10";
  c10.Commits = {Obj(R"({"id":"b"})")};
  s.RecordContextCollapse(c10);
  s.RecordTransientReplay(Obj(R"({"type":"user"})"));  // no uuid: never removed
  protocol::MicrocompactBoundaryMessage mc;
  mc.UUID = " m1 ";
  s.RecordMicrocompactBoundary(mc);
  protocol::SnipBoundaryMessage snip;
  snip.UUID = "m10";
  snip.Summary = "s";
  s.RecordSnipBoundary(snip);
}

TEST(CompactRemoval, RemovesExactAndDerivedUUIDs) {
  State s;
  Fill(s);
  // The padded id still has to match entries stored as m1, so the request is trimmed before it is
  // compared.
  s.RemoveMessagesByUUIDs(std::vector<std::string>{" m1 "});
  CompactionSnapshot snap = s.Snapshot();
  EXPECT_EQ(UUIDsOf(snap.ReplayPayloads), std::vector<std::string>{"m10-internal-context-collapse"});
  EXPECT_EQ(snap.TransientReplayPayloads.size(), 1u);
  ASSERT_EQ(snap.Collapses.size(), 1u);
  EXPECT_EQ(snap.Collapses[0].UUID, "m10");
  EXPECT_TRUE(snap.Microcompacts.empty());
  EXPECT_EQ(snap.SnipBoundaries.size(), 1u);
  // g1 emptied: gone from the groups and the order.
  EXPECT_EQ(UUIDsOf(snap.Attachments), std::vector<std::string>{"m10"});
  EXPECT_FALSE(s.LookupAttachmentGroup("g1").has_value());
  // g2 loses m1-internal-x but still holds m10, so the group itself survives.
  ASSERT_TRUE(s.LookupAttachmentGroup("g2").has_value());
}

TEST(CompactRemoval, BlankOrEmptySetsChangeNothing) {
  for (const std::vector<std::string>& uuids :
       {std::vector<std::string>{}, std::vector<std::string>{"", "  ", "\t"}}) {
    State s;
    Fill(s);
    s.RemoveMessagesByUUIDs(uuids);
    CompactionSnapshot snap = s.Snapshot();
    // The counts are what Fill recorded: two collapses, one microcompact, and one attachment in g1
    // plus two in g2.
    EXPECT_EQ(snap.Collapses.size(), 2u);
    EXPECT_EQ(snap.Microcompacts.size(), 1u);
    EXPECT_EQ(snap.Attachments.size(), 3u);
  }
}

TEST(CompactRemoval, PostCompactMessagesAndBoundaries) {
  State s;
  protocol::CompactBoundaryMessage b;
  b.UUID = "b1";
  b.Summary = "sum";  // the summary payload carries no uuid
  b.CompactMetadata = Object::New();
  s.ReplaceAttachmentGroup("g", std::vector<Object>{Obj(R"({"uuid":"a1"})")});
  s.ApplyCompactBoundary(b);
  // The three messages are the boundary b1, its summary message and the attachment a1 taken from
  // group g.
  ASSERT_EQ(s.Snapshot().PostCompactMessages.size(), 3u);
  // b1 is held in the boundary list and in the post-compact messages, a1 in its group and in those
  // same messages. One call has to clear both places.
  s.RemoveMessagesByUUIDs(std::vector<std::string>{"b1", "a1"});
  CompactionSnapshot snap = s.Snapshot();
  EXPECT_TRUE(snap.Boundaries.empty());
  ASSERT_EQ(snap.PostCompactMessages.size(), 1u);
  EXPECT_FALSE(snap.PostCompactMessages[0].Has("uuid"));
  EXPECT_TRUE(snap.Attachments.empty());
}

TEST(CompactAttachmentGroups, OrderAndReplacement) {
  State s;
  auto one = [](const char* uuid) { return std::vector<Object>{Obj(std::string(R"({"uuid":")") + uuid + "\"}")}; };
  s.ReplaceAttachmentGroup(" first ", one("1"));
  s.ReplaceAttachmentGroup("second", one("2"));
  // Group names are trimmed, so this replaces " first ". Replacing a filled group keeps its
  // position, hence 1b before 2.
  s.ReplaceAttachmentGroup("first", one("1b"));
  EXPECT_EQ(UUIDsOf(s.Snapshot().Attachments), (std::vector<std::string>{"1b", "2"}));

  s.ReplaceAttachmentGroup("missing", {});  // nothing visible
  s.ReplaceAttachmentGroup("  ", one("x"));  // blank name ignored
  EXPECT_EQ(UUIDsOf(s.Snapshot().Attachments), (std::vector<std::string>{"1b", "2"}));

  s.ReplaceAttachmentGroup("first", {});
  s.ReplaceAttachmentGroup("first", one("1c"));  // a new name again: to the end
  EXPECT_EQ(UUIDsOf(s.Snapshot().Attachments), (std::vector<std::string>{"2", "1c"}));
  EXPECT_FALSE(s.LookupAttachmentGroup(" ").has_value());

  // Lookups and snapshots hand out copies.
  std::optional<std::vector<Object>> got = s.LookupAttachmentGroup(" second ");
  ASSERT_TRUE(got.has_value());
  (*got)[0].Set("uuid", jsonvalue::Value("changed"));
  EXPECT_EQ(UUIDsOf(*s.LookupAttachmentGroup("second")), std::vector<std::string>{"2"});
}

TEST(CompactRuntimeReferences, RegisterSeedAndReplace) {
  State s;
  // A memory path is dropped when it is empty but kept as given when it is a single space. Skills
  // are trimmed and blank ones dropped.
  s.RegisterMemoryPath(" ");
  s.RegisterMemoryPath("");
  s.RegisterDiscoveredSkill(" ");
  s.RegisterDiscoveredSkill(" beta ");
  s.RegisterDiscoveredSkill("alpha");
  s.SeedReadState(" /a ", 5);
  s.SeedReadState("  ", 6);
  // The key keeps its spaces, and the second value, 7, takes the place of 5.
  s.SeedReadState(" /a ", 7);
  CompactionSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.LoadedMemoryPaths, std::vector<std::string>{" "});
  EXPECT_EQ(snap.RuntimeLoadedMemoryPaths, std::vector<std::string>{" "});
  // The skills come back in sorted order, although beta was registered first.
  EXPECT_EQ(snap.RuntimeDiscoveredSkills, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(snap.RuntimeReadFileState, (std::map<std::string, int64_t>{{" /a ", 7}}));

  std::vector<std::string> paths = {" /m/a.md ", " ", "/m/b.md"};
  std::vector<std::string> skills = {"", " s1 "};
  // Unlike RegisterMemoryPath, this call trims paths and drops blank ones. The empty first
  // argument clears the read state seeded above.
  s.ReplaceRuntimeState({}, paths, skills);
  snap = s.Snapshot();
  EXPECT_TRUE(snap.RuntimeReadFileState.empty());
  EXPECT_EQ(snap.RuntimeLoadedMemoryPaths, (std::vector<std::string>{"/m/a.md", "/m/b.md"}));
  EXPECT_EQ(snap.RuntimeDiscoveredSkills, std::vector<std::string>{"s1"});
  EXPECT_EQ(snap.LoadedMemoryPaths, std::vector<std::string>{" "});  // untouched
  s.ResetDiscoveredSkills();
  EXPECT_TRUE(s.Snapshot().RuntimeDiscoveredSkills.empty());
}

}  // namespace
}  // namespace quarn::compact
