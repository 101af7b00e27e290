/*
 * Remembers, per session id, what each listing last told the model, so that a later listing can be
 * compared with it. For a named part, Begin comes first because it clears the names of another
 * session; Hydrate, Read and MarkSent then work on what is left. The deferred tools have their own
 * set and flag and follow the same order: begin, compare, mark.
 */
#include "agent/runtime/surfaced_listings.h"

#include <mutex>

#include "platform/text/text.h"

namespace quarn::runtime {

void SurfacedListings::Begin(Part part, std::string_view sessionID) {
  std::string id = platform::TrimSpace(sessionID);
  std::unique_lock lock(mu_);
  Named& n = named(part);
  if (id == n.sessionID_) return;
  n.sessionID_ = std::move(id);
  n.names_.clear();
  n.hydrated_ = false;
}

void SurfacedListings::Hydrate(Part part, const std::function<ListingNameMap()>& scan) {
  {
    std::shared_lock lock(mu_);
    if (named(part).hydrated_) return;
  }
  ListingNameMap found = scan();
  std::unique_lock lock(mu_);
  Named& n = named(part);
  // Tested again because the scan ran unlocked: another Hydrate or a MarkSent may have stored
  // names meanwhile, and this older scan must not replace them.
  if (n.hydrated_) return;
  n.names_ = std::move(found);
  n.hydrated_ = true;
}

void SurfacedListings::Read(Part part, const std::function<void(const ListingNameMap&)>& read) const {
  std::shared_lock lock(mu_);
  read(named(part).names_);
}

void SurfacedListings::MarkSent(Part part, std::vector<std::pair<std::string, std::string>> entries) {
  std::unique_lock lock(mu_);
  Named& n = named(part);
  // Merges into the map: a known name takes its new value, and names missing from the entries
  // stay.
  for (auto& [name, value] : entries) n.names_.insert_or_assign(std::move(name), std::move(value));
  n.hydrated_ = true;
}

void SurfacedListings::BeginDeferredTools(std::string_view sessionID) {
  std::string id = platform::TrimSpace(sessionID);
  std::unique_lock lock(mu_);
  if (id == deferredToolsSessionID_) return;
  deferredToolsSessionID_ = std::move(id);
  deferredToolNames_.clear();
  deferredToolsSent_ = false;
}

// Appends to both vectors without clearing them. With "a" and "b" sent and "b" and "c" current,
// added gains "c" and removed gains "a".
bool SurfacedListings::DeferredToolChanges(const std::set<std::string, std::less<>>& current,
                                           std::vector<std::string>& added, std::vector<std::string>& removed) const {
  std::shared_lock lock(mu_);
  if (!deferredToolsSent_) return false;
  for (const auto& name : current) {
    if (!deferredToolNames_.contains(name)) added.push_back(name);
  }
  for (const auto& name : deferredToolNames_) {
    if (!current.contains(name)) removed.push_back(name);
  }
  return true;
}

void SurfacedListings::MarkDeferredToolsSent(std::set<std::string, std::less<>> current) {
  std::unique_lock lock(mu_);
  deferredToolNames_ = std::move(current);
  deferredToolsSent_ = true;
}

}  // namespace quarn::runtime
