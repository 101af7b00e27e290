// Hostile pictures through the qrn binary: the model Reads pictures a
// repository ships whose few bytes claim huge sizes; each gives its
// downscaled image or the decoder's error as a tool result, and the session
// goes on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qrn_host.h"
#include "support/images.h"

namespace quarn::qrn::e2e {
namespace QRN_SCENARIO {

using namespace std::chrono_literals;
using quarn::testing::FakeDiredizar;
using quarn::testing::SseTurn;

quarn::testing::HttpResponse readTurn(const std::string& id, const std::string& path) {
  return quarn::testing::StreamReply(SseTurn()
                                         .Start("msg_" + id)
                                         .ToolUse(id, "Read", {R"({"file_path":")" + path + R"("})"})
                                         .Stop("tool_use"));
}

quarn::testing::HttpResponse textTurn(const std::string& id, const std::string& text) {
  return quarn::testing::StreamReply(SseTurn().Start("msg_" + id).Text({text}).Stop());
}

// The tool_result block for |id| in any request |fake| received.
jsonvalue::Object toolResultBlock(const FakeDiredizar& fake, std::string_view id) {
  for (const auto& request : fake.Requests()) {
    for (const jsonvalue::Value& message : request.body.AsObject().Get("messages").AsList().Items()) {
      const jsonvalue::Value& content = message.AsObject().Get("content");
      if (!content.IsList()) continue;
      for (const jsonvalue::Value& block : content.AsList().Items()) {
        if (Str(block.AsObject().Get("type")) == "tool_result" && Str(block.AsObject().Get("tool_use_id")) == id) {
          return block.AsObject();
        }
      }
    }
  }
  return {};
}

// The "dimensions" the host saw in the Read result for |id|.
jsonvalue::Object shownDimensions(const std::vector<jsonvalue::Object>& lines, std::string_view id) {
  for (const auto& m : OfType(lines, "user")) {
    for (const jsonvalue::Value& block : m.Get("message").AsObject().Get("content").AsList().Items()) {
      if (Str(block.AsObject().Get("tool_use_id")) != id) continue;
      return m.Get("tool_use_result").AsObject().Get("dimensions").AsObject();
    }
  }
  return {};
}

std::string greyRows(uint32_t w, uint32_t h) {
  return quarn::testing::StreamedPNG(w, h, false, [w](uint32_t, uint8_t* rgba) {
    for (uint32_t x = 0; x < w * 4; ++x) rgba[x] = x % 4 == 3 ? 255 : 128;
  });
}

TEST(QrnImageTest, HostilePicturesGiveTheirImageOrTheDecodersError) {
  FakeDiredizar fake;
  fake.Enqueue(readTurn("r1", "overflow.png"));
  fake.Enqueue(readTurn("r2", "claims.jpg"));
  fake.Enqueue(readTurn("r3", "lossless.webp"));
  fake.Enqueue(readTurn("r4", "large.png"));
  fake.Enqueue(textTurn("t1", "looked"));
  fake.Enqueue(textTurn("t2", "still here"));

  HostOptions options;
  // A model and transport that take images in tool results, so the image
  // blocks reach the model.
  options.env = {"QUARN_MODEL_SUPPORTS_VISION=1", "QUARN_MULTIMODAL_USER_CONTENT=1",
                 "QUARN_MULTIMODAL_TOOL_RESULT=1"};
  options.projectFiles = {
      {"overflow.png", quarn::testing::PNGHeaderClaiming(0xFFFFFFFF, 0xFFFFFFFF)},
      {"claims.jpg", quarn::testing::JPEGClaiming(10000, 10000, false)},
      {"lossless.webp", quarn::testing::ZeroBitLosslessWebP(16384, 3072)},
      {"large.png", greyRows(9000, 9000)},
  };
  QrnHost qrn(fake, options);
  std::vector<jsonvalue::Object> lines;
  qrn.child().WriteLine(UserLine("look at the pictures"));
  jsonvalue::Object result = qrn.NextResult(&lines, 120s);
  ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);

  struct Refused {
    std::string id, text;
  };
  for (const Refused& r : std::vector<Refused>{
           {"r1",
            "Unable to resize image: image processing failed for image/png: image is too large to decode "
            "(4294967295x4294967295 pixels, max 100000000)"},
           {"r3",
            "Unable to resize image: image processing failed for image/webp: image is too large to decode "
            "(16384x3072 pixels, more than 67108864 bytes decoded)"},
       }) {
    const jsonvalue::Object block = toolResultBlock(fake, r.id);
    EXPECT_TRUE(block.Get("is_error").AsBool()) << r.id;
    EXPECT_EQ(ToolResultText(fake, r.id), r.text) << r.id;
  }
  for (std::string id : {"r2", "r4"}) {
    const jsonvalue::Object block = toolResultBlock(fake, id);
    EXPECT_FALSE(block.Get("is_error").AsBool()) << id;
    EXPECT_TRUE(ToolResultText(fake, id).starts_with("Read image: ")) << ToolResultText(fake, id);
    bool image = false;
    for (const jsonvalue::Value& part : block.Get("content").AsList().Items()) {
      image = image || Str(part.AsObject().Get("type")) == "image";
    }
    EXPECT_TRUE(image) << id << jsonvalue::Stringify(block).substr(0, 600);
    const jsonvalue::Object dims = shownDimensions(lines, id);
    EXPECT_EQ(jsonvalue::IntValueLenient(dims.Get("displayWidth")), 2000) << id << jsonvalue::Stringify(dims);
    EXPECT_EQ(jsonvalue::IntValueLenient(dims.Get("displayHeight")), 2000) << id;
    EXPECT_GT(jsonvalue::IntValueLenient(dims.Get("originalWidth")), 2000) << id;
  }

  // The next turn works.
  qrn.child().WriteLine(UserLine("and now"));
  result = qrn.NextResult(&lines, 60s);
  ASSERT_EQ(Str(result.Get("subtype")), "success") << jsonvalue::Stringify(result);
  EXPECT_EQ(fake.RequestCount(), 6u);
  qrn.child().CloseStdin();
  EXPECT_EQ(qrn.Finish(), 0);
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn::e2e
