/*
 * Checks a message list that shares its messages by pointer and can tell how far it still matches
 * an earlier state of itself. A mark records such a state; asking a list about a mark yields an
 * index before which nothing has changed. The answer may be too low, which only costs repeated
 * work, but never too high, which would hide a change. Further tests check that copies keep a
 * usable link to their original and that relinking parents copies no more messages than needed.
 */
#include <algorithm>
#include <functional>
#include <iterator>

#include "agent/context/internal.h"
#include "agent/context/message_list.h"
#include "fixture.h"

namespace quarn::context::testing {
namespace {

// Walks the list through its own iterators, whereas the fixture's UUIDs needs a plain vector.
std::vector<std::string> listUUIDs(const MessageList& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.UUID);
  return out;
}

TEST(MessageList, ReadsAsAListOfMessages) {
  std::vector<protocol::ReceivedMessage> seed = {User("A", ""), User("B", "A"), User("C", "B")};
  MessageList list(seed);
  list.push_back(User("D", "C"));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(listUUIDs(list), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(list[2].ParentUUID, "B");
  std::vector<std::string> reversed;
  for (auto it = list.rbegin(); it != list.rend(); ++it) reversed.push_back(it->UUID);
  EXPECT_EQ(reversed, (std::vector<std::string>{"D", "C", "B", "A"}));
  EXPECT_EQ(std::distance(list.begin(), list.end()), 4);
  EXPECT_EQ(UUIDs(list.values()), (std::vector<std::string>{"A", "B", "C", "D"}));

  // The range is half open: positions 1 and 2 (B and C) go, and D moves up.
  list.erase(1, 3);
  EXPECT_EQ(listUUIDs(list), (std::vector<std::string>{"A", "D"}));
  list.set(0, User("Z", ""));
  EXPECT_EQ(listUUIDs(list), (std::vector<std::string>{"Z", "D"}));
  list.clear();
  EXPECT_TRUE(list.empty());
}

// The index a mark gives never passes a message that differs from the list
// the mark was taken of, and it is the old size when only appends came.
TEST(MessageList, AMarkLeadsToTheFirstMessageThatMayDiffer) {
  struct Step {
    const char* Name;
    std::function<void(MessageList&)> Change;
    size_t Expected;
  };
  const auto appendN = [](size_t n) {
    return [n](MessageList& l) {
      for (size_t i = 0; i < n; ++i) l.push_back(User("N" + std::to_string(l.size()), ""));
    };
  };
  // Expected is the index the list must report, starting from six messages. Where the history can
  // still be followed, it is the lowest position touched: replacing 2 and then appending gives 2.
  // Where it cannot, as after a new list or a copy of a copy, it is 0 even if the messages are in
  // fact the same.
  const std::vector<Step> steps = {
      {"nothing", [](MessageList&) {}, 6},
      {"appends", appendN(3), 6},
      {"the newest replaced", [](MessageList& l) { l.set(l.size() - 1, User("R", "")); }, 5},
      {"a middle one replaced, then appends", [&](MessageList& l) { l.set(2, User("R", "")); appendN(2)(l); }, 2},
      {"the tail removed", [](MessageList& l) { l.erase(4, 6); }, 4},
      {"the head removed", [](MessageList& l) { l.erase(0, 1); }, 0},
      {"cleared and refilled", [&](MessageList& l) { l.clear(); appendN(6)(l); }, 0},
      {"assigned a new list", [](MessageList& l) { l = MessageList(std::vector<protocol::ReceivedMessage>{User("X", "")}); }, 0},
      {"given its own copy", [](MessageList& l) { MessageList copy = l; l = std::move(copy); }, 6},
      {"given a changed copy",
       [](MessageList& l) {
         // The mark stays valid across one copy, so the change made on the copy at 3 is what the
         // list reports after taking it over.
         MessageList copy = l;
         copy.set(3, User("R", ""));
         l = std::move(copy);
       },
       3},
      {"given a copy of a copy", [](MessageList& l) { MessageList copy = l; MessageList again = copy; l = again; }, 0},
      {"more changes than the log holds",
       [](MessageList& l) {
         // Only position 5 changes, but twenty entries exceed the log, so the exact position is
         // lost and 0 is the one answer left.
         for (int i = 0; i < 20; ++i) l.set(5, User("R" + std::to_string(i), ""));
       },
       0},
  };
  for (const Step& step : steps) {
    MessageList list;
    for (size_t i = 0; i < 6; ++i) list.push_back(User("M" + std::to_string(i), ""));
    list.set(0, User("M0", ""));  // a change from before the mark is not counted
    const MessageList::Mark mark = list.mark();
    // Pointers are kept, not contents, because sharing the same message object is what counts as
    // unchanged.
    std::vector<const protocol::ReceivedMessage*> before;
    for (size_t i = 0; i < list.size(); ++i) before.push_back(list.shared(i).get());
    step.Change(list);
    const size_t first = list.firstChangedSince(mark);
    size_t same = 0;
    while (same < before.size() && same < list.size() && list.shared(same).get() == before[same]) ++same;
    // Here same is the length of the prefix that is really shared. Staying at or below it is the
    // rule callers depend on; the exact value is checked separately.
    EXPECT_LE(first, same) << step.Name;
    EXPECT_LE(first, list.size()) << step.Name;
    EXPECT_EQ(first, step.Expected) << step.Name;
  }

  // A mark of one list says nothing of another, and a copy's change is not
  // its original's.
  MessageList a;
  for (size_t i = 0; i < 4; ++i) a.push_back(User("A" + std::to_string(i), ""));
  MessageList b = a;
  const MessageList::Mark ofB = b.mark();
  b.set(1, User("B1", ""));
  a.set(3, User("A3'", ""));
  // The mark belongs to b, so a cannot interpret it and answers 0, although its first three
  // messages are still shared with b.
  EXPECT_EQ(a.firstChangedSince(ofB), 0u);
  EXPECT_EQ(b.firstChangedSince(ofB), 1u);
  const MessageList::Mark ofA = a.mark();
  MessageList moved = std::move(a);
  // Moving carries the history along, so the mark taken from a still fits and nothing has changed
  // since: the answer is the full size of 4.
  EXPECT_EQ(moved.firstChangedSince(ofA), 4u);
  a.push_back(User("A0", ""));
  EXPECT_EQ(a.firstChangedSince(ofA), 0u) << "a moved-from list is another list";
  EXPECT_EQ(MessageList().firstChangedSince(MessageList::Mark{}), 0u);

  // A copy's origin mark leads a later copy of the same original to the
  // messages both copies share with it.
  MessageList original;
  for (size_t i = 0; i < 4; ++i) original.push_back(User("O" + std::to_string(i), ""));
  MessageList copy = original;
  copy.push_back(User("own", ""));
  const MessageList::Mark origin = copy.originMark();
  EXPECT_EQ(origin.Size, 4u) << "the copy's own append is not the original's";
  original.push_back(User("O4", ""));
  // The temporary is a second copy of the same original. Both copies share messages 0 to 3, and
  // the appended O4 is the first difference, at 4.
  EXPECT_EQ(MessageList(original).firstChangedSince(origin), 4u);
  original.set(2, User("O2'", ""));
  EXPECT_EQ(MessageList(original).firstChangedSince(origin), 2u);
  // Once a copy has altered a shared message, its link to the original no longer describes its
  // content, so its mark means nothing to other copies.
  MessageList changed = original;
  changed.set(1, User("C1", ""));
  EXPECT_EQ(MessageList(original).firstChangedSince(changed.originMark()), 0u)
      << "a changed copy gives its own mark";
  // A list that was not copied from another is its own origin.
  EXPECT_EQ(original.originMark().Lineage, original.mark().Lineage);
}

TEST(MessageList, OneMessageServesTwoLists) {
  MessageList transcript, context;
  // Storing the pointer lets transcript and context hold one message without duplicating it; the
  // checks below compare addresses for that reason.
  auto stored = std::make_shared<const protocol::ReceivedMessage>(User("A", ""));
  transcript.push_back(stored);
  context.push_back(stored);
  EXPECT_EQ(transcript.shared(0).get(), context.shared(0).get());
  EXPECT_EQ(&transcript[0], &context[0]);
}

TEST(MessageList, RelinkingReplacesOnlyTheRelinkedMessages) {
  std::vector<protocol::ReceivedMessage> seed = {User("A", ""), User("C", "B"), User("D", "C")};
  const MessageList list(seed);
  // The map leads from a missing uuid to the parent that replaces it. C names B as its parent and
  // is relinked to A; D names C, which is not in the map, so D stays the same object.
  const MessageList relinked = reparentMessages(list, {{"B", "A"}});
  ASSERT_EQ(relinked.size(), 3u);
  EXPECT_EQ(relinked.shared(0), list.shared(0));
  EXPECT_EQ(relinked.shared(2), list.shared(2));
  EXPECT_NE(relinked.shared(1), list.shared(1));
  EXPECT_EQ(relinked[1].ParentUUID, "A");
  // The parent is held twice, in the decoded field and in the raw object, and both must be
  // rewritten or they would disagree.
  EXPECT_EQ(jsonvalue::StringValue(relinked[1].Raw.Get("parentUuid")), "A");
  // The original message is left as it was.
  EXPECT_EQ(list[1].ParentUUID, "B");
  EXPECT_EQ(jsonvalue::StringValue(list[1].Raw.Get("parentUuid")), "B");
  // The payload stays shared with the original.
  EXPECT_EQ(relinked[1].Payload, list[1].Payload);
  // With nothing to relink, even a message whose parent is absent from the list keeps its object.
  EXPECT_EQ(reparentMessages(list, {}).shared(1), list.shared(1));
}

}  // namespace
}  // namespace quarn::context::testing
