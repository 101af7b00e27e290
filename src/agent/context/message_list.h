#pragma once

// A list of the conversation record: each message is kept once and shared,
// so the one that is in both the transcript list and the model-context list
// costs a pointer in the second, not a copy of its header and a slot of its
// full size. Messages are immutable once listed; a change replaces one.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "platform/kept/kept.h"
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

// A list keeps a short log of its changes other than appends, so that a
// reader that walked it before reads again only from the first message that
// may differ since (MessageList::Mark). Each list and each copy has a
// lineage of its own; a copy also knows its original up to the copy.
class MessageList {
 public:
  using Shared = std::shared_ptr<const protocol::ReceivedMessage>;

  // Reads as a list of messages.
  using const_iterator = IndexIterator<MessageList>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  // The list as a reader last met it.
  struct Mark {
    uint64_t Lineage = 0;  // 0: never met
    uint64_t Version = 0;
    size_t Size = 0;
  };

  MessageList() = default;
  explicit MessageList(std::span<const protocol::ReceivedMessage> messages) : MessageList() {
    items_.reserve(messages.size());
    for (const auto& m : messages) push_back(m);
  }
  MessageList(const MessageList& other) { copyFrom(other); }
  MessageList& operator=(const MessageList& other) {
    if (this != &other) copyFrom(other);
    return *this;
  }
  // The moved-from list starts a lineage of its own.
  MessageList(MessageList&& other) noexcept { moveFrom(other); }
  MessageList& operator=(MessageList&& other) noexcept {
    if (this != &other) moveFrom(other);
    return *this;
  }

  Mark mark() const { return Mark{h_.Lineage, h_.Version, items_.size()}; }
  // For a reader that meets a new copy of one list each time: the mark of
  // the original as it was copied, over the messages this copy still shares
  // with it; mark() once the copy itself was changed other than by appends.
  Mark originMark() const {
    if (h_.Parent == 0 || h_.Version != h_.ForkVersion) return mark();
    return Mark{h_.Parent, h_.ForkVersion, items_.size() < h_.ForkSize ? items_.size() : h_.ForkSize};
  }
  // The index from which the list may differ from the one |mark| was taken
  // of: its size then when only appends came since, the first message
  // replaced or removed since when that is earlier, and 0 when the log does
  // not reach back to the mark.
  size_t firstChangedSince(const Mark& mark) const {
    const bool own = mark.Lineage == h_.Lineage;
    const bool original = !own && mark.Lineage == h_.Parent && mark.Version <= h_.ForkVersion;
    if ((!own && !original) || mark.Version < h_.Floor || mark.Version > h_.Version) return 0;
    size_t first = mark.Size;
    for (size_t i = 0; i < h_.LogSize; ++i) {
      if (h_.Log[i].Version > mark.Version && h_.Log[i].First < first) first = h_.Log[i].First;
    }
    return first > items_.size() ? items_.size() : first;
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
    push_back(std::make_shared<const protocol::ReceivedMessage>(std::move(message)));
  }
  // A list lives as long as its conversation.
  void push_back(Shared message) {
    platform::ReserveKept(items_, items_.size() + 1);
    items_.push_back(std::move(message));
  }
  void set(size_t i, protocol::ReceivedMessage message) {
    items_[i] = std::make_shared<const protocol::ReceivedMessage>(std::move(message));
    logChange(i);
  }
  void set(size_t i, Shared message) {
    items_[i] = std::move(message);
    logChange(i);
  }
  void erase(size_t first, size_t last) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(first),
                 items_.begin() + static_cast<std::ptrdiff_t>(last));
    logChange(first);
  }
  void clear() noexcept {
    items_.clear();
    logChange(0);
  }
  void reserve(size_t n) { items_.reserve(n); }
  std::vector<protocol::ReceivedMessage> values() const { return {begin(), end()}; }

 private:
  struct Change {
    uint64_t Version = 0;
    size_t First = 0;
  };
  static constexpr size_t kLogSize = 8;

  // Where this list's state comes from and its recent changes other than appends.
  struct History {
    uint64_t Lineage = 0;
    uint64_t Parent = 0;  // the lineage copied, 0 for none
    uint64_t ForkVersion = 0;
    size_t ForkSize = 0;  // the original's size then
    uint64_t Floor = 0;  // marks older than this are not covered by the log
    uint64_t Version = 0;
    std::array<Change, kLogSize> Log{};
    size_t LogSize = 0;

    static History Fresh() noexcept {
      History h;
      h.Lineage = h.Floor = h.Version = nextStamp();
      return h;
    }
  };

  // Stamps are unique in the process, so a version names one list's state.
  static uint64_t nextStamp() noexcept {
    static std::atomic<uint64_t> stamps{0};
    return stamps.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  void logChange(size_t first) noexcept {
    h_.Version = nextStamp();
    if (h_.LogSize == kLogSize) {
      // The oldest change leaves the log: marks from before it read all.
      h_.Floor = h_.Log[0].Version;
      for (size_t i = 1; i < kLogSize; ++i) h_.Log[i - 1] = h_.Log[i];
      --h_.LogSize;
    }
    h_.Log[h_.LogSize++] = Change{h_.Version, first};
  }
  void copyFrom(const MessageList& other) {
    items_ = other.items_;
    h_ = other.h_;
    h_.Lineage = nextStamp();
    h_.Parent = other.h_.Lineage;
    h_.ForkVersion = other.h_.Version;
    h_.ForkSize = other.items_.size();
  }

  void moveFrom(MessageList& other) noexcept {
    items_ = std::move(other.items_);
    other.items_.clear();
    h_ = other.h_;
    other.h_ = History::Fresh();
  }

  std::vector<Shared> items_;
  History h_ = History::Fresh();
};

}  // namespace quarn::context
