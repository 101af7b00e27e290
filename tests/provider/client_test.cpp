#include "provider/client.h"

#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace quarn::provider {
namespace {

class StreamOnly : public Client {
 public:
  platform::Result<void> Stream(const platform::Context&, const Request&, const EventHandler&) override {
    return {};
  }
};

class WithCapabilities : public Client, public ToolDiscoveryClient, public MultimodalTransportClient {
 public:
  explicit WithCapabilities(std::string transport) : transport_(std::move(transport)) {}
  platform::Result<void> Stream(const platform::Context&, const Request&, const EventHandler& handler) override {
    for (const char* type : {"message_start", "ping", "message_stop"}) {
      auto r = handler(StreamEvent{type, jsonvalue::Object{{"type", type}}});
      if (!r) return r.error().Is(platform::EndOfInput()) ? platform::Result<void>{} : r;
    }
    return {};
  }
  provider::ToolDiscoveryTransport ToolDiscoveryTransport() const override { return transport_; }
  provider::MultimodalTransportCapabilities MultimodalTransportCapabilities() const override {
    return {true, false, true};
  }

 private:
  std::string transport_;
};

TEST(ToolDiscoveryTransportTest, Parse) {
  struct Case {
    std::string input;
    std::string want;  // empty: fails
  };
  for (const Case& c : std::vector<Case>{{" native_references ", "native_references"},
                                         {"schema_promotion", "schema_promotion"},
                                         {"\tschema_promotion\n", "schema_promotion"},
                                         {"Native_References", ""},
                                         {"", ""},
                                         {" x\n", ""}}) {
    auto got = ParseToolDiscoveryTransport(c.input);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error().message(),
                "provider: unsupported tool discovery transport " + platform::Quote(c.input));
    } else {
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(ParseToolDiscoveryTransport("Native_References").error().message(),
            "provider: unsupported tool discovery transport \"Native_References\"");
  EXPECT_EQ(ParseToolDiscoveryTransport(" x\n").error().message(),
            "provider: unsupported tool discovery transport \" x\\n\"");
}

TEST(ToolDiscoveryTransportTest, NormalizeAndResolve) {
  EXPECT_EQ(NormalizeToolDiscoveryTransport("native_references"), "native_references");
  EXPECT_EQ(NormalizeToolDiscoveryTransport("native_references "), "schema_promotion");
  EXPECT_EQ(NormalizeToolDiscoveryTransport("NATIVE_REFERENCES"), "schema_promotion");
  EXPECT_EQ(NormalizeToolDiscoveryTransport(""), "schema_promotion");

  StreamOnly plain;
  WithCapabilities native("native_references");
  WithCapabilities blank("native_references ");
  EXPECT_EQ(ResolveToolDiscoveryTransport(nullptr), "schema_promotion");
  EXPECT_EQ(ResolveToolDiscoveryTransport(&plain), "schema_promotion");
  EXPECT_EQ(ResolveToolDiscoveryTransport(&native), "native_references");
  EXPECT_EQ(ResolveToolDiscoveryTransport(&blank), "schema_promotion");

  EXPECT_EQ(MultimodalCapabilitiesOf(&plain), MultimodalTransportCapabilities{});
  EXPECT_EQ(MultimodalCapabilitiesOf(&native), (MultimodalTransportCapabilities{true, false, true}));
  EXPECT_EQ(dynamic_cast<NonStreamingClient*>(static_cast<Client*>(&native)), nullptr);
}

TEST(ClientSeamTest, HandlerEndOfInputStopsWithSuccess) {
  WithCapabilities client("schema_promotion");
  std::vector<std::string> seen;
  auto r = client.Stream(platform::Context::Background(), Request{}, [&](const StreamEvent& e) -> platform::Result<void> {
    seen.push_back(e.Type);
    if (e.Type == "ping") return platform::Fail(platform::EndOfInput());
    return {};
  });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"message_start", "ping"}));
  EXPECT_TRUE(platform::Error::Wrap("x: ", ErrNonStreamingUnsupported()).Is(ErrNonStreamingUnsupported()));
  EXPECT_EQ(ErrNonStreamingUnsupported().message(), "provider: non-streaming completion is not supported");
}

}  // namespace
}  // namespace quarn::provider
