/*
 * Checks a message call, queues it locally, passes it on to the host's runner when there is one,
 * and words the answer. Run takes the input through parseInput, hands a Delivery to
 * options.Deliver, then sends the runner a request holding the ids already reached. The structured
 * output is built after local delivery and amended by the runner's answer, so the runner step
 * comes last. Input faults and runner failures come back as error results, not as error values.
 */
#include "tool/builtin/sendmessage/run.h"

#include <set>

#include "platform/text/text.h"
#include "platform/time/time.h"
#include "tool/input.h"
#include "tool/values.h"

namespace quarn::sendmessage {

namespace {

constexpr size_t kSummaryBytes = 80;

tool::Result textResult(std::string text, bool isError) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  r.IsError = isError;
  return r;
}

jsonvalue::List idList(const std::vector<std::string>& ids) {
  jsonvalue::List out = jsonvalue::List::New(ids.size());
  for (const auto& id : ids) out.Append(id);
  return out;
}

// The local ids first, then the runner's; trimmed, blanks and repeats dropped.
std::vector<std::string> mergeDelivered(const std::vector<std::string>& local, const std::vector<std::string>& runner) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto* list : {&local, &runner}) {
    for (const auto& raw : *list) {
      std::string id = platform::TrimSpace(raw);
      // The second value of insert tells whether the id is new, so the first place wins: local a,
      // b and runner " b", c give a, b, c.
      if (!id.empty() && seen.insert(id).second) out.push_back(std::move(id));
    }
  }
  return out;
}

// Stands in for a summary the caller left blank. 80 bytes pass whole; a longer message is cut to
// its first 79 bytes, trimmed again in case the cut falls after a space, and gets three dots, so
// the result has at most 82 bytes.
std::string defaultSummary(std::string_view message) {
  std::string trimmed = platform::TrimSpace(message);
  if (trimmed.size() <= kSummaryBytes) return trimmed;
  return platform::TrimSpace(std::string_view(trimmed).substr(0, kSummaryBytes - 1)) + "...";
}

}  // namespace

// Unknown fields are refused before a known one is read, so a misspelt key is reported rather than
// dropped. Each read has two layers: an error for a bad value and an empty optional for an absent
// one.
platform::Result<Input> parseInput(const jsonvalue::Object& in) {
  for (const auto& member : in) {
    std::string_view key = member.key;
    if (key != "to" && key != "message" && key != "summary") {
      return platform::Fail("unrecognized input field " + platform::Quote(key));
    }
  }
  Input out;
  auto to = tool::OptionalStringInput(in, "to");
  if (!to) return std::unexpected(to.error());
  if (!*to) return platform::Fail("missing required to");
  out.To = **to;
  auto message = tool::OptionalStringInput(in, "message");
  if (!message) return std::unexpected(message.error());
  if (!*message) return platform::Fail("missing required message");
  out.Message = **message;
  auto summary = tool::OptionalStringInput(in, "summary");
  if (!summary) return std::unexpected(summary.error());
  out.Summary = summary->value_or("");
  return out;
}

platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request, const Options& options) {
  auto parsed = parseInput(request.Input.IsNull() ? jsonvalue::Object::New() : request.Input);
  if (!parsed) return textResult(parsed.error().message(), true);
  const std::string to = platform::TrimSpace(parsed->To);
  // parseInput lets a present but blank string through; these two checks catch it. The message
  // itself is sent on untrimmed.
  if (to.empty()) return textResult("missing required to", true);
  if (platform::IsBlank(parsed->Message)) return textResult("missing required message", true);
  const std::string& message = parsed->Message;
  std::string summary = platform::TrimSpace(parsed->Summary);
  if (summary.empty()) summary = defaultSummary(message);
  const std::string sentAt = tool::FormatTSISOString(platform::Now());

  std::vector<std::string> delivered;
  if (options.Deliver) {
    delivered = options.Deliver(Delivery{.To = to, .Message = message, .Summary = summary, .SentAt = sentAt});
  }

  jsonvalue::Object out{{"to", to},
                        {"message", message},
                        {"summary", summary},
                        {"status", "queued"},
                        {"delivered", idList(delivered)},
                        {"recipientCount", static_cast<int64_t>(delivered.size())},
                        {"sentAt", sentAt}};
  std::string runnerMessage;
  bool runnerAnswered = false;
  if (options.Runner) {
    protocol::SendMessageRequest r;
    r.AgentName = platform::TrimSpace(!options.AgentName.empty() ? options.AgentName : request.AgentName);
    r.AssistantUUID = platform::TrimSpace(!options.AssistantUUID.empty() ? options.AssistantUUID : request.AssistantUUID);
    r.Delivered = delivered;
    r.Message = message;
    r.SentAt = sentAt;
    r.Summary = summary;
    r.To = to;
    r.ToolUseID = request.ToolUseID;
    r.WorkingDirectory = platform::TrimSpace(options.WorkingDirectory);
    auto answer = options.Runner(ctx, r);
    if (!answer) {
      // Local delivery has already happened and is not undone: the error result still carries the
      // delivered ids and their count in its structured output.
      out.Set("status", "runner_failed");
      out.Set("error", answer.error().message());
      tool::Result failed = textResult("SendMessage runner failed: " + answer.error().message(), true);
      failed.StructuredOutput = std::move(out);
      return failed;
    }
    runnerAnswered = true;
    if (!answer->Delivered.empty()) {
      // runnerDelivered keeps the runner's own list, while delivered becomes the merged one and
      // recipientCount follows it below.
      out.Set("runnerDelivered", idList(answer->Delivered));
      delivered = mergeDelivered(delivered, answer->Delivered);
    }
    if (std::string status = platform::TrimSpace(answer->Status); !status.empty()) out.Set("status", status);
    if (!answer->Metadata.IsNull() && !answer->Metadata.empty()) {
      out.Set("metadata", jsonvalue::CloneMap(answer->Metadata));
      if (std::string runner = jsonvalue::TrimmedStringValue(answer->Metadata.Get("runner")); !runner.empty()) {
        out.Set("runner", runner);
      }
    }
    out.Set("delivered", idList(delivered));
    out.Set("recipientCount", static_cast<int64_t>(delivered.size()));
    out.Set("runnerAccepted", true);
    runnerMessage = platform::TrimSpace(answer->Message);
  }
  // An answer from the runner counts as success even without ids; the error is for a message that
  // reached no local task and got no runner answer.
  if (delivered.empty() && !runnerAnswered) return textResult("No running agent found for recipient: " + to, true);
  std::string text = runnerMessage;
  if (text.empty()) {
    // One id is named, several are counted ("3 agents"), and with none, after a runner that listed
    // nobody, the trimmed recipient is named.
    const std::string who = delivered.size() == 1   ? delivered[0]
                            : delivered.size() > 1 ? std::to_string(delivered.size()) + " agents"
                                                   : to;
    text = "Message queued for " + who + ".";
  }
  tool::Result r = textResult(std::move(text), false);
  r.StructuredOutput = std::move(out);
  return r;
}

}  // namespace quarn::sendmessage
