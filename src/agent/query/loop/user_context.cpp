/*
 * Adds context facts and prefix texts to the front of a request's message list. Context pairs are
 * cleaned and sorted, rendered as one reminder text and placed by prependUserContextMessages;
 * prefix texts become one block each and are placed by prependUserPrefixBlocks. Both reuse the
 * first message when it is a user message and otherwise create one before it. The two With
 * functions apply this to a whole request. Order matters: each step inserts at the front, so the
 * prefix leads only if WithUserPrefixBlocks runs after WithUserContext.
 */
#include "agent/query/loop/user_context.h"

#include <algorithm>
#include <array>

#include "agent/query/loop/internal.h"
#include "agent/query/loop/request_helpers.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

// Has no newline, unlike the start of kReminderLead, so a reminder matches whatever follows its
// opening tag.
constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderLead =
    "<system-reminder>\nAs you answer the user's questions, you can use the following context:\n";
constexpr std::string_view kReminderTail =
    "\n\n      IMPORTANT: this context may or may not be relevant to your tasks. You should not "
    "respond to this context unless it is highly relevant to your task.\n</system-reminder>\n\n";
// Matched as exact substrings of a block's text, so a listing whose wording changes must be
// changed here too, or the context reminder will be placed before it.
constexpr std::array<std::string_view, 3> kStableListingMarkers = {
    "The following skills are available for use with the Skill tool:",
    "Available agent types for the Agent tool:",
    "New agent types are now available for the Agent tool:"};

Object textBlock(std::string text) { return Object{{"type", "text"}, {"text", std::move(text)}}; }

// Tolerates case and outer spaces, so a role of " User " still counts.
bool isUserMessage(const provider::Message& message) {
  return platform::EqualFold(platform::TrimSpaceView(message.Role), "user");
}

provider::Message newUserMessage(List content) {
  return provider::Message{.Role = "user", .Content = Value(std::move(content))};
}

// |head| put before |messages|.
std::vector<provider::Message> withLeadingMessage(provider::Message head, std::vector<provider::Message> messages) {
  messages.insert(messages.begin(), std::move(head));
  return messages;
}

}  // namespace

// Sorting must follow trimming, because the map ordered the raw keys: " b" comes before "a" there
// but after it here. Raw keys " a" and "a" both survive as separate entries with the key "a".
std::vector<UserContextEntry> normalizedUserContextEntries(const UserContextMap& context) {
  std::vector<UserContextEntry> out;
  for (const auto& [key, value] : context) {
    UserContextEntry entry{platform::TrimSpace(key), platform::TrimSpace(value)};
    if (entry.Key.empty() || entry.Value.empty()) continue;
    out.push_back(std::move(entry));
  }
  // Stable, so keys equal after trimming keep the map's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Key < b.Key; });
  return out;
}

std::vector<Object> normalizedUserPrefixBlocks(const std::vector<std::string>& prefix) {
  std::vector<Object> out;
  for (const auto& text : prefix) {
    if (!platform::TrimSpaceView(text).empty()) out.push_back(textBlock(text));
  }
  return out;
}

std::string UserContextReminder(const std::vector<UserContextEntry>& entries) {
  std::string text(kReminderLead);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Separates entries only, as the lead already ends in a newline. Entries a=1 and b=2 give "#
    // a\n1\n# b\n2".
    if (i > 0) text += '\n';
    text += "# ";
    text += entries[i].Key;
    text += '\n';
    text += entries[i].Value;
  }
  text += kReminderTail;
  return text;
}

// Brings both content forms to a block list, so callers can insert blocks without caring which one
// they had. A string becomes one block with its outer whitespace kept; a blank string gives no
// block.
List providerContentBlocks(const Value& content) {
  if (content.IsString()) {
    const std::string text(content.AsString());
    if (platform::TrimSpaceView(text).empty()) return List::New();
    List out = List::New(1);
    out.Append(textBlock(text));
    return out;
  }
  auto [list, ok] = NormalizeAnySlice(content);
  return ok ? list : List::New();
}

// Recognises a listing reminder by its opening tag and one of the markers anywhere after it. The
// tag test keeps a user's own text that merely quotes a marker from matching.
bool isStableAttachmentReminderBlock(const Value& block) {
  const auto object = jsonvalue::AnyMap(block);
  if (!object) return false;
  const std::string text = platform::TrimSpace(jsonvalue::StringValue(object->Get("text")));
  if (!text.starts_with(kReminderOpen)) return false;
  return std::any_of(kStableListingMarkers.begin(), kStableListingMarkers.end(),
                     [&](std::string_view marker) { return text.find(marker) != std::string::npos; });
}

std::vector<provider::Message> prependUserContextMessages(
    std::vector<provider::Message> messages, const UserContextMap& context) {
  const auto entries = normalizedUserContextEntries(context);
  // Returning here leaves the first message's content in its original form, so a string is not
  // turned into a block list for nothing.
  if (entries.empty()) return messages;
  Object block = textBlock(UserContextReminder(entries));
  if (messages.empty() || !isUserMessage(messages.front())) {
    List content = List::New(1);
    content.Append(std::move(block));
    return withLeadingMessage(newUserMessage(std::move(content)), std::move(messages));
  }
  std::vector<provider::Message> out = std::move(messages);
  const List blocks = providerContentBlocks(out.front().Content);
  List content = List::New(blocks.size() + 1);
  size_t i = 0;
  // Only the unbroken run of listings at the start stays ahead of the context. [skills, "hi",
  // agents] becomes [skills, context, "hi", agents]: the scan stops at "hi", and the second loop
  // copies the rest from the same index.
  for (; i < blocks.size() && isStableAttachmentReminderBlock(blocks[i]); ++i) {
    content.Append(blocks[i]);
  }
  content.Append(std::move(block));
  for (; i < blocks.size(); ++i) content.Append(blocks[i]);
  out.front().Content = Value(std::move(content));
  return out;
}

std::vector<provider::Message> prependUserPrefixBlocks(
    std::vector<provider::Message> messages, const std::vector<std::string>& prefix) {
  auto blocks = normalizedUserPrefixBlocks(prefix);
  if (blocks.empty()) return messages;
  // Settled before anything is moved, and it guards the calls to front(), which would be undefined
  // on an empty vector.
  const bool intoFirst = !messages.empty() && isUserMessage(messages.front());
  const List existing = intoFirst ? providerContentBlocks(messages.front().Content) : List::New();
  List content = List::New(blocks.size() + existing.size());
  // Prefix blocks go before everything, including the listings that the context reminder stays
  // behind.
  for (auto& b : blocks) content.Append(std::move(b));
  for (const auto& b : existing) content.Append(b);
  if (!intoFirst) return withLeadingMessage(newUserMessage(std::move(content)), std::move(messages));
  messages.front().Content = Value(std::move(content));
  return messages;
}

provider::Request WithUserContext(provider::Request request, const UserContextMap& context) {
  request.Messages = prependUserContextMessages(std::move(request.Messages), context);
  return request;
}

provider::Request WithUserPrefixBlocks(provider::Request request,
                                       const std::vector<std::string>& prefix) {
  request.Messages = prependUserPrefixBlocks(std::move(request.Messages), prefix);
  return request;
}

}  // namespace quarn::loop
