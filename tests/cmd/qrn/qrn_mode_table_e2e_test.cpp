// The table of docs/tools-and-permissions.md that says what each permission
// mode does with a call, checked cell by cell against the qrn binary: one
// session per mode, one turn per row, a host that answers every question
// "no" and, in mode "auto", a review that never approves.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "protocol/jsonvalue/codec.h"
#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

constexpr const char* kDocument = QUARN_SOURCE_DIR "/docs/tools-and-permissions.md";

// The documented table: its mode columns and, per row, the call and a word
// per mode.
struct ModeTable {
  std::vector<std::string> modes;
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
};

std::vector<std::string> tableCells(const std::string& line) {
  std::vector<std::string> cells;
  std::string rest = platform::TrimSpace(line);
  if (rest.size() < 2 || rest.front() != '|' || rest.back() != '|') return cells;
  rest = rest.substr(1, rest.size() - 2);
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] != '|') continue;
    cells.push_back(platform::TrimSpace(std::string_view(rest).substr(start, i - start)));
    start = i + 1;
  }
  return cells;
}

// The table whose header begins with "call", in the section "## Modes".
ModeTable readModeTable() {
  std::ifstream in(kDocument);
  ModeTable table;
  std::string line;
  bool inModes = false;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) inModes = line == "## Modes";
    if (!inModes) continue;
    std::vector<std::string> cells = tableCells(line);
    if (cells.empty()) {
      if (inTable) break;
      continue;
    }
    if (!inTable) {
      if (cells[0] != "call") continue;
      inTable = true;
      table.modes.assign(cells.begin() + 1, cells.end());
      continue;
    }
    if (cells[0].starts_with("---")) continue;
    table.rows.emplace_back(cells[0], std::vector<std::string>(cells.begin() + 1, cells.end()));
  }
  return table;
}

// One call a row stands for: the tool and its input, which may name the
// session's home directory (outside the working directory).
struct RowCall {
  std::string tool;
  std::function<std::string(const QrnHost&)> input;
};

std::string jsonText(const std::string& text) { return jsonvalue::Stringify(jsonvalue::Value(text)); }

std::string homePath(const QrnHost& host, const char* name) { return host.home().Join(name).string(); }

RowCall fixedCall(std::string tool, std::string input) {
  return {std::move(tool), [input = std::move(input)](const QrnHost&) { return input; }};
}

// A file tool's call on |name| in the project (|inHome|: in the home, outside
// the working directory), with the rest of its input.
RowCall fileCall(std::string tool, std::string name, std::string rest, bool inHome = false) {
  return {std::move(tool), [name = std::move(name), rest = std::move(rest), inHome](const QrnHost& h) {
            const std::string path = (inHome ? h.home() : h.project()).Join(name).string();
            return R"({"file_path":)" + jsonText(path) + rest + "}";
          }};
}

RowCall bashCall(std::string command) {
  return fixedCall("Bash", R"({"command":)" + jsonText(command) + R"(,"description":"a step"})");
}

// Every row the table may hold, by its first cell; each call of a row must
// meet the row's word.
const std::map<std::string, std::vector<RowCall>>& rowCalls() {
  static const auto* calls = new std::map<std::string, std::vector<RowCall>>{
      {"Read, Glob or Grep inside the working directory",
       {fileCall("Read", "notes.txt", ""), fixedCall("Glob", R"({"pattern":"*.txt"})"),
        fixedCall("Grep", R"({"pattern":"hello"})")}},
      {"Read outside the working directories", {fileCall("Read", "secret.txt", "", true)}},
      {"Write or Edit inside the working directory",
       {fileCall("Write", "written.txt", R"(,"content":"new")"),
        fileCall("Edit", "edited.txt", R"(,"old_string":"hello","new_string":"bye")")}},
      {"Write or Edit below a hidden directory of the working directory (`.name/...`)",
       {fileCall("Write", ".hidden/written.txt", R"(,"content":"new")")}},
      {"Write or Edit outside the working directories",
       {fileCall("Write", "written.txt", R"(,"content":"new")", true),
        fileCall("Edit", "secret.txt", R"(,"old_string":"s","new_string":"t")", true)}},
      {"Bash: a read-only command (`ls`)", {bashCall("ls")}},
      {"Bash: only `mkdir`, `touch`, `rm`, `rmdir`, `mv`, `cp` or one `sed` substitution (`sed -i 's/a/b/g' file`), "
       "inside the working directory",
       {bashCall("touch made.txt"), bashCall("mkdir made-dir"), bashCall("sed -i 's/hello/hi/g' sed.txt"),
        bashCall("mkdir -p made-dir && cp sed.txt made-dir/copy.txt")}},
      {"Bash: any other `sed` script (a `w` or `e` command or flag, two commands)",
       {bashCall("sed -i 's/hi/ho/w written.txt' sed.txt"), bashCall("sed -i '1e date' sed.txt"),
        bashCall("sed -i 's/a/b/;s/c/d/' sed.txt")}},
      {"Bash: the same outside the working directory",
       {{"Bash",
         [](const QrnHost& h) {
           return R"({"command":)" + jsonText("touch " + homePath(h, "made.txt")) + R"(,"description":"a step"})";
         }}}},
      {"Bash: any other command (`git init`, a redirection)", {bashCall("git init -q"), bashCall("echo hi > out.txt")}},
      // A loopback port nobody listens on: a call that runs fails at once.
      {"WebFetch", {fixedCall("WebFetch", R"({"url":"http://127.0.0.1:1/","prompt":"the title"})")}},
      {"AskUserQuestion",
       {fixedCall("AskUserQuestion",
                  R"({"questions":[{"question":"Proceed?","header":"Go","multiSelect":false,"options":[)"
                  R"({"label":"Yes","description":"go on"},{"label":"No","description":"stop"}]}]})")}},
  };
  return *calls;
}

// What one turn made of the call: the table's word for it.
std::string observedWord(const CallOutcome& outcome, bool reviewed) {
  if (outcome.asked) return reviewed ? "reviewed" : "asks";
  return outcome.denied ? "refused" : "runs";
}

void checkModeColumn(const std::string& mode) {
  const ModeTable table = readModeTable();
  ASSERT_FALSE(table.rows.empty()) << "no mode table in " << kDocument;
  const auto column = std::find(table.modes.begin(), table.modes.end(), mode);
  ASSERT_NE(column, table.modes.end()) << "the mode table has no column " << mode;
  const size_t index = static_cast<size_t>(column - table.modes.begin());

  FakeDiredizar fake;
  // A review that never approves, so that a reviewed call reaches the host.
  fake.SetReviewHandler([](const DiredizarRequest&) {
    return StreamReply(SseTurn::TextTurn({"I cannot tell whether this is safe."}));
  });
  HostOptions options{.args = {"--permission-mode", mode, "--permission-prompt-tool", "stdio"},
                      .projectFiles = {{"notes.txt", "hello\n"}, {"edited.txt", "hello\n"}, {"sed.txt", "hello\n"}},
                      .homeFiles = {{"secret.txt", "s\n"}}};
  if (mode == "bypassPermissions") options.args.push_back("--allow-dangerously-skip-permissions");
  QrnHost host(fake, options);
  ASSERT_TRUE(host.child().WriteLine(kInitialize));
  ASSERT_FALSE(host.ControlResponse("init").IsNull());

  int turn = 0;
  for (const auto& [call, words] : table.rows) {
    SCOPED_TRACE(call);
    ASSERT_EQ(words.size(), table.modes.size()) << "a row of the mode table has the wrong number of cells";
    auto known = rowCalls().find(call);
    if (known == rowCalls().end()) {
      ADD_FAILURE() << "the mode table has a row no test call stands for: " << call;
      continue;
    }
    for (const RowCall& c : known->second) {
      SCOPED_TRACE(c.tool + " " + c.input(host));
      const std::string id = "tu_row_" + std::to_string(++turn);
      const size_t reviewsBefore = fake.ReviewRequests().size();
      EnqueueToolCall(fake, id, c.tool, c.input(host));
      const CallOutcome outcome = RunTurnAnsweringNo(host, id);
      const bool reviewed = fake.ReviewRequests().size() > reviewsBefore;
      EXPECT_EQ(observedWord(outcome, reviewed), words[index]) << "the tool said: " << ToolResultText(fake, id);
    }
  }
  host.child().CloseStdin();
  EXPECT_EQ(host.Finish(), 0);
}

TEST(QrnModeTableE2ETest, TheTableNamesEveryModeOnce) {
  const ModeTable table = readModeTable();
  std::vector<std::string> modes = table.modes;
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(modes, (std::vector<std::string>{"acceptEdits", "auto", "bypassPermissions", "default", "dontAsk", "plan"}));
}

TEST(QrnModeTableE2ETest, DefaultColumnHolds) { checkModeColumn("default"); }
TEST(QrnModeTableE2ETest, AcceptEditsColumnHolds) { checkModeColumn("acceptEdits"); }
TEST(QrnModeTableE2ETest, PlanColumnHolds) { checkModeColumn("plan"); }
TEST(QrnModeTableE2ETest, DontAskColumnHolds) { checkModeColumn("dontAsk"); }
TEST(QrnModeTableE2ETest, AutoColumnHolds) { checkModeColumn("auto"); }
TEST(QrnModeTableE2ETest, BypassPermissionsColumnHolds) { checkModeColumn("bypassPermissions"); }

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
