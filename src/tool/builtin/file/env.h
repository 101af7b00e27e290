#pragma once

// What the file tools (Read, Write, Edit) receive from their caller for one
// call: limits, the session's callbacks and the working directory, and the
// host services the tools may use with their built-in fallbacks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "environment/filesystem/filesystem.h"
#include "environment/media/image/image.h"
#include "environment/media/pdf/pdfpages.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/read_state.h"
#include "tool/tool.h"

namespace quarn::file {

// An image a tool is about to return, and what the processor made of it;
// a host processor answers processed = false to decline.
using ImageRequest = media::ImageProcessRequest;
using ImageResult = media::ImageProcessResult;
using ImageProcessor = media::ImageProcessor;
// None: the host has no diff for the file.
using GitDiffProvider = std::function<platform::Result<std::optional<protocol::GitDiffResult>>(
    const platform::Context&, const protocol::GitDiffRequest&)>;
using PDFPageExtractor = pdfpages::PDFPageExtractor;
// None: the counter could not count the text.
using TokenCounter = std::function<std::optional<int64_t>(const platform::Context&, std::string_view)>;

// The file tools' view of a read-state entry.
struct ReadState {
  bool FromRead = false;
  bool HasLimit = false;
  bool IsPartialView = false;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t TimestampMs = 0;
};

// The read state of a file a tool has seen: its content shared, not copied,
// and the file's modification time as the tool saw that content (0: the
// time is taken now).
using ReadStateRecorder =
    std::function<void(std::string_view path, const tool::SharedText& content, bool partial, int64_t modifiedMs)>;
using ReadRangeStateRecorder = std::function<void(std::string_view path, const tool::SharedText& content,
                                                  bool partial, int64_t offset, int64_t limit, bool hasLimit)>;

struct FileEnv {
  int64_t MediaMaxBytes = 0;
  int64_t ReadMaxBytes = 0;
  int64_t ReadMaxTokens = 0;
  int64_t DefaultLineLimit = 0;
  std::function<std::string(std::string_view)> DisplayPath;
  file::TokenCounter TokenCounter;  // may be absent
  std::string CurrentModel;
  file::GitDiffProvider GitDiffProvider;  // may be absent
  file::ImageProcessor ImageProcessor;
  std::function<std::string(std::string_view path, int64_t modifiedMs)> MemoryFreshnessNote;
  file::PDFPageExtractor PDFPageExtractor;  // may be absent
  filesystem::FileChangeHandler RecordFileChange;
  filesystem::FileReadHandler ReadHandler;  // may be absent
  ReadStateRecorder RecordReadState;
  ReadRangeStateRecorder RecordReadRangeState;
  std::function<void(std::string_view path)> RecordSkillPath;
  std::function<platform::Result<void>(std::string_view path, std::string_view content)> RequireFresh;
  std::function<std::string(std::string_view)> ResolvePath;
  std::function<std::optional<ReadState>(std::string_view path)> ReadStateFor;
  std::string WorkingDirectory;
};

// The host processor first, the built-in one when the host declines or there
// is none.
ImageProcessor ImageProcessorWithDefault(ImageProcessor host);

// A provider that diffs a changed file with git.
GitDiffProvider DefaultGitDiffProvider();

// The built-in PDF page renderer; absent when
// "QUARN_DISABLE_DEFAULT_PDF_PAGE_EXTRACTOR" is truthy or no renderer is
// installed.
PDFPageExtractor DefaultPDFPageExtractor();

}  // namespace quarn::file
