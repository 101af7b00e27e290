#include <algorithm>
#include <iterator>

#include "agent/context/internal.h"
#include "agent/context/message_list.h"
#include "fixture.h"

namespace quarn::context::testing {
namespace {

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

  list.erase(1, 3);
  EXPECT_EQ(listUUIDs(list), (std::vector<std::string>{"A", "D"}));
  list.set(0, User("Z", ""));
  EXPECT_EQ(listUUIDs(list), (std::vector<std::string>{"Z", "D"}));
  list.clear();
  EXPECT_TRUE(list.empty());
}

TEST(MessageList, OneMessageServesTwoLists) {
  MessageList transcript, context;
  auto stored = std::make_shared<const protocol::ReceivedMessage>(User("A", ""));
  transcript.push_back(stored);
  context.push_back(stored);
  EXPECT_EQ(transcript.shared(0).get(), context.shared(0).get());
  EXPECT_EQ(&transcript[0], &context[0]);
}

TEST(MessageList, RelinkingReplacesOnlyTheRelinkedMessages) {
  std::vector<protocol::ReceivedMessage> seed = {User("A", ""), User("C", "B"), User("D", "C")};
  const MessageList list(seed);
  const MessageList relinked = reparentMessages(list, {{"B", "A"}});
  ASSERT_EQ(relinked.size(), 3u);
  EXPECT_EQ(relinked.shared(0), list.shared(0));
  EXPECT_EQ(relinked.shared(2), list.shared(2));
  EXPECT_NE(relinked.shared(1), list.shared(1));
  EXPECT_EQ(relinked[1].ParentUUID, "A");
  EXPECT_EQ(jsonvalue::StringValue(relinked[1].Raw.Get("parentUuid")), "A");
  // The original message is left as it was.
  EXPECT_EQ(list[1].ParentUUID, "B");
  EXPECT_EQ(jsonvalue::StringValue(list[1].Raw.Get("parentUuid")), "B");
  // The payload stays shared with the original.
  EXPECT_EQ(relinked[1].Payload, list[1].Payload);
  EXPECT_EQ(reparentMessages(list, {}).shared(1), list.shared(1));
}

}  // namespace
}  // namespace quarn::context::testing
