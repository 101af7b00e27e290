#pragma once

// For the tests of the search tools: running Glob or Grep as the executor
// does (paths resolved and shown against the working directory), and file
// ages.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/read_state.h"
#include "tool/tool.h"

namespace quarn::testing {

// Calls |run| (glob::RunGlob or grep::RunGrep) with |input| and, when
// |deny| is not empty, one option of those exclusions.
template <class Option, class Run>
tool::Result RunSearchTool(Run run, const std::string& wd, std::string_view input, int limit,
                           std::vector<std::string> deny = {}) {
  tool::Request request;
  request.Input = Obj(input);
  std::vector<Option> options;
  if (!deny.empty()) options.push_back({std::move(deny)});
  auto r = run(
      platform::Context::Background(), wd, [wd](std::string_view p) { return tool::ResolvePath(wd, p); },
      [wd](std::string_view p) { return tool::DisplayPath(wd, p); }, limit, request, options);
  EXPECT_TRUE(r);
  return r ? *r : tool::Result{};
}

inline std::string ResultText(const tool::Result& r) { return r.Content.empty() ? "" : r.Content.front().Text; }

inline void SetModifiedAgo(const std::filesystem::path& p, std::chrono::seconds ago) {
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - ago);
}

}  // namespace quarn::testing
