/*
 * Plain value records, mostly a request handed to a callback and a result it returns. They hold
 * data only and check nothing, so a callback that returns a default-built result gives back empty
 * texts, zeros and false flags. AgentRunRequest alone also carries functions, through which the
 * run can report back while it is still going. The two task hook requests differ only in type,
 * which keeps a created hook from being passed where a completed one is expected.
 */
#pragma once

// Arguments and results of the callbacks an embedding application may
// install (questions to the user, notifications, triggers, messages,
// workflows, web fetch and search, subagent runs, git diffs, PDF pages, task
// hooks). They live only in memory and have no JSON form.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::protocol {

// A declaration is enough here because the type is used only by reference in a std::function
// signature. Code that reads a message's members must include the full definition.
struct ReceivedMessage;

// One block of a tool's or an agent run's result content: "text" with Text;
// "image" or "document" with Data and MIMEType.
struct ResultContentBlock {
  std::string Data;
  jsonvalue::Object Additional;
  std::string MIMEType;
  std::string Text;
  // A plain string that nothing keeps in step with the other fields: filling Data leaves it empty.
  // Set it explicitly and choose by it when reading.
  std::string Type;
};

struct AskUserQuestionRequest {
  std::string AgentName;
  std::string AssistantUUID;
  jsonvalue::Object Metadata;
  std::string PreviewFormat;
  jsonvalue::List Questions;
  std::string ToolUseID;
  std::string WorkingDirectory;
};

struct AskUserQuestionResult {
  jsonvalue::StringMap Answers;
  jsonvalue::Object Annotations;
  jsonvalue::Object Metadata;
};

struct PushNotificationRequest {
  std::string AgentName;
  std::string AssistantUUID;
  std::string Body;
  std::string Priority;
  std::string Title;
  std::string ToolUseID;
  std::string WorkingDirectory;
};

struct PushNotificationResult {
  std::string Message;
  jsonvalue::Object Metadata;
  // Starts false, so a callback that did send the notification must set it.
  bool Sent = false;
};

struct RemoteTriggerRequest {
  std::string Action;
  std::string AgentName;
  std::string AssistantUUID;
  jsonvalue::Object Body;
  std::string ToolUseID;
  std::string TriggerID;
  std::string WorkingDirectory;
};

struct RemoteTriggerResult {
  std::string AuditID;
  // JSON as text, not a decoded value: it must be parsed before its keys can be read.
  std::string JSON;
  jsonvalue::Object Metadata;
  int64_t Status = 0;
};

struct SendMessageRequest {
  std::string AgentName;
  std::string AssistantUUID;
  std::vector<std::string> Delivered;
  std::string Message;
  std::string SentAt;
  std::string Summary;
  std::string To;
  std::string ToolUseID;
  std::string WorkingDirectory;
};

struct SendMessageResult {
  std::vector<std::string> Delivered;
  std::string Message;
  jsonvalue::Object Metadata;
  std::string Status;
};

struct UserMessageRequest {
  std::string AgentName;
  std::string AssistantUUID;
  jsonvalue::List Attachments;
  std::string Message;
  std::string SentAt;
  std::string Status;
  std::string ToolName;
  std::string ToolUseID;
  std::string WorkingDirectory;
};

struct UserMessageResult {
  // Three states: unset, true and false. Testing the optional itself only tells whether it was
  // set: with Delivered = false, "if (Delivered)" still takes the branch, so compare the contained
  // value.
  std::optional<bool> Delivered;
  std::string Message;
  jsonvalue::Object Metadata;
  std::string Status;
};

// Names the file by path and carries no bytes, so the receiver has to read the content itself.
struct UserMessageAttachmentUploadRequest {
  bool IsImage = false;
  std::string Path;
  int64_t Size = 0;
};

struct WorkflowRunRequest {
  std::string Description;
  jsonvalue::Object Metadata;
  std::string Name;
  std::string OutputFile;
  jsonvalue::List Steps;
  std::string Summary;
  std::string ToolUseID;
  std::string WorkflowID;
  std::string WorkingDirectory;
};

struct WorkflowRunResult {
  std::vector<ResultContentBlock> Content;
  jsonvalue::Object Metadata;
  std::string Output;
  std::string Result;
  std::string Status;
  jsonvalue::Object Usage;
};

struct WebFetchRequest {
  std::string Prompt;
  std::string URL;
};

struct WebFetchResponse {
  int64_t Bytes = 0;
  int64_t Code = 0;
  std::string CodeText;
  std::string Content;
  std::string ContentType;
  jsonvalue::Object Metadata;
  std::string OriginalURL;
  std::string PersistedPath;
  int64_t PersistedSize = 0;
  std::string Provider;
  std::string RedirectURL;
  std::string Result;
  bool Truncated = false;
  std::string URL;
};

// Repeats the size, status, content, type, truncation and URL fields of WebFetchResponse under the
// same names and types, so they can be carried over one by one. No conversion is declared here, so
// a field added to both needs its own assignment.
struct WebFetchSummarizeRequest {
  int64_t Bytes = 0;
  int64_t Code = 0;
  std::string CodeText;
  std::string Content;
  std::string ContentType;
  bool IsPreapproved = false;
  std::string ModelPrompt;
  std::string Prompt;
  bool Truncated = false;
  std::string URL;
};

struct WebFetchSummarizeResponse {
  jsonvalue::Object Metadata;
  std::string Result;
};

struct WebFetchDomainCheckRequest {
  std::string Domain;
  std::string URL;
};

struct WebFetchDomainCheckResult {
  std::string Error;
  std::string Status;
};

// The two domain lists are separate fields and may both be filled; the type does not make them
// exclusive. An empty list can't be told from one that was never given.
struct WebSearchRequest {
  std::vector<std::string> AllowedDomains;
  std::vector<std::string> BlockedDomains;
  std::string Country;
  // Zero is the default, so it also stands for a count that was never set.
  int64_t Count = 0;
  std::string Freshness;
  std::string Language;
  std::string Query;
  std::string SearchLanguage;
};

struct WebSearchResult {
  jsonvalue::Object Metadata;
  std::string PublishedAt;
  std::string Provider;
  int64_t Rank = 0;
  std::string SiteName;
  std::string Snippet;
  std::string Title;
  std::string URL;
};

struct AgentThreadBinding {
  std::string SessionID;
  std::string TranscriptPath;
};

struct AgentRunRequest {
  std::vector<std::string> AdditionalDirectories;
  std::string AgentID;
  std::string AgentType;
  std::vector<std::string> AllowedTools;
  jsonvalue::List ContentReplacements;
  bool CoordinatorMode = false;
  std::string CriticalSystemReminder;
  std::string CWD;
  std::string Description;
  bool EnableSummarization = false;
  std::string Effort;
  jsonvalue::List ForkContextMessages;
  std::string ForkLabel;
  std::string ForkParentSystemPrompt;
  jsonvalue::List InitialMessages;
  // Not derived from the other fork fields: filling ForkContextMessages or ForkLabel leaves it
  // false, so set them together.
  bool IsFork = false;
  std::string Isolation;
  int64_t MaxTurns = 0;
  std::string Mode;
  std::string Model;
  std::string Name;
  // Both functions may be empty, and calling an empty std::function throws std::bad_function_call,
  // so test before the call. The argument is a reference: copy what must outlive the call. Copying
  // the request copies the functions too, so anything they capture by reference must outlive every
  // copy.
  std::function<void(const ReceivedMessage&)> OnMessage;
  std::function<void(const AgentThreadBinding&)> OnThreadReady;
  std::string OutputFile;
  std::vector<std::string> PreloadedReadFiles;
  std::string Prompt;
  std::string QuerySource;
  bool RunInBackground = false;
  bool SkipTranscript = false;
};

struct AgentRunResult {
  std::vector<ResultContentBlock> Content;
  jsonvalue::List Messages;
  jsonvalue::Object Metadata;
  std::string Output;
  std::string Result;
  std::string Status;
  // The three totals are stored on their own, not computed from Messages or Usage; whoever fills
  // the result sets them.
  int64_t TotalDurationMS = 0;
  int64_t TotalTokens = 0;
  int64_t TotalToolUseCount = 0;
  jsonvalue::Object Usage;
};

struct AgentSummaryRequest {
  std::string AgentID;
  std::string ForkLabel;
  jsonvalue::List Messages;
  bool NoTools = false;
  std::string PreviousSummary;
  std::string Prompt;
  std::string QuerySource;
  std::string TaskID;
};

struct AgentSummaryResult {
  jsonvalue::Object Metadata;
  std::string Summary;
};

struct GitDiffRequest {
  std::string FilePath;
  std::string ToolName;
};

// The three counts are independent fields: setting Additions to 3 and Deletions to 2 leaves
// Changes at 0 until it is set too.
struct GitDiffResult {
  int64_t Additions = 0;
  int64_t Changes = 0;
  int64_t Deletions = 0;
  std::string Filename;
  std::string Patch;
  // Unset and empty are different values here, unlike in the plain strings around it.
  std::optional<std::string> Repository;
  std::string Status;
};

// Nothing here parses Raw, so changing it does not move FirstPage or LastPage; a default range has
// both at 0.
struct PDFPageRange {
  int64_t FirstPage = 0;
  int64_t LastPage = 0;
  std::string Raw;
};

struct PDFPageExtraction {
  std::vector<ResultContentBlock> ContentBlocks;
  // Kept apart from ContentBlocks, so it does not follow the size of that list when blocks are
  // added.
  int64_t Count = 0;
  std::string OutputDir;
};

struct TaskCreatedHookRequest {
  std::string AgentID;
  std::string Description;
  jsonvalue::Object Metadata;
  std::string Subject;
  std::string TaskID;
};

struct TaskCompletedHookRequest {
  std::string AgentID;
  std::string Description;
  jsonvalue::Object Metadata;
  std::string Subject;
  std::string TaskID;
};

struct TaskHookResult {
  // Empty by default, so a hook that returns the result untouched reports no error text.
  std::string BlockingError;
};

}  // namespace quarn::protocol
