/*
 * Checks how State gathers compaction records and turns them into the messages that follow a
 * compact boundary. Microcompacts, snips, collapses, replays and attachment groups are recorded
 * first; ApplyCompactBoundary then puts them behind the boundary payload in a fixed order, returns
 * that list and stores it as PostCompactMessages. Applying a boundary uses up the recorded
 * collapses, microcompacts, snips and replays, while attachment groups stay for the next one.
 * Order of calls therefore matters: a record reaches the first boundary applied after it.
 */
#include "agent/context/compact/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"

namespace quarn::compact {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using testing::Json;
using testing::Obj;

// The default metadata is an empty object. Tests pass Object() instead when the message should
// have no metadata at all, which the boundary payload reports differently.
protocol::CompactBoundaryMessage Boundary(std::string summary, std::string uuid = "b1",
                                          Object metadata = Object::New()) {
  protocol::CompactBoundaryMessage b;
  b.UUID = std::move(uuid);
  b.Summary = std::move(summary);
  b.CompactMetadata = std::move(metadata);
  return b;
}

// Joins type and subtype with a slash, as in system/compact_boundary, and gives the bare type when
// there is no subtype. A whole payload list can then be compared in one step, order included.
std::vector<std::string> TypesOf(const std::vector<Object>& payloads) {
  std::vector<std::string> out;
  for (const Object& p : payloads) {
    std::string t = jsonvalue::StringValue(p.Get("type"));
    std::string sub = jsonvalue::StringValue(p.Get("subtype"));
    out.push_back(sub.empty() ? t : t + "/" + sub);
  }
  return out;
}

TEST(CompactState, NewStateSnapshotIsEmpty) {
  std::shared_ptr<State> s = New();
  CompactionSnapshot snap = s->Snapshot();
  EXPECT_TRUE(snap.Attachments.empty());
  EXPECT_TRUE(snap.Boundaries.empty());
  EXPECT_TRUE(snap.Collapses.empty());
  EXPECT_TRUE(snap.PostCompactMessages.empty());
  EXPECT_TRUE(snap.ReplayPayloads.empty());
  EXPECT_TRUE(snap.TransientReplayPayloads.empty());
  EXPECT_TRUE(snap.RuntimeReadFileState.empty());
  EXPECT_TRUE(snap.CachedMicrocompact.RegisteredTools.empty());
  EXPECT_FALSE(snap.CachedMicrocompact.PendingEdits.has_value());
  EXPECT_EQ(snap.PromptTooLongRetries, 0);
  EXPECT_TRUE(snap.PreservedSegment.IsNull());
}

TEST(CompactState, BoundaryPayloadSummaryAndUUID) {
  struct Case {
    std::string summary;
    std::string uuid;
    bool summaryPayload;
    std::string uuidInPayload;  // "" for none
  };
  // The summary is tested for being empty, not blank, so two spaces still produce a summary
  // message. The uuid is tested for being blank: two spaces leave the key out, while " b2 " is
  // kept with its spaces.
  const Case cases[] = {
      {"", "b1", false, "b1"},
      {"  ", "b1", true, "b1"},
      {"done", "  ", true, ""},
      {"done", " b2 ", true, " b2 "},
  };
  for (const Case& c : cases) {
    State s;
    std::vector<Object> out = s.ApplyCompactBoundary(Boundary(c.summary, c.uuid));
    ASSERT_FALSE(out.empty());
    const Object& b = out[0];
    EXPECT_EQ(jsonvalue::StringValue(b.Get("subtype")), "compact_boundary");
    ASSERT_TRUE(b.Has("summary"));
    EXPECT_EQ(jsonvalue::StringValue(b.Get("summary")), c.summary);
    // A blank uuid must leave the key out altogether, not store an empty string.
    EXPECT_EQ(b.Has("uuid"), !c.uuidInPayload.empty()) << c.uuid;
    EXPECT_EQ(jsonvalue::StringValue(b.Get("uuid")), c.uuidInPayload);
    EXPECT_EQ(out.size(), c.summaryPayload ? 2u : 1u) << "summary '" << c.summary << "'";
    if (c.summaryPayload) {
      const Object& u = out[1];
      EXPECT_EQ(jsonvalue::StringValue(u.Get("type")), "user");
      EXPECT_TRUE(u.Get("is_meta").AsBool());
      EXPECT_TRUE(u.Get("is_compact_summary").AsBool());
      EXPECT_TRUE(u.Get("is_visible_in_transcript_only").AsBool());
      EXPECT_FALSE(u.Has("uuid"));
    }
  }
}

TEST(CompactState, BoundaryMetadataNullWhenAbsentAndCopiedOtherwise) {
  State s;
  std::vector<Object> out = s.ApplyCompactBoundary(Boundary("", "b1", Object()));
  // The key is present even without metadata; it is the value that reads as absent.
  ASSERT_TRUE(out[0].Has("compact_metadata"));
  EXPECT_TRUE(out[0].Get("compact_metadata").IsAbsent());

  Object meta = Obj(R"({"trigger":"manual","preservedSegment":{"headUuid":"h"}})");
  out = s.ApplyCompactBoundary(Boundary("", "b2", meta));
  EXPECT_EQ(Json(out[0].Get("compact_metadata")), Json(meta));
  // The returned payloads are copies: changing them leaves the state alone.
  out[0].Set("summary", Value("changed"));
  // The stored summary is still the empty string passed in with b2, not the text set on the
  // returned payload. Index 0 is b2 because the second boundary replaced the message list of the
  // first.
  EXPECT_EQ(jsonvalue::StringValue(s.Snapshot().PostCompactMessages[0].Get("summary")), "");
  EXPECT_EQ(Json(s.Snapshot().PreservedSegment), R"({"headUuid":"h"})");
}

TEST(CompactState, SummaryPayloadCarriesBuiltText) {
  State s;
  Object meta = Obj(R"({"transcriptPath":" /t/x.jsonl ","recentMessagesPreserved":true})");
  std::vector<Object> out = s.ApplyCompactBoundary(Boundary("<summary>S</summary>", "b1", meta));
  ASSERT_EQ(out.size(), 2u);
  const Value& content = out[1].Get("message").Get("content");
  ASSERT_EQ(content.size(), 1u);
  std::string text = jsonvalue::StringValue(content.At(0).Get("text"));
  // The summary tags are gone from the built text, and a heading line stands before their content.
  EXPECT_NE(text.find("Summary:\nS"), std::string::npos) << text;
  EXPECT_NE(text.find("/t/x.jsonl"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Recent messages are preserved verbatim.")) << text;
}

TEST(CompactState, PayloadOrderAndWhatTheSecondBoundaryCarries) {
  State s;
  protocol::MicrocompactBoundaryMessage mc;
  mc.UUID = "mc1";
  mc.Content = "cleared";
  mc.Level = "info";
  s.RecordMicrocompactBoundary(mc);

  protocol::SnipBoundaryMessage snip;
  snip.UUID = "s1";
  snip.Summary = "snipped";
  // The extra fields are merged into the snip payload, but type and subtype must not win over the
  // payload's own values. The expected JSON below has system and snip_boundary, with extra kept.
  snip.Additional = Obj(R"({"type":"user","subtype":"x","extra":1})");
  s.RecordSnipBoundary(snip);
  // Neither metadata nor a summary: not recorded.
  protocol::SnipBoundaryMessage blank;
  blank.Summary = "  ";
  s.RecordSnipBoundary(blank);

  std::vector<Object> group = {Obj(R"({"type":"attachment","uuid":"a1"})")};
  s.ReplaceAttachmentGroup("files", group);
  s.RecordTransientReplay(Obj(R"({"type":"user","uuid":"t1"})"));
  s.RecordTransientReplay(Object::New());  // empty: ignored

  protocol::ContextCollapseMessage collapse;
  collapse.UUID = "c1";
  collapse.Commits = {Obj(R"({"summary":"first"})")};
  EXPECT_EQ(s.RecordContextCollapse(collapse).size(), 1u);

  // The files group already supplies an attachment, so the metadata list is not used and no
  // payload of type ignored appears. Both hook keys are filled, and hookResults is the one taken.
  Object meta = Obj(R"({"postCompactAttachments":[{"type":"ignored"}],
                        "hookResults":[{"type":"hook","n":1}],"hook_results":[{"type":"other"}]})");
  std::vector<Object> first = s.ApplyCompactBoundary(Boundary("sum", "b1", meta));
  // The order is boundary, summary, microcompacts, snips, attachments, hook results, then replays.
  // The last two user entries are the replays t1 and the one made from collapse c1.
  EXPECT_EQ(TypesOf(first),
            (std::vector<std::string>{"system/compact_boundary", "user",
                                      "system/microcompact_boundary", "system/snip_boundary",
                                      "attachment", "hook", "user", "user"}));
  EXPECT_EQ(Json(first[2]),
            R"({"content":"cleared","level":"info","microcompact_metadata":null,"subtype":"microcompact_boundary","type":"system","uuid":"mc1"})");
  EXPECT_EQ(Json(first[3]),
            R"({"extra":1,"subtype":"snip_boundary","summary":"snipped","type":"system","uuid":"s1"})");
  // Replays in the order they were recorded, transient or not.
  EXPECT_EQ(jsonvalue::StringValue(first[6].Get("uuid")), "t1");
  EXPECT_EQ(jsonvalue::StringValue(first[7].Get("uuid")), "c1-internal-context-collapse");

  // The empty summary gives no user message, and the first boundary used up the microcompact, snip
  // and replays. The attachment comes from the files group again, and the hook from the metadata
  // passed in anew.
  std::vector<Object> second = s.ApplyCompactBoundary(Boundary("", "b2", meta));
  EXPECT_EQ(TypesOf(second),
            (std::vector<std::string>{"system/compact_boundary", "attachment", "hook"}));

  CompactionSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.Boundaries.size(), 2u);
  EXPECT_TRUE(snap.Collapses.empty());
  EXPECT_TRUE(snap.Microcompacts.empty());
  EXPECT_TRUE(snap.SnipBoundaries.empty());
  EXPECT_TRUE(snap.ReplayPayloads.empty());
  // The list holds the second boundary's three payloads, not the first's eight added to them.
  EXPECT_EQ(snap.PostCompactMessages.size(), 3u);
}

TEST(CompactState, AttachmentsAndHookResultsFromMetadata) {
  struct Case {
    const char* metadata;
    std::vector<std::string> types;  // after the boundary payload
  };
  // Entries that are empty objects or no objects are skipped, so the first list of four yields
  // two. A null hookResults counts as missing and lets hook_results through.
  const Case cases[] = {
      {R"({"postCompactAttachments":[{"type":"a"},{},"x",{"type":"b"}]})", {"a", "b"}},
      {R"({"hook_results":[{"type":"h"}]})", {"h"}},
      {R"({"hookResults":null,"hook_results":[{"type":"h"}]})", {"h"}},
      // A "hookResults" that is no list hides "hook_results".
      {R"({"hookResults":"text","hook_results":[{"type":"h"}]})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    State s;
    std::vector<Object> out = s.ApplyCompactBoundary(Boundary("", "b1", Obj(c.metadata)));
    std::vector<std::string> types = TypesOf(out);
    // With an empty summary there is no summary message, so removing the boundary payload leaves
    // just the attachments and hook results.
    types.erase(types.begin());
    EXPECT_EQ(types, c.types) << c.metadata;
  }
}

TEST(CompactState, BoundaryMetadataUpdatesReferencesAndPreservedSegment) {
  struct Case {
    const char* metadata;  // nullptr: no metadata
    const char* preserved;  // expected JSON, nullptr for absent
  };
  // Absent or empty metadata leaves the preserved segment null. Metadata with other content sets
  // it, and a segment that is missing or not an object then becomes an empty object.
  const Case cases[] = {
      {nullptr, nullptr},
      {"{}", nullptr},
      {R"({"preservedSegment":{"a":1}})", R"({"a":1})"},
      {R"({"preservedSegment":"x"})", "{}"},
      {R"({"trigger":"auto"})", "{}"},
  };
  for (const Case& c : cases) {
    State s;
    s.RegisterMemoryPath("/m/old.md");
    s.ApplyCompactBoundary(Boundary("", "b1", c.metadata ? Obj(c.metadata) : Object()));
    CompactionSnapshot snap = s.Snapshot();
    if (c.preserved == nullptr) {
      EXPECT_TRUE(snap.PreservedSegment.IsNull()) << c.metadata;
    } else {
      EXPECT_EQ(Json(snap.PreservedSegment), c.preserved) << c.metadata;
    }
    // The boundary empties the loaded paths but leaves the runtime list, so /m/old.md is still
    // known there.
    EXPECT_TRUE(snap.LoadedMemoryPaths.empty());
    EXPECT_EQ(snap.RuntimeLoadedMemoryPaths, std::vector<std::string>{"/m/old.md"});
  }

  State s;
  s.ApplyCompactBoundary(Boundary("", "b1", Obj(R"({"sessionMemoryPath":" /m/session.md "})")));
  // The session memory path from the metadata joins the runtime list, trimmed.
  EXPECT_EQ(s.Snapshot().RuntimeLoadedMemoryPaths, std::vector<std::string>{"/m/session.md"});
}

TEST(CompactState, TransientReplaysAndRetries) {
  State s;
  s.RecordTransientReplay(Obj(R"({"uuid":"t1"})"));
  protocol::ContextCollapseMessage collapse;
  // A snapshot without commits or summary is enough to produce a replay.
  collapse.Snapshot = Obj(R"({"state":"kept"})");
  s.RecordContextCollapse(collapse);
  s.RecordTransientReplay(Obj(R"({"uuid":"t2"})"));
  CompactionSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.TransientReplayPayloads.size(), 2u);
  EXPECT_EQ(snap.ReplayPayloads.size(), 1u);
  // Clears t1 and t2, which were recorded on either side of the collapse, and must leave the
  // collapse's own replay in place.
  s.ClearTransientReplays();
  s.MarkPromptTooLongRetry();
  s.MarkPromptTooLongRetry();
  snap = s.Snapshot();
  EXPECT_TRUE(snap.TransientReplayPayloads.empty());
  EXPECT_EQ(snap.ReplayPayloads.size(), 1u);
  EXPECT_EQ(snap.PromptTooLongRetries, 2);
}

TEST(CompactState, CollapseReplayText) {
  State s;
  protocol::ContextCollapseMessage collapse;
  collapse.UUID = "c1";
  collapse.Summary = "  shortened  ";
  collapse.Commits = {
      Obj(R"({"summary":"x","path":"x","id":7})"),
      Obj(R"({"path":"src/a.cc","type":"file","uuid":"u1"})"),
      Obj(R"({"other":true})"),
  };
  collapse.Snapshot = Obj(R"({"state":" active "})");
  std::vector<Object> replay = s.RecordContextCollapse(collapse);
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(replay[0].Get("uuid")), "c1-internal-context-collapse");
  EXPECT_TRUE(replay[0].Get("is_meta").AsBool());
  std::string text =
      jsonvalue::StringValue(replay[0].Get("message").Get("content").At(0).Get("text"));
  ASSERT_TRUE(text.starts_with("<system-reminder>\n")) << text;
  ASSERT_TRUE(text.ends_with("\n</system-reminder>")) << text;
  const std::string tail =
      "\nCollapse summary: shortened"
      "\nCommitted items:"
      "\n- x | 7"
      "\n- src/a.cc | file | u1"
      "\n- other:true"
      "\nCollapse snapshot state: active"
      "\n</system-reminder>";
  EXPECT_TRUE(text.ends_with(tail)) << text;
  // Two fixed sentences come before the summary line.
  std::string head = text.substr(0, text.size() - tail.size());
  // One line break follows the opening tag and one separates the two sentences. The break before
  // the summary line already belongs to tail.
  EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 2) << head;
}

TEST(CompactState, CollapseWithoutContentOrUUID) {
  State s;
  protocol::ContextCollapseMessage empty;
  empty.UUID = "c0";
  // A collapse with no summary, commits or snapshot is still recorded, but there is nothing to
  // replay.
  EXPECT_TRUE(s.RecordContextCollapse(empty).empty());
  EXPECT_EQ(s.Snapshot().Collapses.size(), 1u);
  EXPECT_TRUE(s.Snapshot().ReplayPayloads.empty());

  protocol::ContextCollapseMessage blankUUID;
  blankUUID.UUID = "  ";
  blankUUID.Commits = {Obj(R"({"id":"k"})")};
  std::vector<Object> replay = s.RecordContextCollapse(blankUUID);
  ASSERT_EQ(replay.size(), 1u);
  // The derived uuid is built from the message's own, so a blank one gives no uuid at all instead
  // of a bare suffix.
  EXPECT_FALSE(replay[0].Has("uuid"));
}

TEST(CompactState, RestoreContextCollapseEntries) {
  State s;
  // With no commits and an empty snapshot there is nothing to restore, so not even an empty record
  // is added.
  s.RestoreContextCollapseEntries({}, Object::New());
  EXPECT_TRUE(s.Snapshot().Collapses.empty());

  std::vector<Object> commits = {Obj(R"({"summary":"restored"})")};
  // One commit is enough even when the snapshot is null. The call takes no uuid, so the record's
  // is empty and its replay carries none.
  s.RestoreContextCollapseEntries(commits, Object());
  CompactionSnapshot snap = s.Snapshot();
  ASSERT_EQ(snap.Collapses.size(), 1u);
  EXPECT_EQ(snap.Collapses[0].UUID, "");
  ASSERT_EQ(snap.ReplayPayloads.size(), 1u);
  EXPECT_FALSE(snap.ReplayPayloads[0].Has("uuid"));
  // The record holds its own copy of the commits.
  commits[0].Set("summary", Value("changed"));
  EXPECT_EQ(jsonvalue::StringValue(s.Snapshot().Collapses[0].Commits[0].Get("summary")), "restored");
}

}  // namespace
}  // namespace quarn::compact
