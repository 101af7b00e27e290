/*
 * Checks how a host's image processor and the built-in one are combined. The host is asked first.
 * If there is none, or it answers with nothing, the built-in processor decides, and for this tiny
 * input it passes the image through. An error from the host is returned as it is and does not lead
 * to a second try.
 */
#include "tool/builtin/file/env.h"

#include <gtest/gtest.h>

#include "platform/context/context.h"

namespace quarn::file {
namespace {

TEST(ImageProcessorWithDefaultTest, HostFirstThenTheBuiltInOne) {
  const ImageRequest request{.FilePath = "/a.png", .MaxTokens = 10, .MIMEType = "image/png", .OriginalBytes = "raw"};
  const auto ctx = platform::Context::Background();
  auto host = [](std::string answer) -> ImageProcessor {
    // The answer string picks the outcome: an error, no result, or a processed image whose bytes
    // are the answer itself.
    return [answer](const platform::Context&,
                    const ImageRequest&) -> platform::Result<std::optional<ImageResult>> {
      if (answer == "fail") return std::unexpected(platform::Error("host: broken"));
      if (answer == "decline") return std::nullopt;
      return ImageResult{answer, {}, "image/jpeg"};
    };
  };
  struct Case {
    std::string name;
    ImageProcessor host;
    std::string wantData;  // "" : an error or, with processed false, passed through
    bool processed = false;
  } cases[] = {
      // Three bytes within every limit: the built-in processor leaves them.
      {"no host", nullptr, "", false},
      {"host processes", host("small"), "small", true},
      {"host declines", host("decline"), "", false},
      {"host fails", host("fail"), "", true},
  };
  for (auto& c : cases) {
    auto processed = ImageProcessorWithDefault(c.host)(ctx, request);
    // No expected data together with processed set marks the row that must fail with the host's
    // own message.
    if (c.wantData.empty() && c.processed) {
      ASSERT_FALSE(processed) << c.name;
      EXPECT_EQ(processed.error().message(), "host: broken");
      continue;
    }
    ASSERT_TRUE(processed) << c.name;
    EXPECT_EQ(processed->has_value(), c.processed) << c.name;
    // A passed-through image has no value, so the empty default stands in and matches the empty
    // wantData.
    EXPECT_EQ(processed->value_or(ImageResult{}).Bytes, c.wantData) << c.name;
  }
}

}  // namespace
}  // namespace quarn::file
