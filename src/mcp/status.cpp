/*
 * Converts the MCP status records to generic objects and back. Each ToMap has a decoder that reads
 * the same keys, so a key added or renamed on one side only is lost on a round trip. Nested
 * records go through their own pair: a server status reaches its tools, and each tool its
 * annotations. The decoders share one shape, in which a Fields reader fills a local record and
 * Finish turns both into the Result, so every read has to come before Finish.
 */
#include "quarn/mcp/status.h"

#include "protocol/structdecode/record_map.h"

namespace quarn::mcp {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;
using namespace structdecode;

// The number given to New matches the count of keys that can be written below it, here and in the
// other overloads; keep them in step when adding a key.
Object ToMap(const ServerInfo& i) {
  Object m = Object::New(2);
  PutString(m, "name", i.Name);
  PutString(m, "version", i.Version);
  return m;
}

// The names with and without "Hint" are separate fields under separate keys, and neither is
// derived from the other.
Object ToMap(const ToolStatusAnnotations& a) {
  Object m = Object::New(7);
  PutBool(m, "readOnlyHint", a.ReadOnlyHint);
  PutBool(m, "destructiveHint", a.DestructiveHint);
  PutBool(m, "idempotentHint", a.IdempotentHint);
  PutBool(m, "openWorldHint", a.OpenWorldHint);
  PutBool(m, "readOnly", a.ReadOnly);
  PutBool(m, "destructive", a.Destructive);
  PutBool(m, "openWorld", a.OpenWorld);
  return m;
}

Object ToMap(const ToolInfo& t) {
  Object m = Object::New(5);
  PutString(m, "name", t.Name);
  PutString(m, "description", t.Description);
  PutObject(m, "inputSchema", t.InputSchema);
  PutObject(m, "_meta", t.Meta);
  // The key appears whenever the record is present, whatever its own map holds, so "no
  // annotations" stays distinct from annotations with nothing set.
  if (t.Annotations) m.Set("annotations", Value(ToMap(*t.Annotations)));
  return m;
}

Object ToMap(const ServerStatus& s) {
  Object m = Object::New(9);
  PutString(m, "name", s.Name);
  PutString(m, "status", s.Status);
  if (s.ServerInfo) m.Set("serverInfo", Value(ToMap(*s.ServerInfo)));
  PutString(m, "error", s.Error);
  PutObject(m, "config", s.Config);
  PutString(m, "instructions", s.Instructions);
  PutString(m, "scope", s.Scope);
  // An empty list leaves the key out, so the output does not tell a server without tools from one
  // whose tools were not filled in.
  if (!s.Tools.empty()) {
    List tools = List::New(s.Tools.size());
    for (const ToolInfo& t : s.Tools) tools.Append(Value(ToMap(t)));
    m.Set("tools", Value(std::move(tools)));
  }
  PutObject(m, "raw", s.Raw);
  return m;
}

Object ToMap(const SetServersResult& r) {
  Object m = Object::New(4);
  PutStrings(m, "added", r.Added);
  PutStrings(m, "removed", r.Removed);
  PutStringMap(m, "errors", r.Errors);
  // The raw object is nested under its own key and not spread over the map, so it cannot overwrite
  // the typed fields.
  PutObject(m, "raw", r.Raw);
  return m;
}

platform::Result<ServerInfo> DecodeServerInfo(const Value& v) {
  Fields f(v, "ServerInfo");
  ServerInfo i;
  f.String("name", i.Name);
  f.String("version", i.Version);
  // The reads above return nothing that is checked on the spot; Finish receives the reader
  // together with the record and settles success or failure.
  return Finish(f, std::move(i));
}

// Each flag is read by itself: if "readOnlyHint" and "readOnly" arrive with different values, both
// are kept as they came.
platform::Result<ToolStatusAnnotations> DecodeToolStatusAnnotations(const Value& v) {
  Fields f(v, "ToolStatusAnnotations");
  ToolStatusAnnotations a;
  f.Bool("readOnlyHint", a.ReadOnlyHint);
  f.Bool("destructiveHint", a.DestructiveHint);
  f.Bool("idempotentHint", a.IdempotentHint);
  f.Bool("openWorldHint", a.OpenWorldHint);
  f.Bool("readOnly", a.ReadOnly);
  f.Bool("destructive", a.Destructive);
  f.Bool("openWorld", a.OpenWorld);
  return Finish(f, std::move(a));
}

platform::Result<ToolInfo> DecodeToolInfo(const Value& v) {
  Fields f(v, "ToolInfo");
  ToolInfo t;
  f.String("name", t.Name);
  f.String("description", t.Description);
  f.Object("inputSchema", t.InputSchema);
  f.Object("_meta", t.Meta);
  f.Record("annotations", t.Annotations, DecodeToolStatusAnnotations);
  return Finish(f, std::move(t));
}

platform::Result<ServerStatus> DecodeServerStatus(const Value& v) {
  Fields f(v, "ServerStatus");
  ServerStatus s;
  f.String("name", s.Name);
  f.String("status", s.Status);
  f.Record("serverInfo", s.ServerInfo, DecodeServerInfo);
  f.String("error", s.Error);
  f.Object("config", s.Config);
  f.String("instructions", s.Instructions);
  f.String("scope", s.Scope);
  // Every element goes through DecodeToolInfo, which hands the annotations on to their own
  // decoder.
  f.RecordList("tools", s.Tools, DecodeToolInfo);
  f.Object("raw", s.Raw);
  return Finish(f, std::move(s));
}

platform::Result<SetServersResult> DecodeSetServersResult(const Value& v) {
  Fields f(v, "SetServersResult");
  SetServersResult r;
  f.StringList("added", r.Added);
  f.StringList("removed", r.Removed);
  f.StringMap("errors", r.Errors);
  f.Object("raw", r.Raw);
  return Finish(f, std::move(r));
}

}  // namespace quarn::mcp
