#pragma once

// What a walk over the conversation found, kept by message index between
// walks, so that a walk reads again only from the first message that may have
// changed since the previous one. Only messages with a finding take room.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "agent/context/message_list.h"
#include "quarn/protocol/message.h"

namespace quarn::context {

template <typename Finding>
class MessageFindings {
 public:
  using Entry = std::pair<size_t, Finding>;  // message index, finding

  // Brings the findings up to the conversation's API-context list (|source|
  // has VisitMutableMessagesSince): |find(message, out)| appends the
  // findings of one message to |out|. Returns every finding in message order.
  template <typename Source, typename Find>
  const std::vector<Entry>& update(const Source& conversation, Find&& find) {
    return collect(find, [&](const auto& visit) { return conversation.VisitMutableMessagesSince(mark_, visit); });
  }
  // As above over |list| itself: a reader given a new copy of one list each
  // time reads only the messages that changed between the copies.
  template <typename Find>
  const std::vector<Entry>& update(const MessageList& list, Find&& find) {
    return collect(find, [&](const auto& visit) {
      const size_t first = list.firstChangedSince(mark_);
      for (size_t i = first; i < list.size(); ++i) visit(i, list[i]);
      mark_ = list.originMark();
      return first;
    });
  }

 private:
  template <typename Find, typename VisitSince>
  const std::vector<Entry>& collect(Find& find, VisitSince&& visitSince) {
    std::vector<Entry> found;
    std::vector<Finding> one;
    const size_t first = visitSince([&](size_t index, const protocol::ReceivedMessage& message) {
      one.clear();
      find(message, one);
      for (auto& f : one) found.emplace_back(index, std::move(f));
    });
    std::erase_if(entries_, [first](const Entry& e) { return e.first >= first; });
    for (auto& e : found) entries_.push_back(std::move(e));
    return entries_;
  }

  MessageList::Mark mark_;
  std::vector<Entry> entries_;
};

}  // namespace quarn::context
