/*
 * Follows an image from its source to the model's answer. A resolver turns paths, file URLs, data
 * URLs and web addresses into bytes with a type and a name; the runtime then leaves images in the
 * messages, swaps them for text references or marks them unavailable, depending on what the main
 * model and transport can do. ViewImage sends a source to the auxiliary model and returns its
 * text. Fake clients record the requests they get, so the tests can tell a cached answer or an
 * early refusal from a real call, and a local HTTP server counts downloads in the same way.
 */
#include "environment/media/vision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "environment/media/image/image_internal.h"
#include "environment/media/vision_internal.h"
#include "platform/crypto/crypto.h"
#include "support/http_server.h"
#include "support/images.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/builtin/viewimage/run.h"

namespace quarn::vision {
namespace {

using testing::Json;

const platform::Context& bg() {
  static const platform::Context ctx = platform::Context::Background();
  return ctx;
}

// Four bytes per pixel, so the default 4x4 picture holds 64 bytes, all set to 120. The cast comes
// first so that the product is computed as size_t rather than int. Pictures differ by their
// dimensions alone, which is why a test that needs a different image asks for another size.
std::string pngBytes(int w = 4, int h = 4) {
  media::Picture p;
  p.Width = w;
  p.Height = h;
  p.Pixels.assign(static_cast<size_t>(w) * h * 4, 120);
  return *media::encodePNG(p);
}

TEST(SourceResolverTest, LocalSourcesAndData) {
  testing::TempDir dir;
  const std::string png = pngBytes();
  dir.WriteFile("shots/a.png", png);
  dir.WriteFile("shots/100%.png", png);
  // JPEG magic bytes under a .png name, to set the content against the extension.
  dir.WriteFile("jpeg.png", std::string("\xff\xd8\xff\xe0") + std::string(20, 'x'));
  SourceResolver r;
  auto rel = r.resolve(bg(), "shots/a.png", dir.str(), false);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->MIMEType, "image/png");
  EXPECT_EQ(rel->Name, "a.png");
  // "%25" decodes to "%", which leads to the file 100%.png written above. The host "localhost" is
  // dropped, and no base directory is needed because the URL holds an absolute path.
  EXPECT_EQ(r.resolve(bg(), "file://localhost" + dir.str() + "/shots/100%25.png", "", false)->Data, png);
  EXPECT_EQ(r.resolve(bg(), "jpeg.png", dir.str(), false)->MIMEType, "image/png") << "the declared type wins";
  // Any host other than localhost cannot simply be dropped, as that would name a different local
  // file; here it is kept as a "//server" prefix.
  EXPECT_EQ(*localPathFromFileURL("file://server/share/x.png"), "//server/share/x.png");

  // The upper-case "BASE64" checks that the marker is matched without regard to case. A data URL
  // has no file name, so a fixed one is given.
  auto data = r.resolve(bg(), "data:image/png;BASE64," + platform::Base64Encode(png), "", false);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Name, "inline-image");
  // Without a base64 marker the payload is percent-encoded: "%3Chtml%3E" stands for "<html>".
  EXPECT_EQ(r.resolve(bg(), "data:text/html,%3Chtml%3E%3Cbody%3Ehi", "", false).error().message(),
            "vision: source is not an image (text/html; charset=utf-8)");
  // Declaring an image type is not sufficient: these three bytes are refused although the URL says
  // image/jpeg.
  EXPECT_EQ(r.resolve(bg(), "data:image/jpeg;base64," + platform::Base64Encode("\xff\xd8\xff"), "", false)
                .error().message(),
            "vision: source is not an image (image/jpeg)");
  EXPECT_EQ(r.resolve(bg(), "  ", "", false).error().message(), "vision: image source is required");
  EXPECT_EQ(r.resolve(bg(), "data:nocomma", "", false).error().message(), "vision: invalid data URL");

  // A pipe named by the model answers at once.
  ASSERT_EQ(::mkfifo(dir.Join("pipe.png").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // resolver that simply opened the path would hang.
  auto fifo = r.resolve(bg(), "pipe.png", dir.str(), false);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "vision: read image \"" + dir.str() + "/pipe.png\": not a regular file");
}

TEST(SourceResolverTest, Downloads) {
  testing::HttpServer server;
  const std::string png = pngBytes();
  server.Route("GET", "/missing.png", testing::HttpResponse::Text("no", 404));
  // The Location is relative, so following it means resolving it against the address of the first
  // request.
  testing::HttpResponse moved = testing::HttpResponse::Text("", 302);
  moved.WithHeader("Location", "/img/final.png");
  server.Route("GET", "/moved.png", moved);
  testing::HttpResponse image = testing::HttpResponse::Text(png);
  image.content_type = "image/png";
  server.Route("GET", "/img/final.png", image);
  server.Route("GET", "/page", testing::HttpResponse::Text("<!DOCTYPE html><html></html>"));
  // Four magic bytes plus 19999997 fillers make 20000001 bytes, exactly one over the limit of
  // 20000000.
  server.Route("GET", "/huge.png", testing::HttpResponse::Text("\x89PNG" + std::string(20000001 - 4, 'x')));
  SourceResolver r;
  EXPECT_EQ(r.resolve(bg(), server.url() + "/missing.png", "", false).error().message(),
            "vision: download image returned status 404");
  auto followed = r.resolve(bg(), server.url() + "/moved.png", "", false);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->Data, png);
  EXPECT_EQ(r.resolve(bg(), server.url() + "/page", "", false).error().message(),
            "vision: source is not an image (text/html; charset=utf-8)");
  EXPECT_EQ(r.resolve(bg(), server.url() + "/huge.png", "", false).error().message(),
            "vision: image exceeds 20000000 byte limit");
  // With the last argument true the address itself is the result: Data stays empty, and the name
  // is taken from the end of the URL path.
  auto passed = r.resolve(bg(), server.url() + "/img/final.png", "", true);
  ASSERT_TRUE(passed);
  EXPECT_TRUE(passed->Data.empty());
  EXPECT_EQ(passed->Name, "final.png");
  // One request each for the missing image, the page and the huge file, and two for the redirect,
  // make five; the passed-on URL would have been a sixth.
  EXPECT_EQ(server.RequestCount(), 5u) << "a URL passed on is not downloaded";
}

// A provider client with the image capabilities it is given, answering
// every request with |answer|.
class FakeClient final : public provider::Client,
                         public provider::MultimodalTransportClient,
                         public provider::NonStreamingClient {
 public:
  FakeClient(provider::MultimodalTransportCapabilities caps, std::string answer)
      : caps_(caps), answer_(std::move(answer)) {}
  // Fails on purpose, so a runtime that streamed instead of calling Complete would show up as an
  // error in the test.
  platform::Result<void> Stream(const platform::Context&, const provider::Request&,
                                const provider::EventHandler&) override {
    return platform::Fail("stream not expected");
  }
  // Stores the request before answering, under the lock that requests() also takes. The answer
  // arrives as one text delta event, the form the runtime has to collect text from.
  platform::Result<std::vector<provider::StreamEvent>> Complete(const platform::Context&,
                                                                const provider::Request& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    return std::vector<provider::StreamEvent>{
        {"content_block_delta", jsonvalue::Object{{"delta", jsonvalue::Object{{"type", "text_delta"}, {"text", answer_}}}}}};
  }
  provider::MultimodalTransportCapabilities MultimodalTransportCapabilities() const override { return caps_; }
  // Returns a copy made under the lock, so the caller can inspect it without holding mu_.
  std::vector<provider::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  provider::MultimodalTransportCapabilities caps_;
  std::string answer_;
  std::mutex mu_;
  std::vector<provider::Request> requests_;
};

// The text block comes first and the image second; the tests rely on this and look for the
// replaced image at index 1.
std::vector<provider::Message> userImage(const std::string& png) {
  jsonvalue::List content{jsonvalue::Object{{"type", "text"}, {"text", "look"}},
                          jsonvalue::Object{{"type", "image"},
                                            {"source", jsonvalue::Object{{"type", "base64"},
                                                                         {"media_type", "image/png"},
                                                                         {"data", platform::Base64Encode(png)}}}}};
  return {provider::Message{"user", jsonvalue::Value(content), "", {}}};
}

TEST(VisionRuntimeTest, ReferencesAnalysesAndTheCache) {
  auto aux = std::make_shared<FakeClient>(provider::MultimodalTransportCapabilities{true, false, false}, "red square");
  auto main = std::make_shared<FakeClient>(provider::MultimodalTransportCapabilities{true, true, false}, "");
  // The main transport could carry images, but the environment map declares the model unable to
  // see, and that is enough to make the tool necessary. The spaces around the auxiliary model's
  // name are trimmed before it is sent, as the request check below shows.
  auto rt = New({aux, " aux-model ", env::Map{{std::string(kModelSupportsVisionEnv), "0"}}, nullptr, main, 0});
  EXPECT_TRUE(rt->NeedsTool("any"));
  const std::string png = pngBytes();
  auto out = rt->PreprocessMessages(bg(), "any", userImage(png), "");
  ASSERT_TRUE(out) << out.error().message();
  const jsonvalue::List content = (*out)[0].Content.AsList();
  ASSERT_EQ(content.size(), 2u);
  const std::string text(content[1].Get("text").AsString());
  const std::string ref = text.substr(text.find("quarn-image://"), 14 + 64);
  EXPECT_EQ(text, "<image-attachment source=\"" + ref +
                      "\" mime_type=\"image/png\">Use ViewImage with this source when visual inspection is "
                      "needed.</image-attachment>");
  // The digest covers the type, a zero byte and the data. The separator keeps the two parts apart,
  // so moving a byte from one to the other gives a different reference.
  EXPECT_EQ(ref, "quarn-image://" + platform::SHA256Hex(std::string("image/png") + '\0' + png));
  EXPECT_TRUE(rt->HasReference(" " + ref));
  // The shape alone does not make a reference known; the runtime must have registered that digest
  // while preprocessing.
  EXPECT_FALSE(rt->HasReference("quarn-image://" + std::string(64, '0')));

  EXPECT_EQ(*rt->AnalyzeSource(bg(), "", ref, "what colour?"), "red square");
  // The question is trimmed before it is used as part of the cache key, so the added spaces still
  // find the first answer.
  EXPECT_EQ(*rt->AnalyzeSource(bg(), "", ref, " what colour? "), "red square");
  auto requests = aux->requests();
  ASSERT_EQ(requests.size(), 1u) << "the second answer comes from the cache";
  EXPECT_EQ(requests[0].Model, "aux-model");
  EXPECT_EQ(requests[0].MaxTokens, 2048);
  EXPECT_EQ(Json(requests[0].Metadata), R"({"client":"quarn-agent-sdk-core","query_source":"vision"})");
  const jsonvalue::List sent = requests[0].Messages.at(0).Content.AsList();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Get("text").AsString(), "what colour?");
  EXPECT_EQ(sent[1].Get("mime_type").AsString(), "image/png");
  // An unknown digest is an error of its own, not a request to the auxiliary model or a search for
  // a file of that name.
  EXPECT_EQ(rt->AnalyzeSource(bg(), "", "quarn-image://" + std::string(64, 'a'), "").error().message(),
            "vision: image attachment reference is no longer available");

  // The model can see and the transport carries images: nothing changes.
  auto seeing = New({aux, "aux-model", env::Map{{std::string(kModelSupportsVisionEnv), "1"}}, nullptr, main, 0});
  EXPECT_FALSE(seeing->NeedsTool("any"));
  auto same = seeing->PreprocessMessages(bg(), "any", userImage(png), "");
  EXPECT_EQ(Json((*same)[0].Content), Json(userImage(png)[0].Content));
}

// Each call over a list that the previous call met gives what a runtime
// that never saw the list gives: a content read before is known by its node,
// a changed, removed or inserted one is read again, and an image fetched
// from a file is fetched again every time.
TEST(VisionRuntimeTest, ARepeatedListGivesWhatAFreshRuntimeGives) {
  testing::TempDir dir;
  dir.WriteFile("a.png", pngBytes(4, 4));
  auto main = std::make_shared<FakeClient>(provider::MultimodalTransportCapabilities{true, true, false}, "");
  // Every runtime built here has the same settings, so a difference between two of them can only
  // come from what one remembers of earlier calls.
  const auto make = [&] { return New({nullptr, "", env::Map{{std::string(kModelSupportsVisionEnv), "1"}}, nullptr, main, 0}); };
  const auto text = [](std::string t) {
    return provider::Message{"user", jsonvalue::Value(jsonvalue::List{jsonvalue::Object{{"type", "text"}, {"text", t}}}), "", {}};
  };
  // The image is named by a file URL, which forces the runtime to read the disk and lets a later
  // step change the picture without touching the message list.
  const jsonvalue::Object fileImage{{"type", "image"}, {"url", "file://" + dir.Join("a.png").string()}};
  const auto withImage = [&](std::string t) {
    return provider::Message{"user", jsonvalue::Value(jsonvalue::List{jsonvalue::Object{{"type", "text"}, {"text", t}}, fileImage}),
                             "", {}};
  };
  // Puts the image one level deeper, inside the content of a tool result, so the comparison also
  // covers nested blocks.
  const auto toolResultImage = [&](std::string id) {
    return provider::Message{
        "user",
        jsonvalue::Value(jsonvalue::List{jsonvalue::Object{
            {"type", "tool_result"}, {"tool_use_id", id}, {"content", jsonvalue::List{fileImage}}}}),
        "", {}};
  };
  auto rt = make();
  std::vector<provider::Message> messages{text("one"), withImage("two"), text("three")};
  std::vector<std::string> previous;
  // Runs the current list through the long-lived runtime and through a new one, and expects equal
  // results message by message. An ASSERT that fails in here leaves the lambda but not the test,
  // so later steps still run and previous keeps the value of the last step that finished.
  const auto check = [&](std::string_view step) {
    auto got = rt->PreprocessMessages(bg(), "any", messages, "");
    auto want = make()->PreprocessMessages(bg(), "any", messages, "");
    ASSERT_TRUE(got) << step << ": " << got.error().message();
    ASSERT_TRUE(want) << step;
    ASSERT_EQ(got->size(), messages.size()) << step;
    std::vector<std::string> texts;
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ(Json((*got)[i].Content), Json((*want)[i].Content)) << step << " message " << i;
      EXPECT_EQ((*got)[i].Role, messages[i].Role) << step;
      texts.push_back(Json((*got)[i].Content));
    }
    previous = std::move(texts);
  };
  check("first");
  const std::vector<std::string> first = previous;
  check("again");
  EXPECT_EQ(previous, first);
  auto plain = rt->PreprocessMessages(bg(), "any", messages, "");
  ASSERT_TRUE(plain);
  // Equal data pointers mean both contents share the same list storage; comparing the JSON would
  // not tell a shared list from a copy.
  EXPECT_EQ((*plain)[0].Content.Items().data(), messages[0].Content.Items().data()) << "a plain content is not copied";
  EXPECT_NE(Json((*plain)[1].Content), Json(messages[1].Content)) << "the file image is sent as data";

  // The messages stay exactly as they were and just the file grows from 4x4 to 6x6. A result
  // remembered from the earlier calls would leave previous[1] equal to first[1].
  dir.WriteFile("a.png", pngBytes(6, 6));
  check("the file changed");
  EXPECT_NE(previous[1], first[1]);
  messages[2] = withImage("three, now with an image");
  check("a plain message replaced by one with an image");
  messages[1] = text("two, now plain");
  check("a message in the middle replaced");
  // Removing the first entry moves the others down by one, so anything remembered by position
  // would now be matched with the wrong message.
  messages.erase(messages.begin());
  check("the first message removed");
  // The list is now the plain "two", the tool result and the "three" that holds an image, so a new
  // nested image sits between two contents met before.
  messages.insert(messages.begin() + 1, toolResultImage("toolu_1"));
  check("a tool result inserted in the middle");
  messages.push_back(text("four"));
  check("a message appended");
  // An empty list is valid input and gives an empty list, even from a runtime that remembers a
  // longer one.
  messages.clear();
  auto none = rt->PreprocessMessages(bg(), "any", messages, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(VisionRuntimeTest, WithoutAnAuxiliaryModel) {
  auto main = std::make_shared<FakeClient>(provider::MultimodalTransportCapabilities{}, "");
  auto rt = New({nullptr, "", env::Map{}, nullptr, main, 0});
  // There is no auxiliary model for the tool to ask, so offering it would be pointless; the image
  // is replaced by a notice the model can read.
  EXPECT_FALSE(rt->NeedsTool("any"));
  auto out = rt->PreprocessMessages(bg(), "any", userImage(pngBytes()), "");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].Content.AsList()[1].Get("text").AsString(),
            "<image-unavailable>The current model cannot inspect this image, and no auxiliary vision model is "
            "configured.</image-unavailable>");
  EXPECT_EQ(rt->AnalyzeSource(bg(), "", "a.png", "").error().message(),
            "vision: auxiliary vision model is not configured");
}

TEST(ViewImageTest, RefusalsAndTheAuxiliaryRoute) {
  // Refusals come back as a normal tool result whose text explains them, not as a failed platform
  // result, which is why r is expected to hold a value in every case.
  auto run = [](std::shared_ptr<Runtime> rt, jsonvalue::Object input) {
    tool::Request request;
    request.Name = "ViewImage";
    request.Input = std::move(input);
    auto r = viewimage::Run(bg(), rt, "/", request);
    EXPECT_TRUE(r);
    return r ? *r : tool::Result{};
  };
  // The source is checked before the runtime: with both absent the blank source is reported, and
  // the missing runtime shows once a source is given.
  EXPECT_EQ(run(nullptr, jsonvalue::Object{{"source", "  "}}).Content[0].Text, "source is required");
  EXPECT_EQ(run(nullptr, jsonvalue::Object{{"source", "a.png"}}).Content[0].Text, "ViewImage is not configured");
  auto noAux = New({nullptr, "", std::nullopt, nullptr, nullptr, 0});
  auto refused = run(noAux, jsonvalue::Object{{"source", "a.png"}});
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(refused.Content[0].Text, "Unable to view image: vision: auxiliary vision model is not configured");

  testing::TempDir dir;
  dir.WriteFile("p.png", pngBytes());
  auto aux = std::make_shared<FakeClient>(provider::MultimodalTransportCapabilities{true, false, false}, "grey");
  // The source is an absolute path, so the working directory "/" passed by the helper plays no
  // part in finding it.
  auto seen = run(New({aux, "aux", std::nullopt, nullptr, nullptr, 0}),
                  jsonvalue::Object{{"source", dir.Join("p.png").string()}});
  ASSERT_FALSE(seen.IsError) << seen.Content[0].Text;
  EXPECT_EQ(seen.Content[0].Text, "grey");
  EXPECT_EQ(Json(seen.Metadata), R"({"route":"auxiliary"})");
  EXPECT_EQ(Json(seen.StructuredOutput), R"({"route":"auxiliary"})");
  EXPECT_EQ(aux->requests()[0].Messages[0].Content.AsList()[0].Get("text").AsString().substr(0, 8), "Describe")
      << "a missing question asks for the default description";
}

// Hostile pictures a repository ships are refused before the auxiliary
// model is asked: the size checks do not overflow and a small file that
// claims a huge picture is not decoded whole.
TEST(ViewImageTest, HostilePicturesAreRefusedWithTheDecodersError) {
  testing::TempDir dir;
  // Both sides are 4294967295, the largest 32-bit value. Multiplied in 32 bits they would wrap
  // round to 1 and pass any limit, so the check has to work without wrapping.
  dir.WriteFile("overflow.png", testing::PNGHeaderClaiming(0xFFFFFFFF, 0xFFFFFFFF));
  // 16384 x 3072 is 50331648 pixels, below the limit of 100000000. At four bytes a pixel that is
  // 201326592 bytes, well over 67108864, so the second limit, on decoded bytes, has to stop it.
  dir.WriteFile("lossless.webp", testing::ZeroBitLosslessWebP(16384, 3072));
  auto aux = std::make_shared<FakeClient>(provider::MultimodalTransportCapabilities{true, false, false}, "grey");
  auto rt = New({aux, "aux", std::nullopt, nullptr, nullptr, 0});
  struct Case {
    std::string file, text;
  };
  for (const Case& c : std::vector<Case>{
           {"overflow.png",
            "Unable to view image: vision: prepare image for provider: image processing failed for image/png: image "
            "is too large to decode (4294967295x4294967295 pixels, max 100000000)"},
           {"lossless.webp",
            "Unable to view image: vision: prepare image for provider: image processing failed for image/webp: "
            "image is too large to decode (16384x3072 pixels, more than 67108864 bytes decoded)"},
       }) {
    tool::Request request;
    request.Name = "ViewImage";
    request.Input = jsonvalue::Object{{"source", dir.Join(c.file).string()}};
    auto r = viewimage::Run(bg(), rt, "/", request);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsError) << c.file;
    EXPECT_EQ(r->Content[0].Text, c.text);
  }
  // No recorded request means both pictures were refused before the auxiliary model was involved.
  EXPECT_TRUE(aux->requests().empty());
}

TEST(SniffTest, Table) {
  // Leading spaces and letter case are ignored for HTML, but the tag name has to end there:
  // "<htmlx" is plain text. The binary case passes its length because a bare literal would stop at
  // its first zero byte.
  struct Case {
    std::string bytes, type;
  } cases[] = {
      {"  <HTML>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"PK\x03\x04rest", "application/zip"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"plain words", "text/plain; charset=utf-8"},
      {"BM....", "image/bmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.bytes), c.type) << c.bytes;
}

}  // namespace
}  // namespace quarn::vision
