/*
 * Converts slash command and agent descriptions to JSON objects and back, leaving out empty
 * members when writing. Key lookup ignores case but not underscores, so "ArgumentHint" is found
 * for "argumentHint" while "argument_hint" is ignored as unknown.
 */
#include "quarn/protocol/listing.h"

#include "protocol/structdecode/record_map.h"

namespace quarn::protocol {

using jsonvalue::Object;
using jsonvalue::Value;
using namespace structdecode;

Object ToMap(const SlashCommandInfo& c) {
  Object m = Object::New(11);
  PutString(m, "name", c.Name);
  PutString(m, "type", c.Type);
  PutString(m, "description", c.Description);
  PutString(m, "argumentHint", c.ArgumentHint);
  PutStrings(m, "allowedTools", c.AllowedTools);
  PutString(m, "category", c.Category);
  PutString(m, "source", c.Source);
  PutString(m, "loadedFrom", c.LoadedFrom);
  PutString(m, "kind", c.Kind);
  // An explicit false is written; only an unset optional leaves the key out, so false and unset
  // stay distinct.
  PutOptBool(m, "userInvocable", c.UserInvocable);
  PutObject(m, "raw", c.Raw);
  return m;
}

Object ToMap(const AgentInfo& a) {
  Object m = Object::New(5);
  PutString(m, "name", a.Name);
  PutString(m, "description", a.Description);
  PutString(m, "prompt", a.Prompt);
  PutString(m, "model", a.Model);
  PutObject(m, "raw", a.Raw);
  return m;
}

platform::Result<SlashCommandInfo> DecodeSlashCommandInfo(const Value& v) {
  Fields f(v, "SlashCommandInfo");
  SlashCommandInfo c;
  f.String("name", c.Name);
  f.String("type", c.Type);
  f.String("description", c.Description);
  f.String("argumentHint", c.ArgumentHint);
  // One bad item fails the whole record: for ["a", 3] the error names
  // "SlashCommandInfo.allowedTools", the kind "number" and the wanted type "string".
  f.StringList("allowedTools", c.AllowedTools);
  f.String("category", c.Category);
  f.String("source", c.Source);
  f.String("loadedFrom", c.LoadedFrom);
  f.String("kind", c.Kind);
  f.OptBool("userInvocable", c.UserInvocable);
  f.Object("raw", c.Raw);
  return Finish(f, std::move(c));
}

platform::Result<AgentInfo> DecodeAgentInfo(const Value& v) {
  Fields f(v, "AgentInfo");
  AgentInfo a;
  f.String("name", a.Name);
  f.String("description", a.Description);
  f.String("prompt", a.Prompt);
  f.String("model", a.Model);
  f.Object("raw", a.Raw);
  // Returns either the complete record or the first error, not a half-read agent.
  return Finish(f, std::move(a));
}

}  // namespace quarn::protocol
