#pragma once

// A list of the conversation record: each message is kept once and shared,
// so the one that is in both the transcript list and the model-context list
// costs a pointer in the second, not a copy of its header and a slot of its
// full size. Messages are immutable once listed; a change replaces one.

#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "quarn/protocol/message.h"

namespace quarn::context {

// A random-access iterator over a list read by index as messages.
template <typename List>
class IndexIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = protocol::ReceivedMessage;
  using difference_type = std::ptrdiff_t;
  using pointer = const protocol::ReceivedMessage*;
  using reference = const protocol::ReceivedMessage&;

  IndexIterator() = default;
  IndexIterator(const List* list, size_t at) : list_(list), at_(at) {}
  reference operator*() const { return (*list_)[at_]; }
  pointer operator->() const { return &(*list_)[at_]; }
  reference operator[](difference_type n) const { return (*list_)[at_ + static_cast<size_t>(n)]; }
  IndexIterator& operator++() {
    ++at_;
    return *this;
  }
  IndexIterator operator++(int) { return IndexIterator(list_, at_++); }
  IndexIterator& operator--() {
    --at_;
    return *this;
  }
  IndexIterator operator--(int) { return IndexIterator(list_, at_--); }
  IndexIterator& operator+=(difference_type n) {
    at_ += static_cast<size_t>(n);
    return *this;
  }
  IndexIterator& operator-=(difference_type n) {
    at_ -= static_cast<size_t>(n);
    return *this;
  }
  friend IndexIterator operator+(IndexIterator it, difference_type n) { return it += n; }
  friend IndexIterator operator+(difference_type n, IndexIterator it) { return it += n; }
  friend IndexIterator operator-(IndexIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const IndexIterator& a, const IndexIterator& b) {
    return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.at_ == b.at_; }
  friend auto operator<=>(const IndexIterator& a, const IndexIterator& b) { return a.at_ <=> b.at_; }

 private:
  const List* list_ = nullptr;
  size_t at_ = 0;
};

class MessageList {
 public:
  using Shared = std::shared_ptr<const protocol::ReceivedMessage>;

  // Reads as a list of messages.
  using const_iterator = IndexIterator<MessageList>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  MessageList() = default;
  explicit MessageList(std::span<const protocol::ReceivedMessage> messages) {
    items_.reserve(messages.size());
    for (const auto& m : messages) push_back(m);
  }

  size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const protocol::ReceivedMessage& operator[](size_t i) const { return *items_[i]; }
  const Shared& shared(size_t i) const { return items_[i]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, items_.size()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  void push_back(protocol::ReceivedMessage message) {
    items_.push_back(std::make_shared<const protocol::ReceivedMessage>(std::move(message)));
  }
  void push_back(Shared message) { items_.push_back(std::move(message)); }
  void set(size_t i, protocol::ReceivedMessage message) {
    items_[i] = std::make_shared<const protocol::ReceivedMessage>(std::move(message));
  }
  void set(size_t i, Shared message) { items_[i] = std::move(message); }
  void erase(size_t first, size_t last) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(first),
                 items_.begin() + static_cast<std::ptrdiff_t>(last));
  }
  void clear() noexcept { items_.clear(); }
  void reserve(size_t n) { items_.reserve(n); }
  std::vector<protocol::ReceivedMessage> values() const { return {begin(), end()}; }

 private:
  std::vector<Shared> items_;
};

}  // namespace quarn::context
