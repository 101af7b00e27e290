#include "agent/context/message_findings.h"
#include "agent/context/message_view.h"

#include <iterator>

#include "fixture.h"

namespace quarn::context::testing {
namespace {

std::vector<std::string> viewUUIDs(MessageView view) {
  std::vector<std::string> out;
  for (const auto& m : view) out.push_back(m.UUID);
  return out;
}

std::vector<std::string> viewUUIDsNewestFirst(MessageView view) {
  std::vector<std::string> out;
  for (auto it = view.rbegin(); it != view.rend(); ++it) out.push_back(it->UUID);
  return out;
}

// A view reads the same list whether it holds values, shared messages or a
// braced list; only a view of shared messages hands them out.
TEST(MessageView, ReadsValuesAndSharedListsAlike) {
  const std::vector<protocol::ReceivedMessage> values = {User("A", ""), User("B", "A"), User("C", "B")};
  const MessageList shared(values);
  const std::vector<std::string> order = {"A", "B", "C"};
  const std::vector<std::string> reversed = {"C", "B", "A"};
  EXPECT_EQ(viewUUIDs(values), order);
  EXPECT_EQ(viewUUIDs(shared), order);
  EXPECT_EQ(viewUUIDs({User("A", ""), User("B", "A"), User("C", "B")}), order);
  EXPECT_EQ(viewUUIDsNewestFirst(values), reversed);
  EXPECT_EQ(viewUUIDsNewestFirst(shared), reversed);

  const MessageView view(shared);
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(&view[1], &shared[1]);
  EXPECT_EQ(view.back().UUID, "C");
  EXPECT_EQ(std::distance(view.begin(), view.end()), 3);
  EXPECT_EQ(view.begin()[2].UUID, "C");
  EXPECT_EQ(UUIDs(view.values()), order);
  ASSERT_NE(view.shared(), nullptr);
  EXPECT_EQ(view.shared()[0], shared.shared(0));
  EXPECT_EQ(MessageView(values).shared(), nullptr);
  EXPECT_EQ(MessageView(MessageList()).shared(), nullptr);
  EXPECT_TRUE(MessageView().empty());
}

// The shared copy of the model-context list holds the state's own messages
// and keeps what it had when taken.
TEST_F(Fixture, MutableMessageListSharesTheRecordedMessages) {
  Record(R"({"type":"user","uuid":"u1","message":{"role":"user","content":"one"}})");
  Record(R"({"type":"user","uuid":"u2","message":{"role":"user","content":"two"}})");
  const MessageList taken = state->MutableMessageList();
  EXPECT_EQ(viewUUIDs(taken), (std::vector<std::string>{"u1", "u2"}));
  const MessageList again = state->MutableMessageList();
  EXPECT_EQ(taken.shared(0), again.shared(0));
  EXPECT_EQ(taken.shared(1), again.shared(1));

  Record(R"({"type":"user","uuid":"u3","message":{"role":"user","content":"three"}})");
  state->ReplaceMutableMessages(std::vector<protocol::ReceivedMessage>{taken[1]});
  EXPECT_EQ(viewUUIDs(taken), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(viewUUIDs(state->MutableMessageList()), (std::vector<std::string>{"u2"}));
  EXPECT_EQ(UUIDs(state->MutableMessages()), (std::vector<std::string>{"u2"}));
}

}  // namespace

// Findings kept between walks match those of a walk over the whole list
// after every kind of change: appends, a replaced newest message, a removed
// middle or first one, and a list replaced as a whole or emptied; read
// through the state, through a new copy of its list each time, and through
// copies that were themselves changed.
TEST_F(Fixture, KeptFindingsMatchAWalkOverTheWholeList) {
  // A message's finding: its parent, for the uuids that start with "k".
  const auto find = [](const protocol::ReceivedMessage& m, std::vector<std::string>& out) {
    if (m.UUID.starts_with("k")) out.push_back(m.ParentUUID);
  };
  const auto walkAll = [&](const MessageList& list) {
    std::vector<std::pair<size_t, std::string>> walked;
    for (size_t i = 0; i < list.size(); ++i) {
      std::vector<std::string> one;
      find(list[i], one);
      for (auto& f : one) walked.emplace_back(i, f);
    }
    return walked;
  };
  enum class Read { State, Copies, ChangedCopies };
  for (const Read read : {Read::State, Read::Copies, Read::ChangedCopies}) {
    state->ReplaceMutableMessages({});
    MessageFindings<std::string> kept;
    const auto check = [&](std::string_view step) {
      MessageList list = state->MutableMessageList();
      if (read == Read::ChangedCopies && step.ends_with("!")) {
        list.push_back(User("k-copy", "own"));
        list.set(0, User("k-first", "own"));
      } else if (read == Read::ChangedCopies) {
        list.push_back(User("k-copy", "appended"));
      }
      const auto& got = read == Read::State ? kept.update(*state, find) : kept.update(list, find);
      const auto expected = read == Read::State ? walkAll(state->MutableMessageList()) : walkAll(list);
      EXPECT_EQ(got, expected) << step << " read " << static_cast<int>(read);
      MessageFindings<std::string> fresh;
      EXPECT_EQ(got, fresh.update(list, find)) << step << " read " << static_cast<int>(read);
    };
    for (const char* uuid : {"a", "k1", "b", "k2", "k3"}) state->AppendMutableMessage(User(uuid, "p"));
    check("first");
    check("again");
    state->AppendMutableMessage(User("k4", "p"));
    check("appended");
    ASSERT_TRUE(state->ReplaceMessagesByUUID(std::vector<protocol::ReceivedMessage>{User("k4", "replaced")}).has_value());
    check("the newest replaced");
    ASSERT_TRUE(state->ReplaceMessagesByUUID(std::vector<protocol::ReceivedMessage>{User("k1", "replaced")}).has_value());
    check("a middle one replaced");
    check("the copy changed!");
    check("after a changed copy");
    ASSERT_TRUE(state->RemoveMessagesByUUIDs(std::vector<std::string>{"k2"}).has_value());
    check("a middle one removed");
    ASSERT_TRUE(state->RemoveMessagesByUUIDs(std::vector<std::string>{"a"}).has_value());
    check("the first one removed");
    state->ReplaceMutableMessages(std::vector<protocol::ReceivedMessage>{User("k9", "summary"), User("c", "p")});
    check("the list replaced");
    state->AppendMutableMessage(User("k5", "p"));
    check("appended after");
    state->ReplaceMutableMessages({});
    check("emptied");
    state->AppendMutableMessage(User("k6", "p"));
    check("appended to the empty list");
  }
}

}  // namespace quarn::context::testing
