#pragma once

// The owner of the per-session listings of skills, agent types and deferred
// tools: each query tells the model only what it was not told yet in this
// session, and after a resume the listings already in the conversation
// count as sent. It keeps what was sent (SurfacedListings); what it needs of
// the session comes through its Links, each asked when needed.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "agent/query/loop/tool_runtime.h"
#include "agent/runtime/listings.h"
#include "agent/runtime/surfaced_listings.h"
#include "config/env/env.h"

namespace quarn::context {
class State;
}
namespace quarn::loop {
class Loop;
}
namespace quarn::executor {
class Runtime;
struct PermissionContext;
}  // namespace quarn::executor

namespace quarn::runtime {

class Listings {
 public:
  struct Links {
    // The query loop the listing messages go to; none before it is built.
    std::function<loop::Loop*()> Query;
    std::function<std::shared_ptr<context::State>()> Conversation;
    std::function<env::Map()> Environment;
    // The names of the tools enabled under a permission context.
    std::function<std::set<std::string, std::less<>>(const executor::PermissionContext&)> EnabledToolNames;
    std::shared_ptr<executor::Runtime> Tools;
  };

  explicit Listings(Links links);
  Listings(const Listings&) = delete;
  Listings& operator=(const Listings&) = delete;

  void surfaceDeferredToolCatalog(std::string_view sessionID, const loop::PermissionContext& permissions);
  void surfaceAgentListing(std::string_view sessionID, const loop::PermissionContext& permissions);
  void surfaceSkillListing(std::string_view sessionID, const loop::PermissionContext& permissions);
  // The three listings above, in that order.
  void surfaceQueryListings(std::string_view sessionID, const loop::PermissionContext& permissions);

 private:
  // The listing entries found in the conversation's recorded messages, then
  // its model-visible ones; a later message overwrites an earlier entry.
  ListingNameMap scanConversationListings(
      const std::function<ListingNameMap(const protocol::ReceivedMessage&)>& fromMessage) const;

  Links links_;
  SurfacedListings listings_;
};

}  // namespace quarn::runtime
