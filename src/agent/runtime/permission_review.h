#pragma once

// The automatic permission review of mode "auto": a side call to the model
// judges a tool call from what the user said and which tools were called,
// and its verdict either lets the call run or goes to the host with it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/client.h"
#include "provider/request.h"
#include "quarn/permission/permission.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

inline constexpr std::string_view kReviewApproved = "approved";
inline constexpr std::string_view kReviewNeedsApproval = "needs_approval";
inline constexpr std::string_view kReviewUnknown = "unknown";
inline constexpr std::string_view kReviewFailed = "无法完成自动审核，请人工确认";
inline constexpr std::string_view kReviewEvidenceTooLarge = "审核上下文过大或无法编码，请人工确认";
inline constexpr std::string_view kReviewTimedOut = "自动审核超时，请人工确认";
inline constexpr std::string_view kReviewStateChanged = "审核期间权限已变化，请按当前权限确认";
inline constexpr std::string_view kReviewCanceled = "自动审核已取消";
inline constexpr std::string_view kReviewEventEncodeFailed = "自动审核事件编码失败";
inline constexpr std::string_view kReviewEventDeliveryFailed = "自动审核结果投递失败";
inline constexpr std::string_view kReviewNeedsHuman = "此操作需要人工批准，但未配置权限处理器";
inline constexpr std::string_view kReviewReasonPrefix = "自动审核：";
inline constexpr std::string_view kPermissionReviewSubtype = "permission_review";
inline constexpr std::string_view kPermissionReviewQuerySource = "auto_mode";

inline constexpr int64_t kPermissionReviewMaxTokens = 1024;
inline constexpr size_t kPermissionReviewEvidenceLimit = 131072;
inline constexpr size_t kPermissionReviewResponseLimit = 8192;
inline constexpr size_t kNetworkReviewCacheLimit = 128;

extern const std::string_view kPermissionReviewerPrompt;

// A runtime-made verdict: needs approval, risk and authorization unknown.
permission::Review needsApprovalReview(std::string_view rationale);

// The tools a review may judge; any other goes to the host unreviewed.
bool autoReviewEligible(const permission::Request& request);

// One entry per message that says something: a user's own text blocks, an
// assistant's tool calls (name and input). Meta and synthetic user messages,
// tool results, prose and thinking are left out.
void appendPermissionReviewTranscript(const protocol::ReceivedMessage& message,
                                      std::vector<jsonvalue::Object>& entries);
std::vector<jsonvalue::Object> permissionReviewTranscript(const std::vector<protocol::ReceivedMessage>& messages);

// The side request: the reviewer prompt, one user message per entry, the
// action without its suggestions last. Fails with "permission review
// evidence too large" past 131072 bytes of evidence.
platform::Result<provider::Request> permissionReviewRequest(std::string_view model, std::string_view sessionID,
                                                            const std::vector<jsonvalue::Object>& entries,
                                                            const permission::Request& request);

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
