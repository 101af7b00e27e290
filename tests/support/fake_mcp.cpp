#include "support/fake_mcp.h"

#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"

namespace quarn::testing {

namespace {

std::string encodeMCP(const jsonvalue::Value& value) {
  auto text = jsonvalue::Encode(value);
  return text ? *text : std::string("{}");
}

}  // namespace

FakeMCPServer::FakeMCPServer() {
  http_.Route("POST", kFakeMCPPath, [this](const HttpRequest& request) { return serve(request); });
}

FakeMCPServer::~FakeMCPServer() = default;

std::string FakeMCPServer::url() const { return http_.url() + kFakeMCPPath; }

void FakeMCPServer::SetInstructions(std::string instructions) {
  std::lock_guard lock(mu_);
  instructions_ = std::move(instructions);
}

void FakeMCPServer::SetWire(FakeMCPWire wire) {
  std::lock_guard lock(mu_);
  wire_ = wire;
}

void FakeMCPServer::AddTool(FakeMCPTool tool) {
  std::lock_guard lock(mu_);
  tools_.push_back(std::move(tool));
}

void FakeMCPServer::AddResource(FakeMCPResource resource) {
  std::lock_guard lock(mu_);
  resources_.push_back(std::move(resource));
}

void FakeMCPServer::EnqueueRaw(std::string method, HttpResponse response) {
  std::lock_guard lock(mu_);
  raw_.emplace_back(std::move(method), std::move(response));
}

std::vector<jsonvalue::Object> FakeMCPServer::Messages(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<jsonvalue::Object> out;
  for (const auto& message : messages_) {
    if (method.empty() || jsonvalue::StringValue(message.Get("method")) == method) out.push_back(message);
  }
  return out;
}

FakeMCPToolHandler FakeMCPServer::Echo() {
  return [](const jsonvalue::Object& arguments) {
    jsonvalue::Object block{{"type", "text"}, {"text", jsonvalue::StringValue(arguments.Get("text"))}};
    return FakeMCPToolReply{jsonvalue::Object{{"content", jsonvalue::List{block}}}};
  };
}

FakeMCPToolHandler FakeMCPServer::Text(std::string text) {
  return [text = std::move(text)](const jsonvalue::Object&) {
    jsonvalue::Object block{{"type", "text"}, {"text", text}};
    return FakeMCPToolReply{jsonvalue::Object{{"content", jsonvalue::List{block}}}};
  };
}

FakeMCPToolHandler FakeMCPServer::Fixed(jsonvalue::Object result) {
  return [result = std::move(result)](const jsonvalue::Object&) { return FakeMCPToolReply{result}; };
}

FakeMCPToolHandler FakeMCPServer::URLElicitation(std::string url, std::string elicitationID) {
  return [url = std::move(url), id = std::move(elicitationID)](const jsonvalue::Object&) {
    jsonvalue::Object entry{{"mode", "url"}, {"url", url}, {"elicitationId", id}, {"message", "Open the page"}};
    jsonvalue::Object error{{"code", -32042},
                            {"message", "URL elicitation required"},
                            {"data", jsonvalue::Object{{"elicitations", jsonvalue::List{entry}}}}};
    return FakeMCPToolReply{{}, error};
  };
}

HttpResponse FakeMCPServer::answer(const jsonvalue::Object& message, const jsonvalue::Value& id,
                                   const jsonvalue::Object& body, bool isError, bool stall) {
  (void)message;
  jsonvalue::Object reply{{"jsonrpc", "2.0"}, {"id", id}, {isError ? "error" : "result", body}};
  FakeMCPWire wire;
  {
    std::lock_guard lock(mu_);
    wire = wire_;
  }
  HttpResponse response;
  if (stall) {
    response = HttpResponse::SseStall({SseEvent{"", R"({"jsonrpc":"2.0","method":"notifications/progress"})"}},
                                      {SseEvent{"message", encodeMCP(reply)}});
  } else if (wire == FakeMCPWire::kJSON) {
    response = HttpResponse::Json(encodeMCP(reply));
  } else {
    response = HttpResponse::Sse({
        SseEvent{"", R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"},
        SseEvent{"", R"({"jsonrpc":"2.0","id":99,"method":"ping"})"},
        SseEvent{"message", encodeMCP(reply)},
    });
    if (wire == FakeMCPWire::kSSECharset) response.content_type = "text/event-stream; charset=utf-8";
  }
  return response.WithHeader("Mcp-Session-Id", kFakeMCPSessionID);
}

HttpResponse FakeMCPServer::serve(const HttpRequest& request) {
  auto decoded = jsonvalue::DecodeStrict(request.body);
  if (!decoded || !decoded->IsObject()) return HttpResponse::Text("bad request", 400);
  jsonvalue::Object message = decoded->AsObject();
  std::string method = jsonvalue::StringValue(message.Get("method"));
  jsonvalue::Value id = message.Get("id");
  std::vector<FakeMCPTool> tools;
  std::vector<FakeMCPResource> resources;
  std::string instructions;
  {
    std::lock_guard lock(mu_);
    messages_.push_back(message);
    for (auto it = raw_.begin(); it != raw_.end(); ++it) {
      if (it->first == method) {
        HttpResponse raw = std::move(it->second);
        raw_.erase(it);
        return raw;
      }
    }
    tools = tools_;
    resources = resources_;
    instructions = instructions_;
  }
  jsonvalue::Object params = jsonvalue::MapValue(message.Get("params"));
  if (method == "initialize") {
    return answer(message, id,
                  jsonvalue::Object{{"protocolVersion", "2025-11-25"},
                                    {"capabilities", jsonvalue::Object{{"tools", jsonvalue::Object::New()}}},
                                    {"serverInfo", jsonvalue::Object{{"name", "fake-mcp"}, {"version", "1"}}},
                                    {"instructions", instructions}},
                  false, false);
  }
  if (method.starts_with("notifications/")) {
    HttpResponse accepted = HttpResponse::Text("", 202);
    return accepted;
  }
  if (method == "tools/list") {
    jsonvalue::List list = jsonvalue::List::New();
    for (const auto& tool : tools) {
      jsonvalue::Object entry{{"name", tool.name}, {"description", tool.description},
                              {"inputSchema", tool.inputSchema.IsNull() ? jsonvalue::Object{{"type", "object"}}
                                                                        : tool.inputSchema}};
      if (!tool.annotations.IsNull()) entry.Set("annotations", tool.annotations);
      list.Append(entry);
    }
    return answer(message, id, jsonvalue::Object{{"tools", list}}, false, false);
  }
  if (method == "tools/call") {
    std::string name = jsonvalue::StringValue(params.Get("name"));
    for (const auto& tool : tools) {
      if (tool.name != name || !tool.handler) continue;
      FakeMCPToolReply reply = tool.handler(jsonvalue::MapValue(params.Get("arguments")));
      if (reply.error) return answer(message, id, *reply.error, true, reply.stall);
      return answer(message, id, reply.result, false, reply.stall);
    }
    return answer(message, id, jsonvalue::Object{{"code", -32602}, {"message", "unknown tool " + name}}, true, false);
  }
  if (method == "resources/list") {
    jsonvalue::List list = jsonvalue::List::New();
    for (const auto& r : resources) {
      list.Append(jsonvalue::Object{{"uri", r.uri}, {"name", r.name}, {"mimeType", r.mimeType}});
    }
    return answer(message, id, jsonvalue::Object{{"resources", list}}, false, false);
  }
  if (method == "resources/read") {
    std::string uri = jsonvalue::StringValue(params.Get("uri"));
    for (const auto& r : resources) {
      if (r.uri == uri) return answer(message, id, jsonvalue::Object{{"contents", jsonvalue::List{r.contents}}}, false, false);
    }
    return answer(message, id, jsonvalue::Object{{"code", -32002}, {"message", "resource not found"}}, true, false);
  }
  if (method == "prompts/list") {
    return answer(message, id, jsonvalue::Object{{"prompts", jsonvalue::List::New()}}, false, false);
  }
  return answer(message, id, jsonvalue::Object{{"code", -32601}, {"message", "method not found"}}, true, false);
}

}  // namespace quarn::testing
