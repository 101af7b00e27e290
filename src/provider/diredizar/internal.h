#pragma once

// What the files of this module share beyond its public headers.

#include "provider/diredizar/client.h"
#include "provider/diredizar/ordered_json.h"
#include "provider/diredizar/request_body.h"

namespace quarn::diredizar {

// buildPayloadWithStream, the betas for |transport|, the endpoint's trimming
// and marshalPayload. Fails with the build's error, or with "provider:
// marshal diredizar request failed: <cause>".
platform::Result<RequestBody> buildRequestBody(const Options& options, const provider::Request& request,
                                               bool stream, std::string_view transport);

// The trimmed base URL (blank: the official one) with its trailing slashes
// dropped, "/v1/messages" appended and the query parameter "beta" set to
// "true" (other parameters kept, keys in byte order). Fails with "provider:
// invalid diredizar base url: <cause>".
platform::Result<std::string> messagesEndpoint(std::string_view baseURL);
// Sets the request headers of a call: content type, |accept|, version,
// betas, custom headers, the key (also as a bearer token off the official
// endpoint) and, on the official endpoint, a fresh client request id.
// Returns the x-client-request-id header's value ("" when none).
std::string prepareRequestHeaders(const Options& options, platform::http::Headers& headers,
                                  std::string_view accept, std::span<const std::string> betas);
// A version-4 UUID from 16 cryptographically random bytes; "" when the
// random source fails.
std::string newClientRequestID();

// As marshalPayload, but the value of the body's "messages" is left out:
// |messagesAt| is where it goes (npos when writing failed before it).
platform::Result<std::string> marshalPayloadFrame(const jsonvalue::Object& body, size_t& messagesAt);
// Appends one element of the body's "messages" as marshalPayload writes it.
platform::Result<void> appendPayloadMessage(std::string& out, const jsonvalue::Value& message);
// The fixed key order of an exact path; empty when the path has none.
std::span<const std::string_view> jsonKeyOrder(std::string_view path);
// The present keys of the fixed order first, then the rest by bytes.
std::vector<std::string> orderedJSONKeys(const jsonvalue::Object& object, std::string_view path);
// The members of an object at a path ending in ".properties" are property
// schemas; every other member's path is parent "." key.
std::string childJSONContext(std::string_view parent, std::string_view key);
// Standard compact encoding without HTML escaping.
platform::Result<std::string> marshalJSONNoEscape(const jsonvalue::Value& value);

}  // namespace quarn::diredizar
