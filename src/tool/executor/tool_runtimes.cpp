/*
 * Runs the file and search tools on behalf of a session without letting them see the Runtime
 * itself. The two build functions at the end wrap Runtime methods in callbacks and hand them over
 * as dependencies. For each read, write or edit, FileRuntime packs those callbacks, the limits and
 * the adapters into a fresh FileEnv and passes it to the tool's entry point. SearchRuntime passes
 * its callbacks straight to glob and grep, adding read-deny rules when a permission context is
 * supplied.
 */
#include "tool/executor/tool_runtimes.h"

#include "config/env/env.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

namespace {

// Reads a positive limit from the process environment. Unset, unparsable or below 1 gives the
// fallback: " 500 " yields 500, while "0" and "-3" yield the default, so a limit can't be switched
// off this way.
int64_t processLimit(std::string_view name, int64_t fallback) {
  auto raw = platform::Getenv(name);
  if (!raw) return fallback;
  auto parsed = platform::ParseInt(platform::TrimSpace(*raw));
  if (!parsed.ok() || parsed.value < 1) return fallback;
  return parsed.value;
}

}  // namespace

int64_t configuredReadMaxBytes() { return processLimit(kReadMaxBytesEnv, kDefaultReadMaxBytes); }
int64_t configuredReadMaxTokens() { return processLimit(kReadMaxTokensEnv, kDefaultReadMaxTokens); }

// ---- file runtime

file::FileEnv FileRuntime::env() const {
  const ToolEntryPoints& tools = *d_.tools;
  file::FileEnv e;
  e.MediaMaxBytes = kMediaMaxBytes;
  // Both read limits are looked up again for each FileEnv, so a changed environment variable takes
  // effect at the next file tool call.
  e.ReadMaxBytes = configuredReadMaxBytes();
  e.ReadMaxTokens = configuredReadMaxTokens();
  e.DefaultLineLimit = kDefaultLineLimit;
  e.DisplayPath = d_.displayPath;
  e.TokenCounter = d_.adapters.ReadTokenCounter;
  e.CurrentModel = d_.currentModel;
  e.GitDiffProvider = d_.adapters.GitDiffProvider;
  // A configured provider always takes precedence. The default one is opt-in through the
  // environment; without either, GitDiffProvider stays empty.
  if (!e.GitDiffProvider && env::Truthy(platform::GetenvOr(kFileGitDiffEnv, ""))) {
    e.GitDiffProvider = tools.DefaultGitDiffProvider();
  }
  e.ImageProcessor = tools.ImageProcessorWithDefault(d_.adapters.ImageProcessor);
  e.MemoryFreshnessNote = d_.memoryFreshnessNote;
  // Unlike the git diff provider, page extraction falls back to the default with no opt-in.
  e.PDFPageExtractor = d_.adapters.PDFPageExtractor ? d_.adapters.PDFPageExtractor
                                                    : tools.DefaultPDFPageExtractor();
  e.RecordFileChange = d_.recordFileChange;
  e.ReadHandler = d_.adapters.ReadHandler;
  e.RecordReadState = d_.recordReadFileState;
  e.RecordReadRangeState = d_.recordReadFileRangeState;
  e.RecordSkillPath = d_.recordFileSkillPath;
  e.RequireFresh = d_.requireFreshReadState;
  e.ResolvePath = d_.resolvePath;
  // Translates the session's read state into the file package's own type. A path with no recorded
  // state stays nullopt, which keeps it distinct from a state with zero fields. The lookup is
  // captured by copy, so the callback doesn't refer back to this FileRuntime.
  e.ReadStateFor = [lookup = d_.readFileStateForTool](std::string_view path) -> std::optional<file::ReadState> {
    auto state = lookup(path);
    if (!state) return std::nullopt;
    return file::ReadState{state->FromRead, state->HasLimit, state->IsPartialView, state->Limit, state->Offset,
                           state->TimestampMs};
  };
  // Called here, so one tool call works with one directory value, whereas path resolution is
  // passed on as a callback and runs when the tool asks.
  e.WorkingDirectory = d_.workingDirectory();
  return e;
}

platform::Result<tool::Result> FileRuntime::runRead(const platform::Context& ctx,
                                                    const tool::Request& request) const {
  auto result = d_.tools->ReadRun(ctx, request, env());
  // A failed read is returned as it is; instruction attachments are added only to a successful
  // result. Write and edit don't add them at all.
  if (!result) return result;
  return d_.withInstructionAttachments(ctx, std::move(*result));
}

platform::Result<tool::Result> FileRuntime::runWrite(const platform::Context& ctx,
                                                     const tool::Request& request) const {
  return d_.tools->WriteRun(ctx, request, env());
}

platform::Result<tool::Result> FileRuntime::runEdit(const platform::Context& ctx,
                                                    const tool::Request& request) const {
  return d_.tools->EditRun(ctx, request, env());
}

// ---- search runtime

platform::Result<tool::Result> SearchRuntime::runGlob(const platform::Context& ctx,
                                                      const tool::Request& request) const {
  // The empty option list means no read-deny rules are passed to the search. Callers that have a
  // permission context use runGlobWithContext, which supplies them.
  return d_.tools->RunGlob(ctx, d_.workingDirectory(), d_.resolvePath, d_.displayPath, kGlobLimit, request, {});
}

platform::Result<tool::Result> SearchRuntime::runGrep(const platform::Context& ctx,
                                                      const tool::Request& request) const {
  return d_.tools->RunGrep(ctx, d_.workingDirectory(), d_.resolvePath, d_.displayPath, kGrepHeadLimit, request,
                           {});
}

platform::Result<tool::Result> SearchRuntime::runGlobWithContext(const platform::Context& ctx,
                                                                 const tool::Request& request,
                                                                 const PermissionContext& context) const {
  // One option carries all three parts: the denied patterns, the denied directories and the check
  // on single results. They are computed from this call's context and not cached, so the search
  // follows the rules in force when it starts.
  std::vector<glob::Option> options{
      {d_.readDenyPatterns(context), d_.readDeniedDirectories(context), d_.readDeniedResult(context)}};
  return d_.tools->RunGlob(ctx, d_.workingDirectory(), d_.resolvePath, d_.displayPath, kGlobLimit, request,
                           options);
}

platform::Result<tool::Result> SearchRuntime::runGrepWithContext(const platform::Context& ctx,
                                                                 const tool::Request& request,
                                                                 const PermissionContext& context) const {
  std::vector<grep::Option> options{
      {d_.readDenyPatterns(context), d_.readDeniedDirectories(context), d_.readDeniedResult(context)}};
  return d_.tools->RunGrep(ctx, d_.workingDirectory(), d_.resolvePath, d_.displayPath, kGrepHeadLimit, request,
                           options);
}

}  // namespace quarn::executor

namespace quarn::executor {

// The callbacks hold a plain pointer to this Runtime, so it must stay at the same address and
// outlive the FileRuntime. They call permissions(), readFiles() and skills() only when invoked, so
// those parts needn't be ready while this function runs.
std::unique_ptr<FileRuntime> Runtime::buildFileRuntime() {
  Runtime* self = this;
  FileRuntimeDependencies d;
  d.adapters = adapters_.File;
  d.displayPath = [self](std::string_view p) { return self->displayPath(p); };
  d.memoryFreshnessNote = [self](std::string_view p, int64_t ms) {
    return self->permissions().memoryFreshnessNote(p, ms);
  };
  d.recordFileChange = [self](const platform::Context& ctx, const protocol::FileChangeEvent& e) {
    self->readFiles().recordFileChange(ctx, e);
  };
  d.recordFileSkillPath = [self](std::string_view p) { self->skills().recordFileSkillPath(p); };
  d.recordReadFileRangeState = [self](std::string_view p, const tool::SharedText& c, bool partial, int64_t offset,
                                      int64_t limit, bool hasLimit) {
    self->readFiles().recordReadFileRangeState(p, c, partial, offset, limit, hasLimit);
  };
  d.recordReadFileState = [self](std::string_view p, const tool::SharedText& c, bool partial, int64_t modifiedMs) {
    self->readFiles().recordReadFileState(p, c, partial, modifiedMs);
  };
  d.readFileStateForTool = [self](std::string_view p) { return self->readFiles().readFileStateForTool(p); };
  d.requireFreshReadState = [self](std::string_view p, std::string_view c) {
    return self->readFiles().requireFreshReadState(p, c);
  };
  d.resolvePath = [self](std::string_view p) { return self->resolvePath(p); };
  d.withInstructionAttachments = [self](const platform::Context& ctx, tool::Result r) {
    return self->readFiles().withInstructionAttachments(ctx, std::move(r));
  };
  d.workingDirectory = [self] { return self->CurrentWorkingDirectory(); };
  // Taken from the workspace once, at build time, unlike the callbacks above, which go back to the
  // Runtime on each use.
  d.currentModel = workspace_.currentModel_;
  // Borrowed, not copied: the tools table belongs to services_ and must outlive the FileRuntime.
  d.tools = &services_.Tools;
  return std::make_unique<FileRuntime>(std::move(d));
}

// Has the same lifetime rule as buildFileRuntime. The three deny callbacks take the permission
// context as an argument, so one SearchRuntime can serve calls from different agents with
// different rules.
std::unique_ptr<SearchRuntime> Runtime::buildSearchRuntime() {
  Runtime* self = this;
  SearchRuntimeDependencies d;
  d.displayPath = [self](std::string_view p) { return self->displayPath(p); };
  d.resolvePath = [self](std::string_view p) { return self->resolvePath(p); };
  d.readDenyPatterns = [self](const PermissionContext& c) { return self->permissions().readDenyPatterns(c); };
  d.readDeniedDirectories = [self](const PermissionContext& c) { return self->permissions().readDeniedDirectories(c); };
  d.readDeniedResult = [self](const PermissionContext& c) { return self->permissions().readDeniedResult(c); };
  d.workingDirectory = [self] { return self->CurrentWorkingDirectory(); };
  d.tools = &services_.Tools;
  return std::make_unique<SearchRuntime>(std::move(d));
}

}  // namespace quarn::executor
