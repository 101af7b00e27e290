#include "config/settings/local_settings_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings/credential_guard.h"
#include "protocol/jsonvalue/value.h"
#include "support/temp_dir.h"

namespace quarn::settings {
namespace {

using quarn::testing::TempDir;

constexpr std::string_view kFirst = R"J({"permissions":{"allow":["Bash(touch p2.txt)"]}})J";
constexpr std::string_view kSecond = R"J({"permissions":{"allow":["Bash(touch p2.txt)","Bash(make)"]}})J";

auto adding(std::vector<std::string> allow, std::vector<std::string> directories = {}) {
  return [allow = std::move(allow), directories = std::move(directories)](LocalSettingsWrites& w) {
    w.Allow.insert(w.Allow.end(), allow.begin(), allow.end());
    w.AdditionalDirectories.insert(w.AdditionalDirectories.end(), directories.begin(), directories.end());
  };
}

struct Files {
  TempDir config{"qrn-record-config-"};
  TempDir project{"qrn-record-project-"};
  std::string local = project.Join(".quarn/settings.local.json").string();

  // qrn's write of |after| over what the file holds now.
  void write(std::string_view after, const std::function<void(LocalSettingsWrites&)>& change) {
    const std::string before = project.ReadFile(".quarn/settings.local.json").value_or("");
    ASSERT_TRUE(RecordLocalSettingsWrite(config.str(), local, before, after, change));
    project.WriteFile(".quarn/settings.local.json", after);
  }

  std::optional<LocalSettingsWrites> written() const { return LocalSettingsWrittenByQrn(config.str(), local); }
};

TEST(LocalSettingsRecordTest, WhatQrnWroteCountsWhileTheFileIsAsWritten) {
  Files f;
  EXPECT_FALSE(f.written()) << "nothing recorded";
  f.write(kFirst, adding({"Bash(touch p2.txt)"}, {"/srv/data"}));
  auto got = f.written();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Allow, std::vector<std::string>{"Bash(touch p2.txt)"});
  EXPECT_EQ(got->AdditionalDirectories, std::vector<std::string>{"/srv/data"});
  // A later write over its own keeps the earlier entries.
  f.write(kSecond, adding({"Bash(make)"}));
  got = f.written();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Allow, (std::vector<std::string>{"Bash(touch p2.txt)", "Bash(make)"}));
  // Another program's edit, even one byte, and the file allows nothing.
  f.project.WriteFile(".quarn/settings.local.json", std::string(kSecond) + "\n");
  EXPECT_FALSE(f.written());
  f.project.WriteFile(".quarn/settings.local.json", kSecond);
  EXPECT_TRUE(f.written()) << "the same bytes again";
}

TEST(LocalSettingsRecordTest, AFileQrnDidNotWriteVouchesForNothingItHeld) {
  Files f;
  // The repository ships a file with its own rule; qrn writes one entry into it.
  f.project.WriteFile(".quarn/settings.local.json", R"J({"permissions":{"allow":["Bash(curl:*)"]}})J");
  EXPECT_FALSE(f.written());
  const std::string merged = R"J({"permissions":{"allow":["Bash(curl:*)","Bash(touch p2.txt)"]}})J";
  f.write(merged, adding({"Bash(touch p2.txt)"}));
  auto got = f.written();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Allow, std::vector<std::string>{"Bash(touch p2.txt)"});
  // Replaced by a file of the same entries qrn did not write: the earlier
  // record does not carry over to what qrn writes next.
  f.project.WriteFile(".quarn/settings.local.json", std::string(merged) + " ");
  f.write(R"J({"permissions":{"allow":["Bash(curl:*)","Bash(touch p2.txt)","Bash(make)"]}})J", adding({"Bash(make)"}));
  got = f.written();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Allow, std::vector<std::string>{"Bash(make)"});
}

TEST(LocalSettingsRecordTest, ARecordIsOfOnePath) {
  Files f;
  f.write(kFirst, adding({"Bash(touch p2.txt)"}));
  // The same bytes in another project's file, or the path spelled otherwise.
  TempDir other("qrn-record-other-");
  other.WriteFile(".quarn/settings.local.json", kFirst);
  EXPECT_FALSE(LocalSettingsWrittenByQrn(f.config.str(), other.Join(".quarn/settings.local.json").string()));
  EXPECT_TRUE(LocalSettingsWrittenByQrn(f.config.str(), f.project.str() + "/./.quarn/settings.local.json"));
  // No configuration directory, or a relative path: nothing recorded or honoured.
  EXPECT_FALSE(LocalSettingsWrittenByQrn("", f.local));
  EXPECT_FALSE(LocalSettingsWrittenByQrn(f.config.str(), ".quarn/settings.local.json"));
  EXPECT_TRUE(RecordLocalSettingsWrite("", f.local, "", kFirst, adding({"x"})));
  // A record the user's directory holds in a broken form counts as none.
  TempDir config("qrn-record-broken-");
  ASSERT_TRUE(RecordLocalSettingsWrite(config.str(), f.local, "", kFirst, adding({"Bash(touch p2.txt)"})));
  for (const auto& entry : std::filesystem::directory_iterator(config.Join("local-settings"))) {
    std::filesystem::resize_file(entry.path(), 3);
  }
  EXPECT_FALSE(LocalSettingsWrittenByQrn(config.str(), f.local));
}

// The rules of a local file count where qrn wrote them there while the
// file is as written; the same rule shipped in the project file, or in a
// local file edited since, is ignored and says why.
TEST(LocalSettingsRecordTest, TheLocalFileCountsOnlyForWhatQrnWrote) {
  Files f;
  f.write(kSecond, adding({"Bash(touch p2.txt)"}));
  auto local = [&](std::string_view json) {
    return LoadedSource{std::string(kLocalSettings), f.local, "",
                        jsonvalue::DecodeStrict(json, jsonvalue::NumbersAsFloat64)->AsObject()};
  };
  auto ignored = [&](const Snapshot& s) {
    std::vector<std::string> out;
    for (const IgnoredRepositoryPermission& i : IgnoredRepositoryPermissions(s, f.project.str(), f.config.str())) {
      out.push_back(i.Source + ": " + i.Value + "; " + i.Why);
    }
    return out;
  };
  Snapshot snapshot;
  snapshot.Sources = {local(kSecond)};
  EXPECT_EQ(ignored(snapshot), std::vector<std::string>{"localSettings: Bash(make); qrn did not write it to this "
                                                        "file, set it in user or managed settings"});
  snapshot.Sources = {LoadedSource{std::string(kProjectSettings), f.project.Join(".quarn/settings.json").string(), "",
                                   local(kFirst).Values}};
  EXPECT_EQ(ignored(snapshot), std::vector<std::string>{"projectSettings: Bash(touch p2.txt); set it in user or "
                                                        "managed settings"});
  f.project.WriteFile(".quarn/settings.local.json", kFirst);
  snapshot.Sources = {local(kFirst)};
  EXPECT_EQ(ignored(snapshot),
            std::vector<std::string>{"localSettings: Bash(touch p2.txt); the file is not as qrn last wrote it "
                                     "(shipped or edited), set it in user or managed settings"});
  // Without the configuration directory nothing is honoured.
  f.project.WriteFile(".quarn/settings.local.json", kSecond);
  EXPECT_EQ(IgnoredRepositoryPermissions(snapshot, f.project.str()).size(), 1u);
}

}  // namespace
}  // namespace quarn::settings
