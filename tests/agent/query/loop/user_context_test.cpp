/*
 * Checks how context entries and prefix texts are placed in the first user message of a request.
 * Entries are cleaned, sorted and rendered as one reminder block, which goes behind any leading
 * skill or agent listings. Prefix texts are then put in front of everything, so the context has to
 * be applied before the prefix. Both steps return a new list or request and leave the caller's
 * unchanged.
 */
#include "agent/query/loop/internal.h"
#include "agent/query/loop/user_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::loop {
namespace {

using jsonvalue::Value;

// Nothing but the wording marks these two as listings: their blocks have the same type as ordinary
// text. The projection has to recognize them by how they begin.
const std::string kSkills =
    "<system-reminder>\nThe following skills are available for use with the Skill tool:\n- a";
const std::string kAgents = "<system-reminder>\nAvailable agent types for the Agent tool:\n- b";

// Plain string content, the form that has to be turned into blocks before anything can be placed
// beside it. `UserBlocks` builds the other form.
provider::Message UserText(std::string role, std::string text) {
  return provider::Message{.Role = std::move(role), .Content = Value(std::move(text))};
}

provider::Message UserBlocks(std::vector<std::string> texts) {
  auto list = jsonvalue::List::New();
  for (auto& t : texts) list.Append(jsonvalue::Object{{"type", "text"}, {"text", t}});
  return provider::Message{.Role = "user", .Content = Value(std::move(list))};
}

// Each message as role and the texts of its blocks ("<ctx>" for the
// user-context reminder).
std::vector<std::string> Shape(const std::vector<provider::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string s = m.Role + ":";
    if (m.Content.IsString()) {
      // Quotes mark string content and brackets mark blocks. This lets a case tell an untouched
      // message, 'hi', from a converted one, [hi].
      s += "'" + std::string(m.Content.AsString()) + "'";
    } else {
      for (const auto& block : jsonvalue::SliceValue(m.Content)) {
        std::string text = jsonvalue::StringValue(block.Get("text"));
        // The long texts get short tags, so a failed case prints a readable line. The listings are
        // compared in full, and a changed listing would therefore appear untagged.
        if (text.find("you can use the following context") != std::string::npos) text = "<ctx>";
        if (text == kSkills) text = "<skills>";
        if (text == kAgents) text = "<agents>";
        s += "[" + text + "]";
      }
    }
    out.push_back(s);
  }
  return out;
}

TEST(UserContextTest, ReminderListsTheEntriesSortedByKey) {
  // Keys and values are trimmed first, which puts "branch" ahead of "currentDate". The third entry
  // is blank after trimming and is dropped, leaving two.
  const auto entries = normalizedUserContextEntries(
      {{"currentDate", " Today's date is 2026-12-15. "}, {"  branch ", "main"}, {"empty", "  "}});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(UserContextReminder(entries),
            "<system-reminder>\n"
            "As you answer the user's questions, you can use the following context:\n"
            "# branch\nmain\n"
            "# currentDate\nToday's date is 2026-12-15.\n\n"
            "      IMPORTANT: this context may or may not be relevant to your tasks. You should "
            "not respond to this context unless it is highly relevant to your task.\n"
            "</system-reminder>\n\n");
}

TEST(UserContextTest, ProjectionsOntoTheFirstUserMessage) {
  const UserContextMap context{{"currentDate", "today"}};
  // An entry with a blank value counts as no context at all, so the message keeps its string
  // content and isn't turned into blocks.
  const UserContextMap blankContext{{"currentDate", "   "}};
  struct Case {
    const char* name;
    std::vector<provider::Message> messages;
    UserContextMap context;
    std::vector<std::string> prefix;
    std::vector<std::string> want;
  };
  // The role "User " matches as a user role but is kept as written. When the list starts with an
  // assistant message, or is empty, a new user message is put in front, and a later user message
  // stays as it was.
  const std::vector<Case> cases = {
      {"blank context changes nothing", {UserText("user", "hi")}, blankContext, {},
       {"user:'hi'"}},
      {"string content becomes blocks", {UserText("user", "hi")}, context, {},
       {"user:[<ctx>][hi]"}},
      {"listings stay first",
       {UserBlocks({kSkills, kAgents, "hi"})}, context, {},
       {"user:[<skills>][<agents>][<ctx>][hi]"}},
      {"role is trimmed and folded", {UserText("User ", "hi")}, context, {},
       {"User :[<ctx>][hi]"}},
      {"assistant first gets a new user message",
       {UserText("assistant", "a"), UserText("user", "hi")}, context, {},
       {"user:[<ctx>]", "assistant:'a'", "user:'hi'"}},
      {"blank prefix texts are dropped", {UserText("user", "hi")}, {}, {"  ", "P"},
       {"user:[P][hi]"}},
      {"both onto an empty list", {}, context, {"P"}, {"user:[P][<ctx>]"}},
      {"prefix before listings and context",
       {UserBlocks({kSkills, "hi"})}, context, {"P1", "P2"},
       {"user:[P1][P2][<skills>][<ctx>][hi]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied beforehand because message content could share nodes with the result. Comparing
    // afterwards shows a write that slipped through to the original.
    const auto before = c.messages;
    // With P1 and P2 the context step gives [<skills>][<ctx>][hi], and the prefix step then gives
    // [P1][P2][<skills>][<ctx>][hi].
    const auto out =
        prependUserPrefixBlocks(prependUserContextMessages(c.messages, c.context), c.prefix);
    EXPECT_EQ(Shape(out), c.want);
    EXPECT_EQ(c.messages, before);  // the caller's list is not changed
  }
}

TEST(UserContextTest, PrefixTextsAreKeptAsGivenAndRequestsProjected) {
  provider::Request request;
  request.Messages = {UserText("user", "hi")};
  // Trimming is used just to drop blank prefix texts. One that isn't blank is sent with its spaces
  // and line break, since they may be part of the prompt.
  const auto out = WithUserPrefixBlocks(WithUserContext(request, {{"k", "v"}}), {"  P\n"});
  ASSERT_EQ(out.Messages.size(), 1u);
  const auto blocks = jsonvalue::SliceValue(out.Messages[0].Content);
  // The prefix, the context reminder and the original "hi", in that order.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(jsonvalue::StringValue(blocks[0].Get("text")), "  P\n");
  EXPECT_EQ(jsonvalue::StringValue(blocks[0].Get("type")), "text");
  // The original request still holds a plain string, so the conversion to blocks happened on a
  // copy.
  EXPECT_EQ(request.Messages[0].Content.AsString(), "hi");
}

}  // namespace
}  // namespace quarn::loop
