#pragma once

// The WebFetch tool's entry points: one call fetches a page (through the
// host's adapter, the session's web provider or its own request), and a
// summarizer applies the model's prompt to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/builtin/web/provider/provider.h"
#include "tool/tool.h"

namespace quarn::provider {
class Client;
}

namespace quarn::webfetch {

using WebFetchAdapter = std::function<platform::Result<protocol::WebFetchResponse>(
    const platform::Context&, const protocol::WebFetchRequest&)>;
using WebFetchDomainChecker = std::function<platform::Result<protocol::WebFetchDomainCheckResult>(
    const platform::Context&, const protocol::WebFetchDomainCheckRequest&)>;
using WebFetchSummarizer = std::function<platform::Result<protocol::WebFetchSummarizeResponse>(
    const platform::Context&, const protocol::WebFetchSummarizeRequest&)>;

// Judges an address a page request would connect to: the refusal for the
// model when a deny rule names it, else nothing.
using FetchAddressCheck = std::function<std::optional<std::string>(std::string_view address)>;

// |contentLimit|: the page length up to which content is returned whole.
// Absent adapters and an absent service are allowed. With |addressCheck|
// the tool's own page requests resolve each host themselves, refuse it
// before connecting when the check refuses any address it reaches, and
// connect only to a checked address. Never fails: every failure is an error
// result with one text block.
platform::Result<tool::Result> RunFetchWithService(
    const platform::Context& ctx, int64_t contentLimit, const WebFetchAdapter& adapter,
    const std::shared_ptr<web::Provider>& service, const WebFetchDomainChecker& domainChecker,
    const WebFetchSummarizer& summarizer, const tool::Request& request,
    const std::string& workingDirectory, const std::string& settings, const FetchAddressCheck& addressCheck = {});

// The endpoint summarizer when QUARN_WEBFETCH_SUMMARIZER_ENDPOINT is set
// (read now), else one over |client| with |model|; absent without a client.
WebFetchSummarizer NewRuntimeSummarizer(std::shared_ptr<provider::Client> client, std::string_view model);

}  // namespace quarn::webfetch
