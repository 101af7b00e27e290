/*
 * Checks where a session's shell may go and what a finished command does to the session's
 * directory. Paths are judged against the working directory and the additional ones after links
 * are resolved, a result that reports a final directory passes through the runtime, and a reset
 * warning is merged into the result's blocks. The last test follows a relative file path that is
 * made absolute for observers and turned back into the model's own before the call. The tests
 * build their own runtimes over temporary directories, so no current directory leaks from one to
 * the next.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/test_tools.h"
#include "tool/executor/observable_input.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {
namespace {

TEST(ShellCwdTest, RootsAndLinks) {
  testing::TempDir dir, outside;
  // A child whose name merely begins with two dots is still inside the root; treating every
  // relative path that starts with ".." as an escape would reject it.
  dir.MakeDir("..cache");
  dir.MakeDir("extra");
  std::filesystem::create_directory_symlink(outside.path(), dir.Join("link"));
  EXPECT_TRUE(pathWithinRoot(dir.Join("..cache").string(), dir.str()));
  EXPECT_TRUE(pathWithinRoot(dir.str(), dir.str()));
  // The link lies inside the root by name but leads to another directory, so the resolved target
  // decides.
  EXPECT_FALSE(pathWithinRoot(dir.Join("link").string(), dir.str()));
  EXPECT_FALSE(pathWithinRoot(dir.path().parent_path().string(), dir.str()));
  EXPECT_FALSE(pathWithinRoot("", dir.str()));
  // The path does not exist, so it is only trimmed and cleaned by its text: "such/.." cancels out
  // and /no/dir remains.
  EXPECT_EQ(physicalPathOrClean(" /no/such/../dir "), "/no/dir");

  Config c;
  c.Workspace.WorkingDirectory = dir.Join("extra").string();
  c.Permission.AdditionalDirectories = {outside.str()};
  auto rt = NewRuntime(c);
  EXPECT_TRUE(rt->shells().cwdAllowedForShell(outside.str()));
  EXPECT_FALSE(rt->shells().cwdAllowedForShell(dir.str()));
}

TEST(ShellCwdTest, ResultStateIsLeftAloneWhenMovesAreForbiddenOrBackgrounded) {
  testing::TempDir dir;
  tool::Result bg = testing::TextResult("started");
  bg.StructuredOutput = jsonvalue::Object{{"finalCwd", "/"}, {"backgroundTaskId", "b1"}};
  Config c;
  c.Workspace.WorkingDirectory = dir.str();
  auto rt = NewRuntime(c);
  // Read from the runtime and not from dir, so the comparison holds even if the two spell the
  // directory differently.
  const std::string start = rt->CurrentWorkingDirectory();
  EXPECT_EQ(rt->shells().applyShellCWDState(bg).Content[0].Text, "started");
  EXPECT_EQ(rt->CurrentWorkingDirectory(), start);

  c.Workspace.PreventBashCWDChanges = true;
  auto fixed = NewRuntime(c);
  tool::Result moved = testing::TextResult("x");
  moved.StructuredOutput = jsonvalue::Object{{"finalCwd", "/"}};
  EXPECT_FALSE(fixed->shells().applyShellCWDState(moved).Metadata.Has("cwd_reset_to"));
  EXPECT_EQ(fixed->CurrentWorkingDirectory(), start);
}

TEST(ShellCwdTest, ResetWarningPlacement) {
  auto blocks = [](std::vector<std::pair<std::string, std::string>> spec) {
    std::vector<protocol::ResultContentBlock> out;
    for (auto& [type, text] : spec) out.push_back({.Text = text, .Type = type});
    return out;
  };
  // The warning joins the text block after the image: "out\n\n" loses its trailing newlines, one
  // newline separates it from "W", and the empty type becomes "text".
  auto r = appendCWDResetWarning(blocks({{"image", ""}, {"", "out\n\n"}}), "W");
  EXPECT_EQ(r[1].Text, "out\nW");
  EXPECT_EQ(r[1].Type, "text");
  // A blank text block is replaced by the warning, with no leading spaces or newline.
  r = appendCWDResetWarning(blocks({{"text", "  "}}), "W");
  EXPECT_EQ(r[0].Text, "W");
  r = appendCWDResetWarning(blocks({{"image", ""}}), "W");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].Text, "W");
  EXPECT_EQ(appendCWDResetWarning(blocks({{"text", "a"}}), "")[0].Text, "a");
}

TEST(ShellCwdTest, CallRequestFromObservableInput) {
  testing::TempDir dir;
  Config c;
  c.Workspace.WorkingDirectory = dir.str();
  auto rt = NewRuntime(c);
  std::optional<tool::Definition> found = rt->catalog().findTool("Read");
  ASSERT_TRUE(found.has_value());
  const tool::Definition& read = *found;
  const tool::Request request = testing::ToolRequest("Read", "t", jsonvalue::Object{{"file_path", "a.txt"}});
  auto [observable, state] = rt->observableRequest(read, request);
  const std::string abs = rt->CurrentWorkingDirectory() + "/a.txt";
  EXPECT_EQ(observable.Input.Get("file_path").AsString(), abs);
  EXPECT_TRUE(state.backfillChanged);

  // Untouched, or only an extra key: the model's own path.
  EXPECT_EQ(state.callRequestForObservableInput(observable.Input, request).Input, request.Input);
  jsonvalue::Object extra = observable.Input;
  extra.Set("limit", 5);
  // Only the added limit is carried over; file_path still equals the absolute form that was filled
  // in, so the relative path goes back in its place.
  auto derived = state.callRequestForObservableInput(extra, request).Input;
  EXPECT_EQ(derived.Get("file_path").AsString(), "a.txt");
  EXPECT_EQ(derived.Get("limit"), jsonvalue::Value(5));
  // A changed path is taken.
  jsonvalue::Object changed = observable.Input;
  changed.Set("file_path", "/etc/other");
  EXPECT_EQ(state.callRequestForObservableInput(changed, request).Input.Get("file_path").AsString(),
            "/etc/other");

  // A tool without a backfill takes exactly what it was handed.
  tool::Definition plain;
  plain.Name = "Echo";
  auto [same, plainState] = rt->observableRequest(plain, request);
  EXPECT_EQ(same.Input, request.Input);
  EXPECT_EQ(plainState.callRequestForObservableInput(changed, request).Input, changed);
}

}  // namespace
}  // namespace quarn::executor
