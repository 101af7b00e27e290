#include "tool/builtin/bash/safety/command_parse.h"

#include <array>

namespace quarn::bash {
namespace {

constexpr std::array<std::string_view, 6> kRedirections = {"&>>", "&>", ">>", ">|", ">&", ">"};

bool isWordBoundary(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '|' || c == '&';
}

bool isTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimSegment(std::string_view s) {
  while (!s.empty() && isTrimSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrimSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool quoteActive(const QuoteState& st) { return st.InSingle || st.InDouble || st.Escaped; }

bool commentAt(std::string_view text, size_t i, const QuoteState& st) {
  return text[i] == '#' && !quoteActive(st) && (i == 0 || isWordBoundary(text[i - 1]));
}

std::string_view redirectionAt(std::string_view text, size_t i) {
  if (i >= text.size() || (text[i] != '&' && text[i] != '>')) return {};  // every operator starts so
  const std::string_view rest = text.substr(i);
  for (auto op : kRedirections) {
    if (rest.starts_with(op)) return op;
  }
  return {};
}

void appendSegment(std::vector<std::string>& out, std::string_view text) {
  const auto trimmed = trimSegment(text);
  if (!trimmed.empty()) out.emplace_back(trimmed);
}

}  // namespace

void updateQuoteState(QuoteState& st, char c) {
  if (st.Escaped) {
    st.Escaped = false;
  } else if (c == '\\' && !st.InSingle) {
    st.Escaped = true;
  } else if (c == '\'' && !st.InDouble) {
    st.InSingle = !st.InSingle;
  } else if (c == '"' && !st.InSingle) {
    st.InDouble = !st.InDouble;
  }
}

std::pair<std::string_view, size_t> commandOperatorAt(std::string_view command, size_t i) {
  if (i >= command.size()) return {{}, 0};
  const char c = command[i];
  if (c >= '0' && c <= '9' && (i == 0 || isWordBoundary(command[i - 1]))) {
    size_t j = i;
    while (j < command.size() && command[j] >= '0' && command[j] <= '9') ++j;
    if (j < command.size()) {
      if (auto op = redirectionAt(command, j); !op.empty()) return {op, j - i + op.size()};
    }
  }
  if (auto op = redirectionAt(command, i); !op.empty()) return {op, op.size()};
  if (i + 1 < command.size()) {
    const std::string_view two = command.substr(i, 2);
    if (two == "&&" || two == "||") return {two, 2};
  }
  if (c == '\n') return {";", 1};
  if (c == '&' || c == ';' || c == '|') return {command.substr(i, 1), 1};
  return {{}, 0};
}

std::vector<std::string> splitCommandWithOperators(std::string_view command) {
  std::vector<std::string> out;
  QuoteState st;
  size_t start = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    if (st.Escaped) {
      st.Escaped = false;
      continue;
    }
    if (st.InSingle || st.InDouble) {
      updateQuoteState(st, command[i]);
      continue;
    }
    if (commentAt(command, i, st)) {
      appendSegment(out, command.substr(start, i - start));
      const size_t nl = command.find('\n', i);
      if (nl == std::string_view::npos) return out;
      out.emplace_back(";");
      start = nl + 1;
      i = nl;
      continue;
    }
    if (auto [op, len] = commandOperatorAt(command, i); len > 0) {
      appendSegment(out, command.substr(start, i - start));
      out.emplace_back(op);
      start = i + len;
      i = start - 1;
      continue;
    }
    updateQuoteState(st, command[i]);
  }
  if (start < command.size()) appendSegment(out, command.substr(start));
  return out;
}

std::vector<std::string> splitCommandSegments(std::string_view command) {
  std::vector<std::string> out;
  bool skip = false;
  for (const auto& token : splitCommandWithOperators(command)) {
    if (skip) {
      skip = false;
      continue;
    }
    if (token == "&&" || token == "||" || token == "|" || token == ";" || token == "&") continue;
    bool redirection = false;
    for (auto op : kRedirections) redirection = redirection || token == op;
    if (redirection) {
      skip = true;
      continue;
    }
    appendSegment(out, token);
  }
  return out;
}

std::pair<std::vector<std::string>, bool> shellFields(std::string_view text) {
  std::vector<std::string> fields;
  std::string field;
  bool started = false;
  QuoteState st;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (st.Escaped) {
      st.Escaped = false;
      if (c == '\n') continue;
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
        continue;
      }
      field += c;
      started = true;
      continue;
    }
    if (commentAt(text, i, st)) {
      const size_t nl = text.find('\n', i);
      if (nl == std::string_view::npos) break;
      i = nl;
      continue;
    }
    if (c == '\\' && !st.InSingle) {
      st.Escaped = true;
      started = true;
      continue;
    }
    if ((c == '\'' && !st.InDouble) || (c == '"' && !st.InSingle)) {
      updateQuoteState(st, c);
      started = true;
      continue;
    }
    if (!st.InSingle && !st.InDouble && isTrimSpace(c)) {
      if (started) fields.push_back(std::move(field));
      field.clear();
      started = false;
      continue;
    }
    field += c;
    started = true;
  }
  if (quoteActive(st)) return {{}, false};
  if (started) fields.push_back(std::move(field));
  return {std::move(fields), true};
}

std::string firstShellWord(std::string_view segment) {
  auto [fields, ok] = shellFields(segment);
  if (!ok || fields.empty()) return {};
  return std::move(fields.front());
}

QuoteState shellStateAfterLine(std::string_view line, QuoteState state) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (commentAt(line, i, state)) break;
    updateQuoteState(state, line[i]);
  }
  return state;
}

}  // namespace quarn::bash
