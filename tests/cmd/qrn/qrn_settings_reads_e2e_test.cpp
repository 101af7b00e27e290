// Starting a session reads each layer's settings file once, however many
// parts of it consult the settings.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "qrn_host.h"
#include "support/open_counter.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

void age(const std::string& path) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - 3600;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(QrnSettingsReads, InitializeReadsEachSettingsFileOnce) {
  quarn::testing::FakeDiredizar fake;
  std::vector<std::string> files;
  HostOptions options;
  options.homeFiles = {{".quarn/settings.json", R"({"permissions":{"allow":["Read"]}})"}};
  options.projectFiles = {{".quarn/settings.json", R"({"env":{"QRN_E2E_LAYER":"project"}})"},
                          {".quarn/settings.local.json", "{}"}};
  std::optional<quarn::testing::OpenCounter> opens;
  options.beforeStart = [&](const quarn::testing::TempDir& home, const quarn::testing::TempDir& project) {
    files = {home.Join(".quarn/settings.json").string(), project.Join(".quarn/settings.json").string(),
             project.Join(".quarn/settings.local.json").string()};
    // Files written long ago, as a user's settings are: a file written in
    // the last moments is read again each time.
    for (const std::string& f : files) age(f);
    opens.emplace(files);
  };
  QrnHost host(fake, options);
  ASSERT_TRUE(opens && opens->ok());
  ASSERT_TRUE(host.child().WriteLine(kInitialize));
  jsonvalue::Object response;
  while (auto line = host.child().ReadLine(std::chrono::seconds(20))) {
    response = ParseLine(line);
    if (Str(response.Get("type")) == "control_response") break;
  }
  ASSERT_EQ(Str(response.Get("response").Get("subtype")), "success") << jsonvalue::Stringify(response);
  for (const std::string& f : files) EXPECT_EQ(opens->Opens(f), 1) << f;
  host.child().CloseStdin();
  EXPECT_EQ(host.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
