#pragma once

// What the listings told the model in this session: the skills (name to the
// description last sent), the agent types (type to the whole line last sent)
// and the deferred tools' names. Each part resets when the session id
// changes. One lock guards all three; it is never held across a scan of the
// conversation or a message to the loop.

#include <functional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/runtime/listings.h"

namespace quarn::runtime {

class SurfacedListings {
 public:
  enum class Part { skills, agentTypes };

  // Forgets |part| when |sessionID| (trimmed) is not the session it holds.
  void Begin(Part part, std::string_view sessionID);
  // Fills |part| from |scan|, run without the lock, once per session; the
  // first store wins.
  void Hydrate(Part part, const std::function<ListingNameMap()>& scan);
  // |read| sees |part| under the lock.
  void Read(Part part, const std::function<void(const ListingNameMap&)>& read) const;
  // Records |entries| as sent (and |part| as hydrated).
  void MarkSent(Part part, std::vector<std::pair<std::string, std::string>> entries);

  void BeginDeferredTools(std::string_view sessionID);
  // The names |current| adds to and drops from the last sent set; false
  // (and nothing) while no set was sent in this session.
  bool DeferredToolChanges(const std::set<std::string, std::less<>>& current, std::vector<std::string>& added,
                           std::vector<std::string>& removed) const;
  void MarkDeferredToolsSent(std::set<std::string, std::less<>> current);

 private:
  struct Named {
    bool hydrated_ = false;
    std::string sessionID_;
    ListingNameMap names_;
  };
  Named& named(Part part) { return part == Part::skills ? skills_ : agentTypes_; }
  const Named& named(Part part) const { return part == Part::skills ? skills_ : agentTypes_; }

  mutable std::shared_mutex mu_;
  Named skills_;      // under mu_
  Named agentTypes_;  // under mu_
  bool deferredToolsSent_ = false;                           // under mu_
  std::string deferredToolsSessionID_;                       // under mu_
  std::set<std::string, std::less<>> deferredToolNames_;     // under mu_
};

}  // namespace quarn::runtime
