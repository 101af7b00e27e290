#pragma once

// The two request tables of the server: control requests sent to the host
// that wait for an answer, and long-running control requests from the host
// that can be cancelled while they run. Neither lock is held while a
// cancellation runs or a result is handed over.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/queue/queue.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::qrn {

struct PendingResult {
  jsonvalue::Object response;          // null on failure or cancellation
  std::optional<platform::Error> err;  // none on success
};

// One slot: exactly one result is put in, then the mailbox is closed.
using PendingDone = platform::Mailbox<PendingResult>;

class ControlRequests {
 public:
  // A request with the same id (never drawn twice in practice) is cancelled.
  std::shared_ptr<PendingDone> registerRequest(const std::string& id, platform::CancelFunc cancel);
  // Hands the answer to the waiter; false when no request with |id| waits.
  // The request's cancellation function is not called.
  bool resolve(std::string_view id, jsonvalue::Object response, std::optional<platform::Error> err);
  // Ends the waiting request with the cancellation error.
  void cancel(std::string_view id);
  void cancelAll(const platform::Error& err);
  // Ends every waiting request with |err|, and every later one at once: the
  // host can no longer answer.
  void close(const platform::Error& err);
  // The error of close(), once it was called.
  std::optional<platform::Error> closedError() const;
  size_t pendingCount() const;

 private:
  struct Entry {
    platform::CancelFunc cancel;
    std::shared_ptr<PendingDone> done;
  };
  static void complete(Entry& e, PendingResult result, bool callCancel);

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> pending_;
  std::optional<platform::Error> closed_;
};

class ControlCancellations {
 public:
  // False for an empty id or when |id| is running already.
  bool registerRequest(const std::string& id, platform::CancelFunc cancel);
  void finish(std::string_view id);
  // Cancels the running request; the entry stays until finish().
  bool cancel(std::string_view id);
  void cancelAll();

 private:
  std::mutex mu_;
  std::map<std::string, platform::CancelFunc, std::less<>> pending_;
};

}  // namespace quarn::qrn
