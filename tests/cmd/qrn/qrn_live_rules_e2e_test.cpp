// Permission rules written while a session runs, through the qrn binary: a
// deny rule written to the user's settings file (in place, by rename, or
// with its old modification time put back), to the --settings file, or sent
// with apply_flag_settings holds for the very next tool call, also when it
// lands between the model's answer and the call; get_settings shows what
// the engine holds. A rule taken out stops holding, and a file that breaks
// keeps the rules it gave before, saying so once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/jsonvalue/codec.h"
#include "qrn_host.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::DiredizarRequest;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

// The same size, so a rewrite keeps the file's size.
constexpr std::string_view kOtherRule = R"j({"permissions":{"deny":["Bash(xx:*)"]}})j";
constexpr std::string_view kRmRule = R"j({"permissions":{"deny":["Bash(rm:*)"]}})j";
constexpr std::string_view kRemove = "rm victim.txt";

std::string liveQuoted(std::string_view text) { return jsonvalue::Stringify(jsonvalue::Value(std::string(text))); }

// Whether the request's last message brings a tool result back.
bool liveAnswersToolResult(const DiredizarRequest& r) {
  const jsonvalue::Value& messages = r.body.Get("messages");
  if (!messages.IsList() || messages.size() == 0) return false;
  const jsonvalue::Value& last = messages.AsList().Items().back();
  return jsonvalue::Stringify(last.Get("content")).find("\"tool_result\"") != std::string::npos;
}

// The model of every turn: one Bash call of the command the test set, then
// a text; |gate| runs before the call is answered.
struct LiveModel {
  std::mutex mu;
  std::string command;                    // under mu
  std::function<void()> gate;             // under mu; taken by the answer it holds
  int calls = 0;                          // under mu

  quarn::testing::HttpResponse answer(const DiredizarRequest& r) {
    if (liveAnswersToolResult(r)) return quarn::testing::StreamReply(SseTurn().Start("msg_done").Text({"done"}).Stop());
    std::function<void()> hold;
    std::string id, cmd;
    {
      std::lock_guard lock(mu);
      hold = std::exchange(gate, nullptr);
      cmd = command;
      id = "toolu_bash_" + std::to_string(++calls);
    }
    if (hold) hold();
    return quarn::testing::StreamReply(
        SseTurn().Start("msg_" + id).ToolUse(id, "Bash", {R"({"command":)" + liveQuoted(cmd) + "}"}).Stop("tool_use"));
  }
};

// Writers of a settings file, as editors and tools write them.
void writeInPlace(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void writeByRename(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".new";
  {
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

// In place, then the times it had before put back.
void writeKeepingTimes(const std::string& path, std::string_view text) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  writeInPlace(path, text);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct LiveHost {
  FakeDiredizar fake;
  std::shared_ptr<LiveModel> model = std::make_shared<LiveModel>();
  std::unique_ptr<QrnHost> host;
  std::string userFile, flagFile;

  explicit LiveHost(std::vector<std::string> extraArgs = {}) {
    fake.SetHandler([m = model](const DiredizarRequest& r) { return m->answer(r); });
    HostOptions o;
    o.args = {"--permission-mode", "bypassPermissions", "--settings", "flag.json"};
    o.args.insert(o.args.end(), extraArgs.begin(), extraArgs.end());
    o.homeFiles = {{".quarn/settings.json", std::string(kOtherRule)}};
    o.projectFiles = {{"victim.txt", "victim\n"}, {"flag.json", std::string(kOtherRule)}};
    host = std::make_unique<QrnHost>(fake, o);
    userFile = host->home().Join(".quarn/settings.json").string();
    flagFile = host->project().Join("flag.json").string();
    host->child().WriteLine(kInitialize);
    host->ControlResponse("init");
  }
  ~LiveHost() {
    host->child().CloseStdin();
    EXPECT_EQ(host->Finish(), 0);
  }

  bool victimThere() const { return std::filesystem::exists(host->project().Join("victim.txt")); }

  jsonvalue::Object control(const std::string& id, const std::string& body) {
    host->child().WriteLine(R"({"type":"control_request","request_id":")" + id + R"(","request":)" + body + "}");
    return host->ControlResponse(id);
  }

  std::string settingsShown() { return jsonvalue::Stringify(control("gs", R"({"subtype":"get_settings"})")); }

  // One turn calling Bash with |command|; |during| runs after the model
  // asked and before its answer (the call) arrives. Whether the call was
  // denied.
  bool turn(std::string_view command, const std::function<void()>& during = nullptr) {
    std::promise<void> asked, released;
    std::future<void> askedSeen = asked.get_future();
    std::shared_future<void> release = released.get_future().share();
    {
      std::lock_guard lock(model->mu);
      model->command = std::string(command);
      if (during) {
        model->gate = [&asked, release] {
          asked.set_value();
          release.wait_for(30s);
        };
      }
    }
    host->child().WriteLine(UserLine("go"));
    if (during) {
      EXPECT_EQ(askedSeen.wait_for(30s), std::future_status::ready);
      during();
      released.set_value();
    }
    jsonvalue::Object result = host->NextResult();
    EXPECT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
    return !result.Get("permission_denials").AsList().empty();
  }
};

struct LiveRow {
  std::string name;
  // Writes the deny rule of rm.
  std::function<void(LiveHost&)> tighten;
  bool shown = true;  // get_settings lists the layer (the managed one it does not)
};

// The user's own file, written in every way an editor or a tool writes it.
std::vector<LiveRow> userFileRows() {
  return {
      {"user file in place", [](LiveHost& h) { writeInPlace(h.userFile, kRmRule); }},
      {"user file by rename", [](LiveHost& h) { writeByRename(h.userFile, kRmRule); }},
      {"user file keeping its times", [](LiveHost& h) { writeKeepingTimes(h.userFile, kRmRule); }},
  };
}

// The project's files, the --settings file, apply_flag_settings and a
// managed drop-in.
std::vector<LiveRow> otherSourceRows() {
  return {
      {"project file added", [](LiveHost& h) { h.host->project().WriteFile(".quarn/settings.json", std::string(kRmRule)); }},
      {"local file added",
       [](LiveHost& h) { h.host->project().WriteFile(".quarn/settings.local.json", std::string(kRmRule)); }},
      {"settings flag file in place", [](LiveHost& h) { writeInPlace(h.flagFile, kRmRule); }},
      {"settings flag file by rename", [](LiveHost& h) { writeByRename(h.flagFile, kRmRule); }},
      {"settings flag file keeping its times", [](LiveHost& h) { writeKeepingTimes(h.flagFile, kRmRule); }},
      {"apply_flag_settings",
       [](LiveHost& h) {
         jsonvalue::Object r = h.control("flag", R"({"subtype":"apply_flag_settings","settings":)" +
                                                     std::string(kRmRule) + "}");
         EXPECT_EQ(Str(r.Get("subtype")), "success") << jsonvalue::Stringify(r);
       }},
      {"managed drop-in added",
       [](LiveHost& h) { h.host->home().WriteFile("managed.json/managed-settings.d/10-rm.json", std::string(kRmRule)); },
       false},
  };
}

void tightenDuringATurn(const std::vector<LiveRow>& rows) {
  for (const LiveRow& row : rows) {
    SCOPED_TRACE(row.name);
    LiveHost h;
    EXPECT_FALSE(h.turn("echo first"));
    bool shown = false;
    EXPECT_TRUE(h.turn(kRemove, [&] {
      row.tighten(h);
      shown = h.settingsShown().find("Bash(rm:*)") != std::string::npos;
    }));
    EXPECT_EQ(shown, row.shown) << "get_settings does not show the rule in force";
    EXPECT_TRUE(h.victimThere());
  }
}

void tightenBetweenTurns(const std::vector<LiveRow>& rows) {
  for (const LiveRow& row : rows) {
    SCOPED_TRACE(row.name);
    LiveHost h;
    EXPECT_FALSE(h.turn("echo first"));
    row.tighten(h);
    EXPECT_EQ(h.settingsShown().find("Bash(rm:*)") != std::string::npos, row.shown);
    EXPECT_TRUE(h.turn(kRemove));
    EXPECT_TRUE(h.victimThere());
  }
}

TEST(QrnLiveRulesE2ETest, ADenyRuleWrittenToTheUserFileDuringATurnStopsItsNextCall) {
  tightenDuringATurn(userFileRows());
}

TEST(QrnLiveRulesE2ETest, ADenyRuleFromAnotherSourceDuringATurnStopsItsNextCall) {
  tightenDuringATurn(otherSourceRows());
}

TEST(QrnLiveRulesE2ETest, ADenyRuleWrittenToTheUserFileBetweenTurnsStopsTheNextTurnsCall) {
  tightenBetweenTurns(userFileRows());
}

TEST(QrnLiveRulesE2ETest, ADenyRuleFromAnotherSourceBetweenTurnsStopsTheNextTurnsCall) {
  tightenBetweenTurns(otherSourceRows());
}

// Loosening: a deny rule taken out of the file holds no more from the next
// turn on; get_settings no longer shows it either.
TEST(QrnLiveRulesE2ETest, ARuleTakenOutOfTheFileStopsHolding) {
  LiveHost h;
  writeInPlace(h.userFile, kRmRule);
  EXPECT_TRUE(h.turn(kRemove));
  EXPECT_TRUE(h.victimThere());
  writeByRename(h.userFile, kOtherRule);
  EXPECT_EQ(h.settingsShown().find("Bash(rm:*)"), std::string::npos);
  EXPECT_FALSE(h.turn(kRemove));
  EXPECT_FALSE(h.victimThere());
}

// A file that turns invalid or unreadable keeps the rules it gave, and the
// session says so once on stderr, however many calls follow; get_settings
// shows the rules still in force.
TEST(QrnLiveRulesE2ETest, ABrokenFileKeepsItsLastRules) {
  struct BrokenRow {
    std::string name;
    std::string LiveHost::*file;
    std::function<void(const std::string&)> breakIt;
  };
  auto invalid = [](const std::string& path) { writeByRename(path, R"({"permissions":{"deny":)"); };
  auto folder = [](const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
  };
  const std::vector<BrokenRow> rows = {
      {"user file invalid", &LiveHost::userFile, invalid},
      {"user file a folder", &LiveHost::userFile, folder},
      {"settings flag file invalid", &LiveHost::flagFile, invalid},
      {"settings flag file a folder", &LiveHost::flagFile, folder},
  };
  for (const BrokenRow& row : rows) {
    SCOPED_TRACE(row.name);
    LiveHost h;
    writeInPlace(h.*row.file, kRmRule);
    EXPECT_TRUE(h.turn(kRemove));
    row.breakIt(h.*row.file);
    EXPECT_NE(h.settingsShown().find("Bash(rm:*)"), std::string::npos) << "get_settings before the next call";
    EXPECT_TRUE(h.turn(kRemove));
    EXPECT_TRUE(h.turn(kRemove));
    EXPECT_TRUE(h.victimThere());
    EXPECT_NE(h.settingsShown().find("Bash(rm:*)"), std::string::npos) << "get_settings after the calls";
    const std::string err = h.host->child().StderrSoFar();
    const std::string said = "the permission rules it gave before stay in force";
    const size_t first = err.find(said);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(said, first + 1), std::string::npos) << err;
  }
}

// Flag settings whose permissions cannot hold are refused, and change
// nothing: neither the engine nor get_settings takes them.
TEST(QrnLiveRulesE2ETest, ApplyFlagSettingsRefusesRulesItCannotHold) {
  LiveHost h;
  jsonvalue::Object r = h.control(
      "flag", R"j({"subtype":"apply_flag_settings","settings":{"permissions":{"deny":["Bash(rm:*)","Bash(:*)"]}}})j");
  EXPECT_EQ(Str(r.Get("subtype")), "error") << jsonvalue::Stringify(r);
  EXPECT_NE(Str(r.Get("error")).find("apply_flag_settings"), std::string::npos) << jsonvalue::Stringify(r);
  EXPECT_EQ(h.settingsShown().find("Bash(rm:*)"), std::string::npos);
  EXPECT_FALSE(h.turn(kRemove));
  EXPECT_FALSE(h.victimThere());
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
