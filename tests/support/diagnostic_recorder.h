#pragma once

// Collects the diagnostics a component emits, from any thread, for tests to
// inspect afterwards.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "observability/diagnostics.h"

namespace quarn::testing {

class DiagnosticRecorder {
 public:
  observability::DiagnosticHandler Handler() {
    return [this](observability::DiagnosticEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    };
  }
  // The events so far, forgotten afterwards.
  std::vector<observability::DiagnosticEvent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // The names of Take().
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : Take()) out.push_back(e.Event);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<observability::DiagnosticEvent> events_;
};

}  // namespace quarn::testing
