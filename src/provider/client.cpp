/*
 * Turns text and optional client interfaces into provider settings, falling back to a default when
 * a capability is absent. The resolvers probe a Client with dynamic_cast, and a reported transport
 * then passes through normalization, so only the two known names come out.
 */
#include "provider/client.h"

#include "platform/text/text.h"

namespace quarn::provider {

// Lives for the whole process so that identity checks keep working in
// destructors run at exit.
const platform::Error& ErrNonStreamingUnsupported() {
  static const auto* err = new platform::Error("provider: non-streaming completion is not supported");
  return *err;
}

platform::Result<ToolDiscoveryTransport> ParseToolDiscoveryTransport(std::string_view text) {
  std::string_view trimmed = platform::TrimSpaceView(text);
  if (trimmed == kToolDiscoverySchemaPromotion || trimmed == kToolDiscoveryNativeReferences) {
    return ToolDiscoveryTransport(trimmed);
  }
  // Quotes the untrimmed input, so stray spaces show in the message.
  return platform::Fail("provider: unsupported tool discovery transport " + platform::Quote(text));
}

ToolDiscoveryTransport NormalizeToolDiscoveryTransport(std::string_view value) {
  // Nothing is trimmed here, unlike in parsing: native_references with a leading space yields
  // schema_promotion.
  return ToolDiscoveryTransport(value == kToolDiscoveryNativeReferences ? kToolDiscoveryNativeReferences
                                                                        : kToolDiscoverySchemaPromotion);
}

ToolDiscoveryTransport ResolveToolDiscoveryTransport(const Client* client) {
  // dynamic_cast of a null pointer gives null, so a missing client takes the default without a
  // check of its own.
  if (const auto* discovery = dynamic_cast<const ToolDiscoveryClient*>(client)) {
    return NormalizeToolDiscoveryTransport(discovery->ToolDiscoveryTransport());
  }
  return ToolDiscoveryTransport(kToolDiscoverySchemaPromotion);
}

provider::MultimodalTransportCapabilities MultimodalCapabilitiesOf(const Client* client) {
  if (const auto* multimodal = dynamic_cast<const MultimodalTransportClient*>(client)) {
    return multimodal->MultimodalTransportCapabilities();
  }
  return {};
}

}  // namespace quarn::provider
