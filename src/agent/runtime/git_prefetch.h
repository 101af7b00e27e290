#pragma once

// The system prompt's git facts, begun beside the rest of the start-up: the
// directory, whether it is a repository and the section's text. The first
// prompt takes them. Its own lock guards the pending facts; it is never held
// while waiting for them.

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

namespace quarn::runtime {

struct GitFacts {
  std::string Directory;
  bool Repository = false;
  std::string Section;
};

class GitPrefetch {
 public:
  // Runs |compute| on a thread of its own, unless facts were begun already.
  void Begin(std::function<GitFacts()> compute);
  // The facts begun, once they are there; none when none were begun or
  // they were taken.
  std::optional<GitFacts> Take();

 private:
  std::mutex mu_;
  std::optional<std::future<GitFacts>> facts_;  // under mu_
};

}  // namespace quarn::runtime
