#pragma once

// Whether an emitted message is recorded already, told from the stateful
// keys of the API-context list kept by message: each question reads only the
// messages listed or changed since the previous one.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/message_findings.h"
#include "agent/query/loop/synthetic.h"
#include "quarn/protocol/message.h"

namespace quarn::loop {

class RecordedStatefulKeys {
 public:
  // Whether a message of the non-empty |key|, the key of |asked|, is in the
  // conversation's API-context list; |conversation| has
  // VisitMutableMessagesSince and VisitMutableMessages. Safe to share between
  // threads.
  template <typename Source>
  bool Contains(const Source& conversation, const protocol::ReceivedMessage& asked, std::string_view key) {
    const uint64_t hash = keyHash(key);
    bool found = false;
    std::lock_guard lock(mu_);
    const auto& kept = hashes_.update(
        conversation, [&](const protocol::ReceivedMessage& message, std::vector<uint64_t>& out) {
          const std::string own = sameRawKey(message, asked, key) ? std::string(key) : queryStatefulMessageKey(message);
          if (own.empty()) return;
          out.push_back(keyHash(own));
          found = found || own == key;
        });
    if (found) return true;
    // Only a message read by an earlier question has an equal hash here:
    // the walk tells its equal key from a collision.
    for (const auto& entry : kept) {
      if (entry.second != hash) continue;
      bool recorded = false;
      conversation.VisitMutableMessages([&](const protocol::ReceivedMessage& existing) {
        recorded = queryStatefulMessageKeyIs(existing, key);
        return !recorded;
      });
      return recorded;
    }
    return false;
  }

 private:
  // An attachment without uuid is known by its raw object's JSON text (tens
  // of megabytes for a large file's edit): one that holds the asked one's
  // very object, as the list does once the message is recorded, has its key.
  static bool sameRawKey(const protocol::ReceivedMessage& message, const protocol::ReceivedMessage& asked,
                         std::string_view key) {
    return key.starts_with(kAttachmentRawKeyPrefix) && message.Type == asked.Type && message.UUID == asked.UUID &&
           message.Raw.SharesWith(asked.Raw);
  }
  static uint64_t keyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  std::mutex mu_;
  context::MessageFindings<uint64_t> hashes_;
};

}  // namespace quarn::loop
