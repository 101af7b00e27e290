#pragma once

// The tool functions of the executor's adapters that tests fake, one slot
// each, filled with the tools' own entry points. A test puts a capturing
// fake in a slot to see what an adapter hands its tool; an adapter whose
// tool no test fakes calls it directly.

#include <functional>
#include <type_traits>

#include "tool/builtin/agent/run.h"
#include "tool/builtin/bash/prepare.h"
#include "tool/builtin/bash/run.h"
#include "tool/builtin/file/edit/run.h"
#include "tool/builtin/file/env.h"
#include "tool/builtin/file/read/run.h"
#include "tool/builtin/file/write/run.h"
#include "tool/builtin/glob/run.h"
#include "tool/builtin/grep/run.h"
#include "tool/builtin/hostext/monitor/run.h"
#include "tool/builtin/hostext/sleep/run.h"
#include "tool/builtin/powershell/run.h"
#include "tool/builtin/skill/run.h"
#include "tool/builtin/syntheticoutput/run.h"
#include "tool/builtin/todowrite/run.h"
#include "tool/builtin/viewimage/run.h"
#include "tool/builtin/web/fetch/run.h"
#include "tool/builtin/web/search/run.h"

namespace quarn::executor {

// A slot with the signature of the function |F|.
template <auto F>
using EntryPoint = std::function<std::remove_pointer_t<decltype(F)>>;

struct ToolEntryPoints {
  // Shell tools.
  EntryPoint<bash::Run> BashRun = bash::Run;
  EntryPoint<bash::RunStreaming> BashRunStreaming = bash::RunStreaming;
  EntryPoint<bash::PromptWithSandbox> BashPromptWithSandbox = bash::PromptWithSandbox;
  EntryPoint<bash::PrewarmShellSnapshot> BashPrewarmSnapshot = bash::PrewarmShellSnapshot;
  EntryPoint<powershell::RunPowerShell> RunPowerShell = powershell::RunPowerShell;
  EntryPoint<powershell::RunPowerShellStreaming> RunPowerShellStreaming = powershell::RunPowerShellStreaming;

  // File, search and media tools.
  EntryPoint<fileread::Run> ReadRun = fileread::Run;
  EntryPoint<filewrite::Run> WriteRun = filewrite::Run;
  EntryPoint<fileedit::Run> EditRun = fileedit::Run;
  EntryPoint<glob::RunGlob> RunGlob = glob::RunGlob;
  EntryPoint<grep::RunGrep> RunGrep = grep::RunGrep;
  EntryPoint<viewimage::Run> ViewImageRun = viewimage::Run;
  EntryPoint<file::ImageProcessorWithDefault> ImageProcessorWithDefault = file::ImageProcessorWithDefault;
  EntryPoint<file::DefaultGitDiffProvider> DefaultGitDiffProvider = file::DefaultGitDiffProvider;
  EntryPoint<file::DefaultPDFPageExtractor> DefaultPDFPageExtractor = file::DefaultPDFPageExtractor;

  // Skills.
  EntryPoint<skilltool::RunSkill> RunSkill = skilltool::RunSkill;
  EntryPoint<skilltool::RunResolvedSkill> RunResolvedSkill = skilltool::RunResolvedSkill;

  // Agent and host tools.
  EntryPoint<agenttool::Run> AgentRun = agenttool::Run;
  EntryPoint<hostext::monitor::Run> MonitorRun = hostext::monitor::Run;
  EntryPoint<hostext::sleep::Run> SleepRun = hostext::sleep::Run;
  EntryPoint<syntheticoutput::RunWithSchema> SyntheticOutputRun = syntheticoutput::RunWithSchema;
  EntryPoint<todowrite::Run> TodoWriteRun = todowrite::Run;

  // Web tools.
  EntryPoint<webfetch::RunFetchWithService> RunFetchWithService = webfetch::RunFetchWithService;
  EntryPoint<webfetch::NewRuntimeSummarizer> NewRuntimeSummarizer = webfetch::NewRuntimeSummarizer;
  EntryPoint<websearch::RunSearch> RunSearch = websearch::RunSearch;
};

}  // namespace quarn::executor
