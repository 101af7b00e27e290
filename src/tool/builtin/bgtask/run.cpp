#include "tool/builtin/bgtask/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/env/env.h"
#include "platform/file/descriptor.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/bgtask/internal.h"
#include "tool/builtin/tasklist/details.h"
#include "tool/input_values.h"

namespace quarn::bgtask {

namespace {

constexpr std::string_view kStatusRunning = "running";
constexpr std::string_view kStatusPending = "pending";
constexpr std::string_view kStatusKilled = "killed";
constexpr std::string_view kTypeLocalBash = "local_bash";
constexpr std::string_view kTypeLocalShell = "local_shell";
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr std::array<std::string_view, 3> kOutputKeys = {"block", "task_id", "timeout"};
constexpr std::array<std::string_view, 6> kStoppableTypes = {kTypeLocalBash, "local_agent", "remote_agent",
                                                             "local_workflow", "monitor_mcp", "dream"};

std::string text(const jsonvalue::Object& task, std::string_view key) { return tool::StringValue(task.Get(key)); }

tool::Result textResult(std::string body, jsonvalue::Object structured = {}) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(body), .Type = "text"});
  r.StructuredOutput = std::move(structured);
  return r;
}

std::string summaryOf(const jsonvalue::Object& task) {
  return tasklist::firstNonEmptyTaskString(task, {"description", "subject", "title", "command", "prompt"});
}

// An integer, an integral number or a numeric text.
std::optional<int64_t> integerOf(const jsonvalue::Value& v) {
  if (v.IsBool() || v.IsObject() || v.IsList()) return std::nullopt;
  return jsonvalue::IntValueStrict(v);
}

struct WaitOutcome {
  std::optional<jsonvalue::Object> task;  // none: it vanished
  bool timedOut = false;
  std::optional<platform::Error> cancelled;
};

WaitOutcome waitForTaskCompletion(const platform::Context& ctx, std::string_view id, const GetTaskFunc& getTask,
                                  int64_t timeoutMs) {
  const auto deadline = platform::Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto task = getTask(id);
    if (!task) return {};
    std::string status = platform::TrimSpace(text(*task, "status"));
    if (status != kStatusRunning && status != kStatusPending) return {std::move(task)};
    const auto remaining = deadline - platform::Clock::now();
    if (remaining <= platform::Clock::duration::zero()) return {std::move(task), true};
    if (ctx.WaitFor(std::min<platform::Clock::duration>(remaining, kPollInterval))) {
      return {std::nullopt, false, ctx.Err().value_or(platform::Canceled())};
    }
  }
}

std::string outputText(const OutputEnv& env, const jsonvalue::Object& task, std::string_view id,
                       const std::string& callPath, std::string* usedPath) {
  std::string path = text(task, "output_file");
  if (path.empty()) path = callPath;
  *usedPath = path;
  std::string out = env.ReadOutputFile ? env.ReadOutputFile(id, path).value_or("") : readTaskOutputFile(path);
  if (out.empty()) {
    out.clear();
    for (std::string_view key : {"output", "summary"}) {
      if (std::string v = platform::TrimSpace(text(task, key)); !v.empty()) {
        out = std::move(v);
        break;
      }
    }
    if (out.empty()) out = text(task, "result");
  }
  const std::string type = shownTaskType(task);
  if (type == "local_agent") {
    if (std::string result = text(task, "result"); !result.empty()) out = std::move(result);
  }
  if (type == kTypeLocalBash) out.resize(platform::TrimTrailingNewlines(out).size());
  return out;
}

jsonvalue::Object outputData(const OutputEnv& env, const jsonvalue::Object& task, std::string_view id,
                             const std::string& callPath) {
  jsonvalue::Object data = jsonvalue::Object::New();
  const std::string type = shownTaskType(task);
  std::string status = platform::TrimSpace(text(task, "status"));
  data.Set("task_id", text(task, "id"));
  data.Set("task_type", type);
  data.Set("status", status.empty() ? std::string(kStatusPending) : status);
  data.Set("description", summaryOf(task));
  std::string usedPath;
  data.Set("output", outputText(env, task, id, callPath, &usedPath));
  if (std::string prompt = text(task, "prompt");
      !prompt.empty() && (type == "local_agent" || type == "remote_agent")) {
    data.Set("prompt", prompt);
  }
  if (std::string result = text(task, "result"); !result.empty()) data.Set("result", result);
  if (!usedPath.empty()) data.Set("output_file", usedPath);
  for (std::string_view key : {"agent_id", "agent_type", "error"}) {
    if (std::string v = text(task, key); !v.empty()) data.Set(key, v);
  }
  if (auto code = integerOf(task.Get("exit_code"))) {
    data.Set("exit_code", *code);
  } else if (type == kTypeLocalBash) {
    data.Set("exit_code", jsonvalue::Value());
  }
  return data;
}

std::string formatTaskOutput(std::string_view output, const jsonvalue::Object& data, std::string_view id,
                             std::string_view callPath) {
  const auto limit = static_cast<size_t>(maxTaskOutputLength());
  if (output.size() <= limit) return std::string(output);
  std::string named = platform::TrimSpace(text(data, "output_file"));
  if (named.empty()) named = platform::TrimSpace(callPath);
  if (named.empty()) named = std::string(id);
  std::string header = fmt::format("[Truncated. Full output: {}]\n\n", named);
  if (header.size() >= limit) return header;
  const size_t room = limit - header.size();
  return header + std::string(output.substr(output.size() - room));
}

std::string formatResult(std::string_view retrieval, const jsonvalue::Object& data, std::string_view callPath) {
  std::vector<std::string> parts;
  parts.push_back(fmt::format("<retrieval_status>{}</retrieval_status>", retrieval));
  parts.push_back(fmt::format("<task_id>{}</task_id>", text(data, "task_id")));
  parts.push_back(fmt::format("<task_type>{}</task_type>", text(data, "task_type")));
  parts.push_back(fmt::format("<status>{}</status>", text(data, "status")));
  if (auto code = integerOf(data.Get("exit_code"))) parts.push_back(fmt::format("<exit_code>{}</exit_code>", *code));
  const std::string output = platform::TrimSpace(text(data, "output"));
  if (!output.empty()) {
    const std::string formatted = formatTaskOutput(output, data, text(data, "task_id"), callPath);
    parts.push_back("<output>\n" + std::string(platform::TrimTrailingNewlines(formatted)) + "\n</output>");
  }
  if (std::string error = text(data, "error"); !error.empty()) parts.push_back(fmt::format("<error>{}</error>", error));
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

std::string compactJSONString(std::string_view s) {
  jsonvalue::WriteOptions options;
  options.EscapeHTML = true;
  auto encoded = jsonvalue::Encode(jsonvalue::Value(s), options);
  return encoded ? *encoded : std::string("\"\"");
}

}  // namespace

std::string shownTaskType(const jsonvalue::Object& task) {
  std::string type = text(task, "type");
  if (type.empty()) return "headless_task";
  if (type == kTypeLocalShell) return std::string(kTypeLocalBash);
  return type;
}

int64_t maxTaskOutputLength() {
  const std::optional<std::string> raw = platform::Getenv(kMaxOutputLengthEnv);
  if (!raw) return kDefaultMaxOutputLength;
  auto parsed = platform::ParseInt(platform::TrimSpaceView(*raw));
  if (!parsed.ok() || parsed.value <= 0) return kDefaultMaxOutputLength;
  return std::min<int64_t>(parsed.value, kMaxOutputLengthCap);
}

std::string readTaskOutputFile(std::string_view rawPath) {
  const std::string path = platform::TrimSpace(rawPath);
  if (path.empty()) return "";
  const int fd = platform::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return "";
  platform::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "";
  const int64_t size = st.st_size;
  const int64_t skip = size > kOutputFileTailBytes ? size - kOutputFileTailBytes : 0;
  std::string out(static_cast<size_t>(size - skip), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(skip) + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  if (skip == 0) return out;
  return fmt::format("[{}KB of earlier output omitted]\n", std::llround(static_cast<double>(skip) / 1024.0)) + out;
}

platform::Result<OutputInput> parseTaskOutputInput(const jsonvalue::Object& input) {
  for (const auto& member : input.Members()) {
    if (std::find(kOutputKeys.begin(), kOutputKeys.end(), std::string_view(member.key)) == kOutputKeys.end()) {
      return platform::Fail("unrecognized input field " + platform::Quote(member.key));
    }
  }
  OutputInput out;
  const jsonvalue::Value* id = input.Find("task_id");
  if (id != nullptr && id->IsPresent() && !id->IsString()) return platform::Fail(std::string("task_id must be a string"));
  if (id == nullptr || !id->IsPresent() || id->AsString().empty()) {
    return platform::Fail(std::string("Task ID is required"));
  }
  out.TaskID = std::string(id->AsString());
  if (const jsonvalue::Value* block = input.Find("block"); block != nullptr && block->IsPresent()) {
    if (block->IsBool()) {
      out.Block = block->AsBool();
    } else {
      const std::string word = block->IsString() ? platform::ToLower(platform::TrimSpace(block->AsString())) : "";
      if (word != "true" && word != "false") return platform::Fail(std::string("block must be a boolean"));
      out.Block = word == "true";
    }
  }
  if (const jsonvalue::Value* timeout = input.Find("timeout"); timeout != nullptr && timeout->IsPresent()) {
    auto ms = integerOf(*timeout);
    if (!ms) return platform::Fail(std::string("timeout must be an integer"));
    if (*ms < 0 || *ms > kMaxWaitMs) return platform::Fail(std::string("timeout must be between 0 and 600000"));
    out.TimeoutMs = *ms;
  }
  return out;
}

platform::Result<std::string> parseTaskStopInput(const jsonvalue::Object& input) {
  for (const auto& member : input.Members()) {
    if (member.key != std::string_view("task_id")) {
      return platform::Fail("unrecognized input field " + platform::Quote(member.key));
    }
  }
  const jsonvalue::Value* id = input.Find("task_id");
  if (id != nullptr && id->IsPresent() && !id->IsString()) return platform::Fail(std::string("task_id must be a string"));
  if (id == nullptr || !id->IsPresent() || id->AsString().empty()) {
    return platform::Fail(std::string("Missing required parameter: task_id"));
  }
  return std::string(id->AsString());
}

platform::Result<tool::Result> RunOutput(const platform::Context& ctx, const OutputEnv& env,
                                         const tool::Request& request) {
  auto input = parseTaskOutputInput(request.Input);
  if (!input) return tool::ErrorResult(input.error().message());
  if (!env.GetTask) return tool::ErrorResult("No task found with ID: " + input->TaskID);
  auto task = env.GetTask(input->TaskID);
  if (!task) return tool::ErrorResult("No task found with ID: " + input->TaskID);
  std::string status = platform::TrimSpace(text(*task, "status"));
  if (status.empty()) status = kStatusPending;
  std::string retrieval = "success";
  if (status == kStatusRunning || status == kStatusPending) {
    if (!input->Block) {
      retrieval = "not_ready";
    } else {
      WaitOutcome waited = waitForTaskCompletion(ctx, input->TaskID, env.GetTask, input->TimeoutMs);
      if (waited.cancelled) return tool::ErrorResult(waited.cancelled->message());
      if (!waited.task) {
        return textResult("<retrieval_status>timeout</retrieval_status>",
                          jsonvalue::Object{{"retrieval_status", "timeout"}, {"task", jsonvalue::Value()}});
      }
      task = std::move(waited.task);
      retrieval = waited.timedOut ? "timeout" : "success";
    }
  }
  const std::string callPath = env.OutputFilePath ? env.OutputFilePath(input->TaskID) : std::string();
  jsonvalue::Object data = outputData(env, *task, input->TaskID, callPath);
  std::string body = formatResult(retrieval, data, callPath);
  if (retrieval == "success" && env.MarkTaskNotified) env.MarkTaskNotified(input->TaskID);
  return textResult(std::move(body), jsonvalue::Object{{"retrieval_status", retrieval}, {"task", data}});
}

platform::Result<tool::Result> RunStop(const platform::Context& ctx, const StopEnv& env,
                                       const tool::Request& request) {
  auto id = parseTaskStopInput(request.Input);
  if (!id) return tool::ErrorResult(id.error().message());
  if (env.GetTask) {
    auto task = env.GetTask(*id);
    if (!task) return tool::ErrorResult("No task found with ID: " + *id);
    const std::string status = text(*task, "status");
    if (status != kStatusRunning) return tool::ErrorResult(fmt::format("Task {} is not running (status: {})", *id, status));
    const std::string type = shownTaskType(*task);
    if (std::find(kStoppableTypes.begin(), kStoppableTypes.end(), type) == kStoppableTypes.end()) {
      return tool::ErrorResult("Unsupported task type: " + type);
    }
  }
  if (!env.StopTask) return tool::ErrorResult("No task found with ID: " + *id);
  std::optional<jsonvalue::Object> stopped = env.StopTask(ctx, *id);
  if (!stopped) return tool::ErrorResult("No task found with ID: " + *id);
  const jsonvalue::Object& task = *stopped;
  const std::string status = text(task, "status");
  if (status != kStatusKilled) return tool::ErrorResult(fmt::format("Task {} is not running (status: {})", *id, status));
  const std::string ownType = text(task, "type");
  const std::string command =
      ownType == kTypeLocalShell || ownType == kTypeLocalBash ? text(task, "command") : summaryOf(task);
  const std::string type = shownTaskType(task);
  const std::string message = fmt::format("Successfully stopped task: {} ({})", *id, command);
  std::string body = "{\"message\":" + compactJSONString(message) + ",\"task_id\":" + compactJSONString(*id) +
                     ",\"task_type\":" + compactJSONString(type) + ",\"command\":" + compactJSONString(command) + "}";
  return textResult(std::move(body), jsonvalue::Object{{"message", message},
                                                       {"task_id", *id},
                                                       {"task_type", type},
                                                       {"command", command}});
}

}  // namespace quarn::bgtask
