/*
 * Checks the input fields of a read and turns notebook JSON into text or cells. parseReadInput
 * comes first and yields a ReadInput whose given numbers and page range have passed their checks.
 * Both notebook readers go through decodeCells, so they refuse the same malformed notebooks; the
 * text reader then lays out each cell followed by its outputs. Failures come back as error
 * results, and no state is kept between calls.
 */
#include <fmt/format.h>

#include "environment/media/pdf/pdfpages.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "tool/builtin/file/read/read_internal.h"
#include "tool/input.h"
#include "tool/values.h"

namespace quarn::fileread {

namespace {

constexpr std::string_view kSkipReminderModel = "zadivo-grando-4-6";

// A string as it is; a list concatenated; null nothing; else its default text.
std::string notebookText(const jsonvalue::Value& v) {
  if (v.IsAbsent()) return "";
  if (v.IsString()) return std::string(v.AsString());
  if (auto list = jsonvalue::AnySlice(v); list && (v.IsList() || v.IsStringList())) {
    std::string out;
    // Items are joined with nothing between them, because notebook source lines carry their own
    // line feeds: a two-line cell stored as two strings comes out as two lines, not three.
    for (const auto& item : *list) {
      if (item.IsAbsent()) continue;
      out += item.IsString() ? std::string(item.AsString()) : jsonvalue::DefaultText(item);
    }
    return out;
  }
  return jsonvalue::DefaultText(v);
}

// An output of an unlisted type gives an empty string, which ReadNotebookText drops. Display data
// counts only through its text/plain entry, so a picture without one leaves no trace in the text.
std::string notebookOutputText(const jsonvalue::Object& output) {
  const std::string type = platform::TrimSpace(jsonvalue::StringValueLenient(output.Get("output_type")));
  if (type == "stream") return platform::TrimSpace(notebookText(output.Get("text")));
  if (type == "display_data" || type == "execute_result") {
    const jsonvalue::Object data = output.Get("data").AsObject();
    if (data.IsNull()) return "";
    return platform::TrimSpace(notebookText(data.Get("text/plain")));
  }
  if (type == "error") {
    return platform::TrimSpace(fmt::format("{}: {}\n{}", jsonvalue::StringValueLenient(output.Get("ename")),
                                           jsonvalue::StringValueLenient(output.Get("evalue")),
                                           notebookText(output.Get("traceback"))));
  }
  return "";
}

// The notebook's cells after the checks of its shape.
platform::Result<jsonvalue::List> decodeCells(std::string_view bytes) {
  auto doc = jsonvalue::DecodeStrict(bytes);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->IsObject()) return platform::Fail("json: cannot unmarshal notebook: not an object");
  const jsonvalue::Value& cells = doc->Get("cells");
  // A notebook without cells is treated as empty, not as malformed.
  if (cells.IsAbsent()) return jsonvalue::List();
  if (!cells.IsList()) return platform::Fail("json: cannot unmarshal cells: not a list");
  jsonvalue::List list = cells.AsList();
  // One bad cell fails the whole notebook. These checks let the readers take the id as a string
  // and each output as an object without testing again; source, cell_type and execution_count are
  // not checked here.
  for (const auto& cell : list) {
    if (!cell.IsObject()) return platform::Fail("json: cannot unmarshal cell: not an object");
    const jsonvalue::Value& id = cell.Get("id");
    if (id.IsPresent() && !id.IsString()) return platform::Fail("json: cannot unmarshal cell id: not a string");
    const jsonvalue::Value& outputs = cell.Get("outputs");
    if (outputs.IsPresent()) {
      if (!outputs.IsList()) return platform::Fail("json: cannot unmarshal cell outputs: not a list");
      for (const auto& o : outputs.AsList()) {
        if (!o.IsObject()) return platform::Fail("json: cannot unmarshal cell output: not an object");
      }
    }
  }
  return list;
}

}  // namespace

platform::Result<void> validateReadPagesInput(std::string_view text) {
  auto range = pdfpages::ParsePDFPageRange(text);
  if (!range) {
    return platform::Fail(fmt::format(
        "Invalid pages parameter: {}. Use formats like \"1-5\", \"3\", or \"10-20\". Pages are 1-indexed.",
        platform::Quote(text)));
  }
  // Both ends are included, so 1-20 counts 20 pages and passes while 1-21 counts 21 and fails.
  // Pages start at 1, so a Last of 0 names no page and gets the same refusal.
  if (range->Last == 0 || range->Last - range->First + 1 > kMaxPDFPagesPerRequest) {
    return platform::Fail(fmt::format(
        "Page range {} exceeds maximum of {} pages per request. Please use a smaller range.", platform::Quote(text),
        kMaxPDFPagesPerRequest));
  }
  return {};
}

platform::Result<ReadInput> parseReadInput(const jsonvalue::Object& input, int64_t defaultLimit) {
  // An unknown field stops the call before any value is parsed, so a misspelt limit is reported
  // instead of quietly ignored.
  for (const auto& member : input) {
    if (member.key != "file_path" && member.key != "offset" && member.key != "limit" && member.key != "pages") {
      return platform::Fail(fmt::format("unrecognized input field {}", platform::Quote(member.key)));
    }
  }
  ReadInput in;
  auto path = tool::RequiredStringInput(input, "file_path");
  if (!path) return std::unexpected(path.error());
  if (!*path) return platform::Fail("missing required file_path");
  in.FilePath = std::move(**path);
  auto offset = tool::SemanticIntInput(input, "offset");
  if (!offset) return std::unexpected(offset.error());
  if (*offset) {
    if (**offset < 0) return platform::Fail("offset must be a nonnegative integer");
    in.Offset = **offset;
  }
  auto limit = tool::SemanticIntInput(input, "limit");
  if (!limit) return std::unexpected(limit.error());
  if (*limit) {
    if (**limit <= 0) return platform::Fail("limit must be a positive integer");
    in.Limit = **limit;
    in.HasLimit = true;
  } else {
    // HasLimit stays false although Limit is now filled. Later steps choose between streaming and
    // a whole read by HasLimit, so it must keep meaning that the caller gave a limit.
    in.Limit = defaultLimit;
  }
  const jsonvalue::Value& pages = input.Get("pages");
  if (pages.IsPresent()) {
    if (!pages.IsString()) return platform::Fail("pages must be a string");
    if (auto ok = validateReadPagesInput(pages.AsString()); !ok) return std::unexpected(ok.error());
    in.Pages = platform::TrimSpace(pages.AsString());
  }
  return in;
}

std::string canonicalFileReadModelName(std::string_view model) {
  std::string name = platform::ToLower(platform::TrimSpaceView(model));
  if (name.ends_with(":0")) name.resize(name.size() - 2);
  // A name that merely contains the constant collapses to it, so prefixed and suffixed forms
  // compare equal in textRoad. Other names come back trimmed, lowercased and without one trailing
  // ":0".
  if (name.find(kSkipReminderModel) != std::string::npos) return std::string(kSkipReminderModel);
  return name;
}

platform::Result<std::string> ReadNotebookText(std::string_view bytes) {
  auto cells = decodeCells(bytes);
  if (!cells) return std::unexpected(cells.error());
  std::string out;
  size_t index = 0;
  for (const auto& cell : *cells) {
    std::string id = platform::TrimSpace(cell.Get("id").AsString());
    // The index counts every cell from 0, named or not, so a third cell without an id becomes
    // cell-2 even when the first two have ids.
    if (id.empty()) id = fmt::format("cell-{}", index);
    ++index;
    out += fmt::format("<cell id={}>", platform::Quote(id));
    const std::string type(cell.Get("cell_type").AsString());
    if (!type.empty() && type != "code") out += fmt::format("<cell_type>{}</cell_type>", type);
    if (const auto& count = cell.Get("execution_count"); count.IsPresent()) {
      out += fmt::format("<execution_count>{}</execution_count>", jsonvalue::DefaultText(count));
    }
    out += notebookText(cell.Get("source"));
    out += fmt::format("</cell id={}>", platform::Quote(id));
    for (const auto& output : cell.Get("outputs").AsList()) {
      const std::string text = notebookOutputText(output.AsObject());
      if (!text.empty()) out += "\n" + text;
    }
    out += "\n";
  }
  std::string trimmed = platform::TrimSpace(out);
  // Each cell writes at least its tags, so only a notebook with no cells ends up here.
  if (trimmed.empty()) return std::string("(empty notebook)");
  return trimmed;
}

platform::Result<jsonvalue::List> ReadNotebookCells(std::string_view bytes) {
  auto cells = decodeCells(bytes);
  if (!cells) return std::unexpected(cells.error());
  if (cells->IsNull() || cells->empty()) return jsonvalue::List();
  return tool::CloneAnySlice(*cells);
}

}  // namespace quarn::fileread
