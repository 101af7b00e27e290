#pragma once

// One way for every subsystem to report what happens inside a session: a
// component, an event and an attribute object handed to a handler that the
// session installs.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::observability {

struct DiagnosticEvent {
  std::string Component;        // dotted lower-case words, e.g. "runtime.query"
  std::string Event;            // snake_case words, e.g. "query_start"
  jsonvalue::Object Attributes;  // details; may be null
};

// Receives one diagnostic on the emitting thread; may be called from several
// threads at once. The event is the handler's own copy. An empty function is
// an absent handler.
using DiagnosticHandler = std::function<void(DiagnosticEvent)>;

// Hands |event| with a deep copy of its attributes to |handler|; nothing when
// the handler is absent. Whatever the handler throws is swallowed.
void EmitDiagnostic(const DiagnosticHandler& handler, DiagnosticEvent event);
void EmitDiagnostic(const DiagnosticHandler& handler, std::string_view component,
                    std::string_view event, const jsonvalue::Object& attributes);

// One handler that gives each diagnostic to every present handler in order,
// each through EmitDiagnostic (own copy, failures contained); an empty
// function when none is present.
DiagnosticHandler CombineDiagnosticHandlers(std::vector<DiagnosticHandler> handlers);

// --- Standard error ---------------------------------------------------------

inline constexpr std::string_view kDiagnosticsEnv = "QUARN_AGENT_SDK_DIAGNOSTICS";
inline constexpr std::string_view kDiagnosticsStreamProgressEnv =
    "QUARN_AGENT_SDK_DIAGNOSTICS_STREAM_PROGRESS";

// Whether the process environment's QUARN_AGENT_SDK_DIAGNOSTICS asks for
// diagnostics on standard error ("1", "on", "yes", "true", "debug",
// "stderr", "terminal", any case).
bool DiagnosticsToStderrEnabled();
// True unless QUARN_AGENT_SDK_DIAGNOSTICS_STREAM_PROGRESS is set to a value
// that is not true.
bool DiagnosticStreamProgressEnabled();
// Whether the standard-error writer leaves |event| out ("stream_first_event"
// while stream progress is off).
bool SuppressStderrDiagnosticEvent(std::string_view event);
// "[quarn-agent-sdk] component=<c> event=<e> attrs=<compact JSON>\n".
std::string FormatStderrDiagnostic(const DiagnosticEvent& event);
// Writes FormatStderrDiagnostic to standard error in one write, unless the
// event is suppressed; a failed write is ignored.
void StderrDiagnosticHandler(DiagnosticEvent event);

}  // namespace quarn::observability
