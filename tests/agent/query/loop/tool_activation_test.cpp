/*
 * Checks which tools a conversation has switched on through tool search, going by its messages.
 * Use and Result build the two halves of a tool call, joined by id, and
 * toolActivationNamesFromMessages reads tool references out of results that answer a ToolSearch
 * use. ToolActivationState keeps the names between calls and notes how far it has read by a count
 * and the key of the last message. A compact boundary carries names onward in its metadata.
 */
#include "agent/query/loop/tool_activation.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/query/loop/loop_fixture.h"

namespace quarn::loop {
namespace {

using Names = std::vector<std::string>;

// Doubled braces are literal ones to fmt. The arguments are pasted in without JSON escaping, so
// they must not hold quotes or backslashes.
protocol::ReceivedMessage Use(std::string uuid, std::string id, std::string name) {
  return Msg(fmt::format(R"({{"type":"assistant","uuid":"{}","session_id":"s","message":{{"id":"m-{}","role":"assistant",)"
                         R"("model":"x","content":[{{"type":"tool_use","id":"{}","name":"{}","input":{{}}}}]}}}})",
                         uuid, uuid, id, name));
}

// content is pasted in unquoted, so it has to be a complete JSON value, here an array or an
// object.
protocol::ReceivedMessage Result(std::string uuid, std::string id, std::string content, bool error = false) {
  return Msg(fmt::format(R"({{"type":"user","uuid":"{}","session_id":"s","message":{{"role":"user",)"
                         R"("content":[{{"type":"tool_result","tool_use_id":"{}","is_error":{},"content":{}}}]}}}})",
                         uuid, id, error ? "true" : "false", content));
}

TEST(ToolActivation, ResultsActivateDiscoveredTools) {
  struct Case {
    std::string name;
    std::vector<protocol::ReceivedMessage> messages;
    Names want;
  };
  std::string ref = R"([{"type":"tool_reference","tool_name":"WebFetch"}])";
  // The use decides: the same reference counts after ToolSearch but not after Read or under an id
  // with no use. Names are trimmed, and the keys tool_name, toolName and name are all read.
  std::vector<Case> cases = {
      {"search result", {Use("a", "t1", "ToolSearch"), Result("u", "t1", ref)}, {"WebFetch"}},
      {"error result", {Use("a", "t1", "ToolSearch"), Result("u", "t1", ref, true)}, {}},
      {"unknown id", {Use("a", "t1", "ToolSearch"), Result("u", "t2", ref)}, {}},
      {"other tool ignores references", {Use("a", "t1", "Read"), Result("u", "t1", ref)}, {}},
      {"other spellings and capitals",
       {Use("a", "t1", "ToolSearch"),
        Result("u", "t1", R"([{"type":"TOOL_REFERENCE","toolName":"A"},{"type":"tool_reference","name":" B "}])")},
       {"A", "B"}},
      {"single object", {Use("a", "t1", "ToolSearch"), Result("u", "t1", R"({"type":"tool_reference","tool_name":"C"})")},
       {"C"}},
  };
  for (const auto& c : cases) EXPECT_EQ(toolActivationNamesFromMessages(c.messages), c.want) << c.name;
}

TEST(ToolActivation, SynchronizeContinuesOrStartsOver) {
  ToolActivationState state;
  std::string ref = R"([{"type":"tool_reference","tool_name":"WebFetch"}])";
  std::vector<protocol::ReceivedMessage> list = {Use("a", "t1", "ToolSearch"), Result("u", "t1", ref)};
  state.Synchronize(list);
  EXPECT_EQ(state.Names(), Names{"WebFetch"});
  EXPECT_EQ(state.ObservedCount, 2u);
  state.Synchronize(list);
  EXPECT_EQ(state.ObservedCount, 2u);

  // A rewound list with another message at the last position is read again.
  std::vector<protocol::ReceivedMessage> rewound = {
      Use("a", "t2", "ToolSearch"),
      Result("u2", "t2", R"([{"type":"tool_reference","tool_name":"Bash"}])")};
  // The new list also has two messages, so the count can't reveal the change; the last key does,
  // uuid:u before and uuid:u2 now. WebFetch stays although no message in this list names it.
  state.Synchronize(rewound);
  EXPECT_EQ(state.Names(), (Names{"Bash", "WebFetch"}));
  EXPECT_EQ(state.ObservedTail, "uuid:u2");
  EXPECT_TRUE(ToolActivationState().Names().empty());
}

TEST(ToolActivation, MessageKeys) {
  EXPECT_EQ(toolActivationMessageKey(Use(" a ", "t", "X")), "uuid:a");
  protocol::ReceivedMessage bare;
  bare.Type = "system";
  bare.Subtype = "init";
  bare.SessionID = "s";
  bare.Raw = quarn::testing::Obj(R"({"type":"system"})");
  EXPECT_EQ(toolActivationMessageKey(bare).substr(0, 4), "raw:");
  // Without a uuid the key is the four-character prefix and 64 characters after it.
  EXPECT_EQ(toolActivationMessageKey(bare).size(), 68u);
}

TEST(ToolActivation, CompactBoundaryCarriesNames) {
  auto boundary = Msg(R"({"type":"system","subtype":"compact_boundary","uuid":"b","session_id":"s",)"
                      R"("compact_metadata":{"trigger":"auto","pre_compact_discovered_tools":["Bash"]}})");
  EXPECT_EQ(toolActivationNamesFromMessages({boundary}), Names{"Bash"});
  // The merge adds to the name already in the boundary and does not replace it.
  auto merged = withCarriedToolActivations(boundary, {"WebFetch"});
  EXPECT_EQ(compactBoundaryCarriedToolActivations(merged), (Names{"Bash", "WebFetch"}));
  // A message that is not a compact boundary yields no carried names, even after the same call.
  auto other = Use("a", "t", "X");
  EXPECT_TRUE(compactBoundaryCarriedToolActivations(withCarriedToolActivations(other, {"A"})).empty());
}

}  // namespace
}  // namespace quarn::loop
