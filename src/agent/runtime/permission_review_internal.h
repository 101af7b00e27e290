#pragma once

// The review's steps that its own files and tests take: the verdicts it
// makes itself, which tools it judges, the transcript entry of one message,
// the side call and the decoding of its answer, and the cache key of a
// web-access review.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/runtime/permission_review.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/client.h"
#include "provider/request.h"
#include "quarn/permission/permission.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

// A runtime-made verdict: needs approval, risk and authorization unknown.
permission::Review needsApprovalReview(std::string_view rationale);

// The tools a review may judge; any other goes to the host unreviewed.
bool autoReviewEligible(const permission::Request& request);

// Appends the entry of one message, if it says something
// (permissionReviewTranscript).
void appendPermissionReviewTranscript(const protocol::ReceivedMessage& message,
                                      std::vector<jsonvalue::Object>& entries);

// The verdict of a model answer: one JSON object with "status", "risk",
// "authorization" and "rationale" (keys in any case); an approval holds only
// for low risk with medium or high authorization, or medium risk with high.
// Two spellings of one key that disagree make it a needs-approval verdict.
platform::Result<permission::Review> decodePermissionReview(std::string_view text);
// Streams |request| and decodes the collected text.
platform::Result<permission::Review> generatePermissionReview(const platform::Context& ctx,
                                                              provider::Client& client,
                                                              const provider::Request& request);

// The cache key of a web-access review: a digest over the conversation's
// digest, the revision, the model, the cache key, the evidence and the
// action; none for other tools or a request without messages.
std::optional<std::array<uint8_t, 32>> networkReviewKey(uint64_t revision, std::string_view historyDigest,
                                                        const provider::Request& review,
                                                        const permission::Request& request);

}  // namespace quarn::runtime
