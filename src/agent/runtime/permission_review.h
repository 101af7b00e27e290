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

// One entry per message that says something: a user's own text blocks, an
// assistant's tool calls (name and input). Meta and synthetic user messages,
// tool results, prose and thinking are left out.
std::vector<jsonvalue::Object> permissionReviewTranscript(const std::vector<protocol::ReceivedMessage>& messages);

// The side request: the reviewer prompt, one user message per entry, the
// action without its suggestions last. Fails with "permission review
// evidence too large" past 131072 bytes of evidence.
platform::Result<provider::Request> permissionReviewRequest(std::string_view model, std::string_view sessionID,
                                                            const std::vector<jsonvalue::Object>& entries,
                                                            const permission::Request& request);

}  // namespace quarn::runtime
