/*
 * Turns one server's JSON entry into typed configuration, with its OAuth part decoded by a
 * function of its own. Missing members do not cause failure but leave defaults or empty values.
 * Both levels also keep a clone of their source object, so members without a typed field remain
 * available.
 */
#include "mcp/config/decode.h"
#include "mcp/config/internal.h"

namespace quarn::mcpconfig {
namespace {

// Members whose text comes out empty are dropped, so an empty variable or header is the same as
// one not given.
jsonvalue::StringMap nonEmptyTexts(const jsonvalue::Value& value) {
  jsonvalue::StringMap out;
  const jsonvalue::Object members = jsonvalue::MapValue(value);
  for (const jsonvalue::Member& m : members.Members()) {
    if (std::string text = jsonvalue::StringValue(m.value); !text.empty()) out[std::string(m.key)] = std::move(text);
  }
  return out;
}

}  // namespace

ServerOAuthConfig decodeServerOAuthConfig(const jsonvalue::Value& value) {
  jsonvalue::Object oauth = jsonvalue::MapValue(value);
  ServerOAuthConfig out;
  if (oauth.empty()) return out;
  out.AuthServerMetadataURL = jsonvalue::StringValue(oauth.Get("authServerMetadataUrl"));
  out.ClientID = jsonvalue::StringValue(oauth.Get("clientId"));
  out.CallbackPort = jsonvalue::IntValue(oauth.Get("callbackPort"));
  out.Raw = jsonvalue::CloneMap(oauth);
  // Anything but a boolean leaves the field at its default.
  if (const jsonvalue::Value& xaa = oauth.Get("xaa"); xaa.IsBool()) out.XAA = xaa.AsBool();
  return out;
}

ServerConfig decodeServerConfig(std::string_view name, const jsonvalue::Value& entry) {
  jsonvalue::Object e = jsonvalue::MapValue(entry);
  ServerConfig out;
  out.Name = std::string(name);
  out.Type = jsonvalue::StringValue(e.Get("type"));
  // An entry without a type is taken as a local command.
  if (out.Type.empty()) out.Type = "stdio";
  out.Command = jsonvalue::StringValue(e.Get("command"));
  out.HeadersHelper = jsonvalue::StringValue(e.Get("headersHelper"));
  out.Scope = jsonvalue::StringValue(e.Get("scope"));
  out.URL = jsonvalue::StringValue(e.Get("url"));
  out.Args = jsonvalue::StringSliceValue(e.Get("args"));
  out.Env = nonEmptyTexts(e.Get("env"));
  out.Headers = nonEmptyTexts(e.Get("headers"));
  // Only a boolean true disables a server; the text "true" leaves it enabled.
  out.Disabled = e.Get("disabled").IsBool() && e.Get("disabled").AsBool();
  out.OAuth = decodeServerOAuthConfig(e.Get("oauth"));
  out.Raw = jsonvalue::CloneMapValue(entry);
  return out;
}

}  // namespace quarn::mcpconfig
