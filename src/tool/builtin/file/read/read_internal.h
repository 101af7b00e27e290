/*
 * Joins the parts of the read tool: the parsed input, the page limits, and the entry points for
 * media and notebooks. A request becomes a ReadInput once, and the text, notebook and media roads
 * then take it by const reference. Failures in parsing and notebook decoding travel as Result
 * errors, while the media functions put theirs into the tool result itself.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/context/context.h"
#include "protocol/jsonvalue/tree.h"
#include "tool/builtin/file/env.h"
#include "tool/tool.h"

namespace quarn::fileread {

inline constexpr int64_t kMaxPDFPagesPerRequest = 20;
inline constexpr int64_t kMaxPDFPagesWhole = 10;
// The most bytes of lines one windowed read keeps.
inline constexpr int64_t kMaxWindowBytes = 20'000'000;

struct ReadInput {
  std::string FilePath;
  // Holds the default when HasLimit is false; that default may be below 1, which the whole-text
  // reader takes as no end.
  int64_t Limit = 0;
  bool HasLimit = false;
  // The first line wanted, counted from 1. A given 0 is stored unchanged.
  int64_t Offset = 1;
  std::string Pages;  // trimmed; empty when not given
};

platform::Result<ReadInput> parseReadInput(const jsonvalue::Object& input, int64_t defaultLimit);
platform::Result<void> validateReadPagesInput(std::string_view text);
std::string canonicalFileReadModelName(std::string_view model);

// The image and PDF roads; |kind| is "image" or "pdf".
tool::Result readMediaFileResult(const platform::Context& ctx, const std::string& path, std::string_view bytes,
                                 std::string_view kind, const ReadInput& input, std::string_view mimeType,
                                 const file::FileEnv& env);
tool::Result readPDFFileResult(const platform::Context& ctx, const std::string& path, std::string_view bytes,
                               std::string_view mimeType, const ReadInput& input, const file::FileEnv& env);
std::string mediaTooLargeMessage(std::string_view kind, std::string_view displayPath, int64_t size);

platform::Result<std::string> ReadNotebookText(std::string_view bytes);
platform::Result<jsonvalue::List> ReadNotebookCells(std::string_view bytes);

}  // namespace quarn::fileread
