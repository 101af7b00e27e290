#include "cmd/qrn/control_tables.h"

#include <utility>
#include <vector>

namespace quarn::qrn {

// The result goes in before the context is cancelled, so a waiter woken by
// the cancellation finds it and knows the request was ended for it.
void ControlRequests::complete(Entry& e, PendingResult result, bool callCancel) {
  e.done->TryPut(std::move(result));
  e.done->Close();
  if (callCancel) e.cancel();
}

std::shared_ptr<PendingDone> ControlRequests::registerRequest(const std::string& id, platform::CancelFunc cancel) {
  auto done = std::make_shared<PendingDone>();
  std::optional<Entry> replaced;
  std::optional<platform::Error> closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) {
      auto [it, inserted] = pending_.try_emplace(id, Entry{cancel, done});
      if (!inserted) {
        replaced = std::move(it->second);
        it->second = Entry{std::move(cancel), done};
      }
    }
  }
  if (closed) {
    Entry now{std::move(cancel), done};
    complete(now, {{}, *closed}, false);
    return done;
  }
  if (replaced) complete(*replaced, {{}, platform::Canceled()}, true);
  return done;
}

bool ControlRequests::resolve(std::string_view id, jsonvalue::Object response, std::optional<platform::Error> err) {
  std::optional<Entry> found;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    found = std::move(it->second);
    pending_.erase(it);
  }
  complete(*found, {std::move(response), std::move(err)}, false);
  return true;
}

void ControlRequests::cancel(std::string_view id) {
  std::optional<Entry> found;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    found = std::move(it->second);
    pending_.erase(it);
  }
  complete(*found, {{}, platform::Canceled()}, true);
}

void ControlRequests::cancelAll(const platform::Error& err) {
  std::map<std::string, Entry, std::less<>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(pending_);
  }
  for (auto& [id, e] : taken) complete(e, {{}, err}, true);
}

void ControlRequests::close(const platform::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) closed_ = err;
  }
  cancelAll(err);
}

std::optional<platform::Error> ControlRequests::closedError() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t ControlRequests::pendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool ControlCancellations::registerRequest(const std::string& id, platform::CancelFunc cancel) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  return pending_.try_emplace(id, std::move(cancel)).second;
}

void ControlCancellations::finish(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(id); it != pending_.end()) pending_.erase(it);
}

bool ControlCancellations::cancel(std::string_view id) {
  platform::CancelFunc fn;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    fn = it->second;
  }
  fn();
  return true;
}

void ControlCancellations::cancelAll() {
  std::map<std::string, platform::CancelFunc, std::less<>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(pending_);
  }
  for (auto& [id, fn] : taken) fn();
}

}  // namespace quarn::qrn
