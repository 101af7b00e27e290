#pragma once

// What the files of this module share beyond its public headers.

#include "provider/diredizar/request_body.h"

namespace quarn::diredizar {

// buildPayloadWithStream, the betas for |transport|, the endpoint's trimming
// and marshalPayload. Fails with the build's error, or with "provider:
// marshal diredizar request failed: <cause>".
platform::Result<RequestBody> buildRequestBody(const Options& options, const provider::Request& request,
                                               bool stream, std::string_view transport);

}  // namespace quarn::diredizar
