#include "tool/builtin/file/env.h"

#include <gtest/gtest.h>

#include "platform/context/context.h"

namespace quarn::file {
namespace {

TEST(ImageProcessorWithDefaultTest, HostFirstThenTheBuiltInOne) {
  const ImageRequest request{.Path = "/a.png", .MIMEType = "image/png", .Data = "raw", .MaxBytes = 10};
  const auto ctx = platform::Context::Background();
  auto host = [](std::string answer) -> ImageProcessor {
    return [answer](const platform::Context&,
                    const ImageRequest&) -> platform::Result<std::pair<ImageResult, bool>> {
      if (answer == "fail") return std::unexpected(platform::Error("host: broken"));
      if (answer == "decline") return std::pair{ImageResult{}, false};
      return std::pair{ImageResult{answer, "image/jpeg"}, true};
    };
  };
  struct Case {
    std::string name;
    ImageProcessor host;
    std::string wantData;  // "" : an error
  } cases[] = {
      {"no host", nullptr, "raw"},
      {"host processes", host("small"), "small"},
      {"host declines", host("decline"), "raw"},
      {"host fails", host("fail"), ""},
  };
  for (auto& c : cases) {
    auto processed = ImageProcessorWithDefault(c.host)(ctx, request);
    if (c.wantData.empty()) {
      ASSERT_FALSE(processed) << c.name;
      EXPECT_EQ(processed.error().message(), "host: broken");
      continue;
    }
    ASSERT_TRUE(processed) << c.name;
    EXPECT_TRUE(processed->second) << c.name;
    EXPECT_EQ(processed->first.Data, c.wantData) << c.name;
  }
}

}  // namespace
}  // namespace quarn::file
