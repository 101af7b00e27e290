/*
 * Delivers diagnostic events to handlers and provides one handler that prints them to standard
 * error. Both EmitDiagnostic overloads end in the one that copies the attributes and swallows
 * exceptions, and a combined handler passes through it again for each member, so a throwing member
 * does not stop the next. StderrDiagnosticHandler does not consult DiagnosticsToStderrEnabled;
 * that check is left to whoever installs it.
 */
#include "observability/diagnostics.h"

#include <unistd.h>

#include <cerrno>

#include "config/env/env.h"
#include "platform/env/env.h"
#include "platform/file/descriptor.h"
#include "platform/text/text.h"

namespace quarn::observability {

void EmitDiagnostic(const DiagnosticHandler& handler, DiagnosticEvent event) {
  if (!handler) return;
  // The copy lets a handler change or keep the attributes without touching the emitter's object.
  event.Attributes = jsonvalue::CloneMapPreserveTypedSlices(event.Attributes);
  try {
    handler(std::move(event));
  } catch (...) {
    // A failing handler never reaches the emitter.
  }
}

void EmitDiagnostic(const DiagnosticHandler& handler, std::string_view component,
                    std::string_view event, const jsonvalue::Object& attributes) {
  // Testing here as well saves building the strings when nobody listens.
  if (!handler) return;
  EmitDiagnostic(handler, DiagnosticEvent{std::string(component), std::string(event), attributes});
}

DiagnosticHandler CombineDiagnosticHandlers(std::vector<DiagnosticHandler> handlers) {
  // Dropping absent handlers first lets a list of nothing but absent ones yield an empty function,
  // which emitters skip at once.
  std::erase_if(handlers, [](const DiagnosticHandler& h) { return !h; });
  if (handlers.empty()) return {};
  return [handlers = std::move(handlers)](DiagnosticEvent event) {
    for (const DiagnosticHandler& h : handlers) EmitDiagnostic(h, event);
  };
}

bool DiagnosticsToStderrEnabled() {
  std::optional<std::string> v = platform::Getenv(kDiagnosticsEnv);
  if (!v) return false;
  const std::string t = platform::ToLower(platform::TrimSpaceView(*v));
  for (std::string_view on : {"1", "on", "yes", "true", "debug", "stderr", "terminal"}) {
    if (t == on) return true;
  }
  return false;
}

bool DiagnosticStreamProgressEnabled() {
  std::optional<std::string> v = platform::Getenv(kDiagnosticsStreamProgressEnv);
  // A variable holding only blanks counts as unset, so progress stays on.
  if (!v || platform::IsBlank(*v)) return true;
  return env::Truthy(*v);
}

bool SuppressStderrDiagnosticEvent(std::string_view event) {
  if (DiagnosticStreamProgressEnabled()) return false;
  return platform::TrimSpaceView(event) == "stream_first_event";
}

std::string FormatStderrDiagnostic(const DiagnosticEvent& event) {
  std::string attrs = "{}";
  if (!event.Attributes.empty()) {
    jsonvalue::WriteOptions options;
    options.escapeHTML = true;
    // If encoding fails, attrs stays "{}" and the line still names the component and event.
    if (auto text = jsonvalue::Encode(jsonvalue::Value(event.Attributes), options)) {
      attrs = std::move(*text);
    }
  }
  std::string line = "[quarn-agent-sdk] component=";
  line += platform::TrimSpaceView(event.Component);
  line += " event=";
  line += platform::TrimSpaceView(event.Event);
  line += " attrs=";
  line += attrs;
  line += '\n';
  return line;
}

void StderrDiagnosticHandler(DiagnosticEvent event) {
  if (SuppressStderrDiagnosticEvent(event.Event)) return;
  const std::string line = FormatStderrDiagnostic(event);
  // One write call keeps lines of concurrent emitters whole; a failed write
  // of standard error has nowhere to be reported.
  platform::IgnoreResult(platform::WriteAll(STDERR_FILENO, line));
}

}  // namespace quarn::observability
