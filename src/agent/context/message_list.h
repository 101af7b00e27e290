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

class MessageList {
 public:
  using Shared = std::shared_ptr<const protocol::ReceivedMessage>;

  // Reads as a list of messages.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = protocol::ReceivedMessage;
    using difference_type = std::ptrdiff_t;
    using pointer = const protocol::ReceivedMessage*;
    using reference = const protocol::ReceivedMessage&;

    const_iterator() = default;
    explicit const_iterator(std::vector<Shared>::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    std::vector<Shared>::const_iterator at_;
  };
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
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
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
