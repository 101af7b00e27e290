#pragma once

// Read access to a list of messages held either as values or as the shared
// messages of a MessageList, so that a walk over the conversation takes the
// record's own list without copying each message out of it. The view does
// not own the list: it lives no longer than the call it is passed to.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "agent/context/message_list.h"
#include "quarn/protocol/message.h"

namespace quarn::context {

class MessageView {
 public:
  using const_iterator = IndexIterator<MessageView>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  MessageView() = default;
  MessageView(const std::vector<protocol::ReceivedMessage>& messages)  // NOLINT: a view of either list
      : values_(messages.data()), size_(messages.size()) {}
  // The list lives to the end of the call the view is passed to.
  MessageView(std::initializer_list<protocol::ReceivedMessage> messages) : size_(messages.size()) {
    values_ = std::data(messages);
  }
  MessageView(const MessageList& messages)  // NOLINT: a view of either list
      : shared_(messages.empty() ? nullptr : &messages.shared(0)), size_(messages.size()) {}

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const protocol::ReceivedMessage& operator[](size_t i) const { return shared_ ? *shared_[i] : values_[i]; }
  const protocol::ReceivedMessage& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  std::vector<protocol::ReceivedMessage> values() const { return {begin(), end()}; }
  // The shared messages when the view is of a MessageList; null otherwise
  // (or when it is empty).
  const MessageList::Shared* shared() const noexcept { return shared_; }

 private:
  const protocol::ReceivedMessage* values_ = nullptr;
  const MessageList::Shared* shared_ = nullptr;
  size_t size_ = 0;
};

}  // namespace quarn::context
