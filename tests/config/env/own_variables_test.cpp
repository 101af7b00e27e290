#include "config/env/own_variables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::env {
namespace {

std::string readDoc() {
  std::ifstream in(QUARN_CONFIGURATION_DOC);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The part of |doc| from the heading |heading| to the next heading of the
// same or a higher level.
std::string_view section(std::string_view doc, std::string_view heading) {
  const size_t start = doc.find(std::string(heading) + "\n");
  if (start == std::string_view::npos) return {};
  const std::string_view level = heading.substr(0, heading.find(' ') + 1);
  size_t end = start + heading.size();
  for (;;) {
    end = doc.find("\n#", end);
    if (end == std::string_view::npos) return doc.substr(start);
    std::string_view next = doc.substr(end + 1);
    const size_t hashes = next.find_first_not_of('#');
    if (hashes != std::string_view::npos && hashes < level.size()) return doc.substr(start, end - start);
    ++end;
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> cells(std::string_view row) {
  std::vector<std::string> out;
  size_t at = 1;
  for (size_t bar = row.find('|', at); bar != std::string_view::npos; bar = row.find('|', at)) {
    std::string_view cell = row.substr(at, bar - at);
    while (!cell.empty() && cell.front() == ' ') cell.remove_prefix(1);
    while (!cell.empty() && cell.back() == ' ') cell.remove_suffix(1);
    out.emplace_back(cell);
    at = bar + 1;
  }
  return out;
}

std::vector<std::string> backticked(std::string_view cell) {
  std::vector<std::string> out;
  for (size_t open = cell.find('`'); open != std::string_view::npos; open = cell.find('`', open + 1)) {
    const size_t close = cell.find('`', open + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(cell.substr(open + 1, close - open - 1));
    open = close;
  }
  return out;
}

bool bodyRow(std::string_view line) { return line.starts_with("|") && !line.starts_with("|---"); }

// The names in the first cells of every table row in |text|.
std::set<std::string> firstCellNames(std::string_view text) {
  std::set<std::string> out;
  for (std::string_view line : lines(text)) {
    if (!bodyRow(line)) continue;
    std::vector<std::string> row = cells(line);
    if (row.empty()) continue;
    for (std::string& name : backticked(row[0])) out.insert(std::move(name));
  }
  return out;
}

// name -> second cell, for the rows of the table whose header is |header|.
std::map<std::string, std::string> tableRows(std::string_view text, std::string_view header) {
  std::map<std::string, std::string> out;
  bool in = false;
  for (std::string_view line : lines(text)) {
    if (line == header) {
      in = true;
      continue;
    }
    if (!in) continue;
    if (!line.starts_with("|")) break;
    if (!bodyRow(line)) continue;
    std::vector<std::string> row = cells(line);
    if (row.size() < 2) continue;
    for (std::string& name : backticked(row[0])) out.emplace(std::move(name), row[1]);
  }
  return out;
}

std::map<std::string, std::string> entriesOf(OwnVariableUse use) {
  std::map<std::string, std::string> out;
  for (const OwnVariable& v : OwnVariables()) {
    if (v.Use == use) out.emplace(std::string(v.Name), std::string(v.Why));
  }
  return out;
}

// The table and the documentation's list of variables are the same names:
// a variable added to one only is caught here.
TEST(OwnVariablesTest, TheTableIsTheDocumentedList) {
  const std::string doc = readDoc();
  ASSERT_FALSE(doc.empty()) << QUARN_CONFIGURATION_DOC;
  const std::set<std::string> listed = firstCellNames(section(doc, "## Environment variables"));
  std::set<std::string> table;
  for (const OwnVariable& v : OwnVariables()) table.emplace(v.Name);
  for (const std::string& name : table) {
    EXPECT_TRUE(listed.contains(name)) << name << " is in the table but not under \"Environment variables\"";
  }
  for (const std::string& name : listed) {
    EXPECT_TRUE(table.contains(name)) << name << " is documented but not in the table";
  }
}

// What a repository may set, and the other programs' names qrn reads from
// its own environment only, are listed with the table's own words.
TEST(OwnVariablesTest, TheDocumentedReasonsAreTheTables) {
  const std::string doc = readDoc();
  EXPECT_EQ(tableRows(section(doc, "### What a repository's own settings may set"),
                      "| variable | why a repository may set it |"),
            entriesOf(OwnVariableUse::Harmless));
  EXPECT_EQ(tableRows(section(doc, "## Environment variables"), "| variable | why qrn reads it |"),
            entriesOf(OwnVariableUse::OtherPrograms));
}

TEST(OwnVariablesTest, EveryNameIsFoundAndSaysWhy) {
  std::string previous;
  for (const OwnVariable& v : OwnVariables()) {
    EXPECT_LT(previous, v.Name) << "sorted, once each";
    previous = std::string(v.Name);
    EXPECT_EQ(FindOwnVariable(v.Name), &v) << v.Name;
    EXPECT_FALSE(v.Why.empty()) << v.Name;
  }
  EXPECT_EQ(FindOwnVariable("QUARN_NOT_A_VARIABLE"), nullptr);
  EXPECT_EQ(FindOwnVariable("quarn_model"), nullptr) << "names are matched exactly";
  EXPECT_EQ(FindOwnVariable("HTTPS_PROXY")->Why, kRedirectsReason);
  EXPECT_EQ(FindOwnVariable("QUARN_BASH_ALLOW_UNSANDBOXED")->Why, kOwnSettingReason);
}

TEST(OwnVariablesTest, OwnPrefixes) {
  for (std::string_view name : {"QUARN_X", "DIREDIZAR_X", "OPENAI_X", "ZUDOZA_ZUZO_X"}) {
    EXPECT_TRUE(HasOwnPrefix(name)) << name;
  }
  for (std::string_view name : {"QUARNX", "XQUARN_X", "GIT_DIR", "quarn_x", "ZUDOZA_X"}) {
    EXPECT_FALSE(HasOwnPrefix(name)) << name;
  }
}

}  // namespace
}  // namespace quarn::env
