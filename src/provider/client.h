#pragma once

// The provider seam: a client implements Client; each other interface is an
// optional capability that callers discover with dynamic_cast.

#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "provider/request.h"

namespace quarn::provider {

class Client {
 public:
  virtual ~Client() = default;
  // Sends |request| and calls |handler| once per event, in stream order, on
  // the calling task; returns when the stream ends. An error from the handler
  // ends reading and is returned (platform::EndOfInput() ends it with
  // success); cancelling |ctx| aborts the call. Providers never retry.
  virtual platform::Result<void> Stream(const platform::Context& ctx, const Request& request,
                                        const EventHandler& handler) = 0;
};

// The same call without streaming: the events a stream would have produced.
class NonStreamingClient {
 public:
  virtual ~NonStreamingClient() = default;
  virtual platform::Result<std::vector<StreamEvent>> Complete(const platform::Context& ctx,
                                                              const Request& request) = 0;
};

// Which image transports the endpoint accepts; a client without this
// capability accepts none.
class MultimodalTransportClient {
 public:
  virtual ~MultimodalTransportClient() = default;
  virtual provider::MultimodalTransportCapabilities MultimodalTransportCapabilities() const = 0;
};

// The tool-discovery transport the client is configured for.
class ToolDiscoveryClient {
 public:
  virtual ~ToolDiscoveryClient() = default;
  virtual provider::ToolDiscoveryTransport ToolDiscoveryTransport() const = 0;
};

// Returned where a non-streaming completion is missing; match with Is().
const platform::Error& ErrNonStreamingUnsupported();

// The trimmed text when it is exactly "schema_promotion" or
// "native_references"; anything else fails with
// `provider: unsupported tool discovery transport "<input>"`.
platform::Result<ToolDiscoveryTransport> ParseToolDiscoveryTransport(std::string_view text);
// "native_references" for exactly that value, else "schema_promotion".
ToolDiscoveryTransport NormalizeToolDiscoveryTransport(std::string_view value);
// "native_references" when |client| reports exactly that transport, else
// "schema_promotion" (also for no client and clients without the capability).
ToolDiscoveryTransport ResolveToolDiscoveryTransport(const Client* client);

// The capabilities of |client|, none for a client without the capability.
provider::MultimodalTransportCapabilities MultimodalCapabilitiesOf(const Client* client);

}  // namespace quarn::provider
