#pragma once

// What a request stage made of a JSON node, kept from one request to the
// next so that a long conversation's unchanged messages are not worked on
// again. An entry is found by the address of its node and holds the node, so
// the address names no other node while the entry lives; an entry the latest
// round did not meet is dropped at the round's end.

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace quarn::provider {

template <typename Entry>
class NodeMemo {
 public:
  // A round: the entries it meets stay, the others go when it ends.
  class Round {
   public:
    explicit Round(NodeMemo& memo) : memo_(memo) { ++memo_.round_; }
    ~Round() {
      std::erase_if(memo_.entries_, [this](const auto& item) { return item.second.Round != memo_.round_; });
    }
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;

   private:
    NodeMemo& memo_;
  };

  // The entry under |key| when |same| accepts it; it stays for this round.
  template <typename Same>
  const Entry* Find(const void* key, Same&& same) {
    auto it = entries_.find(key);
    if (it == entries_.end() || !same(it->second.Value)) return nullptr;
    it->second.Round = round_;
    return &it->second.Value;
  }

  // Keeps |entry| under |key| for this round; an entry this round already
  // met under the key stays (two nodes of one round never share a key, but
  // two messages may share a node).
  void Put(const void* key, Entry entry) {
    auto [it, inserted] = entries_.try_emplace(key);
    if (!inserted && it->second.Round == round_) return;
    it->second = Item{std::move(entry), round_};
  }

 private:
  struct Item {
    Entry Value;
    uint64_t Round = 0;
  };
  uint64_t round_ = 0;
  std::unordered_map<const void*, Item> entries_;
};

}  // namespace quarn::provider
