// What a compaction re-attaches, through the qrn binary: the boundary that
// the host sees carries the agent listing and the file the model read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "qrn_host.h"
#include "support/fake_diredizar.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

// The text of a re-attached payload's message content, blocks joined.
std::string reattachedText(const jsonvalue::Value& payload) {
  const jsonvalue::Value& content = payload.Get("message").Get("content");
  if (content.IsString()) return std::string(content.AsString());
  std::string out;
  for (const auto& block : content.AsList()) out += Str(block.Get("text"));
  return out;
}

TEST(QrnPostCompactTest, TheBoundaryCarriesTheAgentListingAndTheReadFile) {
  FakeDiredizar fake;
  fake.Enqueue(StreamReply(SseTurn().Start("msg_read").ToolUse("r1", "Read", {R"({"file_path":"notes.txt"})"}).Stop("tool_use")));
  SseTurn full;
  full.Start("msg_full", "test-model", 190000).Text({"read it"}).Stop();
  fake.Enqueue(StreamReply(full));
  fake.Enqueue(StreamReply(SseTurn::TextTurn({"<summary>S</summary>"})));
  SseTurn after;
  after.Start("msg_after").Text({"after compaction"}).Stop();
  fake.Enqueue(StreamReply(after));
  QrnHost qrn(fake, HostOptions{
                        .args = {"--agents", R"({"reviewer":{"description":"Reviews","prompt":"Review the change."}})"},
                        .env = {"QUARN_AGENT_LIST_IN_MESSAGES=1"},
                        .projectFiles = {{"notes.txt", "first line\r\nsecond line\r\n"}},
                    });
  qrn.child().WriteLine(UserLine("read the notes"));
  jsonvalue::Object first = qrn.NextResult();
  ASSERT_EQ(Str(first.Get("subtype")), "success") << jsonvalue::Stringify(first);
  qrn.child().WriteLine(UserLine("go on"));
  std::vector<jsonvalue::Object> lines;
  jsonvalue::Object second = qrn.NextResult(&lines);
  ASSERT_EQ(Str(second.Get("subtype")), "success") << jsonvalue::Stringify(second);

  jsonvalue::Object boundary;
  for (const auto& m : lines) {
    if (Str(m.Get("subtype")) == "compact_boundary") boundary = m;
  }
  ASSERT_TRUE(boundary.IsPresent()) << "no compact boundary";
  const jsonvalue::Value& attachments = boundary.Get("compact_metadata").Get("postCompactAttachments");
  std::vector<std::string> groups;
  std::string listing, readCall, readResult;
  for (const auto& payload : attachments.AsList()) {
    const std::string group = Str(payload.Get("source_attachment_type"));
    if (groups.empty() || groups.back() != group) groups.push_back(group);
    const std::string text = reattachedText(payload);
    if (group == "agent_listing_delta") listing = text;
    if (group == "post_compact_file_restore" && text.find("Called the Read tool") != std::string::npos) readCall = text;
    if (group == "post_compact_file_restore" && text.find("Result of calling the Read tool") != std::string::npos) {
      readResult = text;
    }
  }
  // The files first, the agent listing after them.
  EXPECT_EQ(groups, (std::vector<std::string>{"post_compact_file_restore", "agent_listing_delta"}))
      << jsonvalue::Stringify(attachments);
  EXPECT_NE(listing.find("Available agent types for the Agent tool:\n- reviewer: Reviews"), std::string::npos) << listing;
  EXPECT_NE(readCall.find(R"({"file_path":"notes.txt"})"), std::string::npos) << readCall;
  // The file as it is now, with "\n" line ends.
  EXPECT_NE(readResult.find("first line\n"), std::string::npos) << readResult;
  EXPECT_EQ(readResult.find('\r'), std::string::npos) << readResult;

  // The request after the summary shows the restored file to the model.
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(jsonvalue::Stringify(requests[3].body.Get("messages")).find("second line"), std::string::npos);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
