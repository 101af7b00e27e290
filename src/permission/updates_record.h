#pragma once

#include <optional>
#include <vector>

#include "quarn/permission/permission.h"

namespace quarn::permission {

// A list of updates placed into a tree as one typed value; its JSON form is
// the list of the updates' wire forms.
class UpdatesRecord final : public jsonvalue::Record {
 public:
  explicit UpdatesRecord(std::vector<Update> updates) : updates_(std::move(updates)) {}
  platform::Result<jsonvalue::Value> ToJSON() const override;
  // Each update as its wire form.
  std::optional<std::vector<jsonvalue::Value>> Elements() const override;
  const std::vector<Update>& updates() const { return updates_; }

 private:
  std::vector<Update> updates_;
};

}  // namespace quarn::permission
