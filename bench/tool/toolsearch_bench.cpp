// The tool search index over 500 deferred MCP tools with realistic names,
// descriptions and schemas: building it (goal: under 20 ms) and one keyword
// query over it (goal: under 100 us).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tool/builtin/toolsearch/index.h"

namespace {

using namespace quarn;

// Derives a fixed catalogue from the tool number alone, then times two stages of search on it.
// Each benchmark makes the catalogue before its loop, so building the strings and schemas stays
// out of the figures. The first rebuilds the index in every iteration, while the second builds one
// index and reuses it for each query.
constexpr int kTools = 500;

const char* const kServers[] = {"slack", "github", "jira", "postgres", "calendar",
                                "drive", "notion", "linear", "sentry", "figma"};
const char* const kVerbs[] = {"list", "get", "create", "update", "delete", "search", "send", "archive",
                              "sync", "export"};
const char* const kNouns[] = {"message", "issue", "page", "record", "event",
                              "file",    "comment", "user", "project", "report"};

std::vector<toolsearch::Definition> catalog() {
  std::vector<toolsearch::Definition> out;
  for (int i = 0; i < kTools; ++i) {
    // The units digit picks the server and the tens digit the verb. The hundreds digit picks the
    // noun within a half of kNouns, even numbers using the first five and odd ones the last five.
    // So i = 237 gives linear, update and kNouns[2 + 5], named mcp__linear__update_user_237. The
    // divisors are literals and have to match the table lengths.
    const std::string server = kServers[i % 10];
    const std::string verb = kVerbs[(i / 10) % 10];
    const std::string noun = kNouns[(i / 100) % 5 + (i % 2) * 5];
    toolsearch::Definition d;
    d.Name = "mcp__" + server + "__" + verb + "_" + noun + "_" + std::to_string(i);
    d.Description = "Use this tool to " + verb + " a " + noun + " in " + server +
                    ". It returns the " + noun + " with its identifier, title, owner, creation time and "
                    "status, and reports an error when the " + noun + " cannot be found or access is denied.";
    d.IsMCP = true;
    d.Source = server;
    d.InputSchema = jsonvalue::Object{
        {"type", "object"},
        {"properties",
         jsonvalue::Object{
             {noun + "_id", jsonvalue::Object{{"type", "string"}, {"description", "The " + noun + " identifier"}}},
             {"limit", jsonvalue::Object{{"type", "integer"}, {"description", "Maximum number of items"}}},
             {"mode", jsonvalue::Object{{"type", "string"}, {"enum", jsonvalue::List{"fast", "full", "dry_run"}}}},
         }},
        {"required", jsonvalue::List{noun + "_id"}},
    };
    out.push_back(std::move(d));
  }
  return out;
}

void BM_ToolSearchIndex500(benchmark::State& state) {
  const auto entries = catalog();
  for (auto _ : state) {
    auto index = toolsearch::NewIndex(entries);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_ToolSearchIndex500)->Unit(benchmark::kMillisecond);

void BM_ToolSearchQuery(benchmark::State& state) {
  const auto index = toolsearch::NewIndex(catalog());
  for (auto _ : state) {
    // Exactly one generated name holds all three words, mcp__slack__send_message_60; many others
    // share one or two of them.
    auto found = index->Search("send slack message", 5);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ToolSearchQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
