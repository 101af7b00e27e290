// Hostile model servers through the qrn binary, on each provider (Messages,
// Chat Completions, Responses): answers that grow past their bounds end the
// turn with the bound's error and the next turn works; a server that quotes
// the request's credentials in its error shows them to no line and no file;
// a cut Responses stream is announced to the host as a retry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "qrn_host.h"
#include "support/fake_diredizar.h"
#include "support/fake_openai.h"
#include "support/fake_openai_responses.h"

namespace quarn::qrn {
namespace QRN_SCENARIO {

using quarn::testing::HttpResponse;

constexpr std::size_t kPieceBytes = 1 << 20;  // one delta of a hostile answer
constexpr int kHostileToolCalls = 200;
constexpr const char* kEchoedKey = "sk-hostile-echoed-key-4711";
constexpr const char* kEchoedHeader = "hdr-hostile-echoed-value-0815";

std::string hmStr(const jsonvalue::Value& v) { return jsonvalue::StringValue(v); }

// Pieces of a text that together pass |bytes|.
std::vector<std::string> piecesPast(std::size_t bytes, char fill) {
  return std::vector<std::string>(bytes / kPieceBytes + 1, std::string(kPieceBytes, fill));
}

// The three kinds of hostile answer, as each provider streams them.
struct Answers {
  std::function<HttpResponse()> endlessText;
  std::function<HttpResponse()> endlessToolInput;
  std::function<HttpResponse()> manyToolCalls;
  std::function<HttpResponse(std::string)> text;
};

// One provider: its fake server, the host options that name it, and what
// it was asked.
struct Provider {
  std::string name;
  quarn::testing::FakeDiredizar diredizar;  // every host names it; used by the Messages provider only
  std::unique_ptr<quarn::testing::FakeOpenAI> chat;
  std::unique_ptr<quarn::testing::FakeOpenAIResponses> responses;
  Answers answers;

  void Enqueue(HttpResponse reply) {
    if (chat) return chat->Enqueue(std::move(reply));
    if (responses) return responses->Enqueue(std::move(reply));
    diredizar.Enqueue(std::move(reply));
  }
  // The request bodies the provider's server saw, as JSON texts.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    auto add = [&](const auto& requests) {
      for (const auto& r : requests) out.push_back(r.http.body);
    };
    if (chat) {
      add(chat->Requests());
    } else if (responses) {
      add(responses->Requests());
    } else {
      add(diredizar.Requests());
    }
    return out;
  }
  e2e::HostOptions Host(std::vector<std::string> extra = {}) const {
    e2e::HostOptions o;
    if (chat || responses) {
      const std::string base = chat ? chat->baseURL() : responses->baseURL();
      o.withModel = false;
      o.env = {"QUARN_API_PROVIDER=openai", "OPENAI_BASE_URL=" + base, std::string("OPENAI_API_KEY=") + kEchoedKey,
               "OPENAI_MODEL=gpt-4o", std::string(R"(OPENAI_CUSTOM_HEADERS={"X-Custom-Auth":")") + kEchoedHeader + "\"}"};
      if (responses) o.env.push_back("QUARN_OPENAI_PROTOCOL=responses");
    } else {
      o.env = {std::string("DIREDIZAR_API_KEY=") + kEchoedKey,
               std::string(R"(DIREDIZAR_CUSTOM_HEADERS={"X-Custom-Auth":")") + kEchoedHeader + "\"}"};
    }
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    return o;
  }
};

std::unique_ptr<Provider> messagesProvider() {
  using quarn::testing::SseTurn;
  using quarn::testing::StreamReply;
  auto p = std::make_unique<Provider>();
  p->name = "messages";
  p->answers.endlessText = [] { return StreamReply(SseTurn().Start().Text(piecesPast(8 << 20, 't'))); };
  p->answers.endlessToolInput = [] {
    std::vector<std::string> pieces = piecesPast(4 << 20, 'a');
    pieces.insert(pieces.begin(), R"({"file_path":")");
    return StreamReply(SseTurn().Start().ToolUse("toolu_big", "Read", pieces));
  };
  p->answers.manyToolCalls = [] {
    SseTurn turn;
    turn.Start();
    for (int i = 0; i < kHostileToolCalls; ++i) {
      turn.ToolUse("toolu_" + std::to_string(i), "Read", {R"({"file_path":"missing-)" + std::to_string(i) + R"(.txt"})"});
    }
    return StreamReply(turn.Stop("tool_use"));
  };
  p->answers.text = [](std::string text) { return StreamReply(SseTurn::TextTurn({std::move(text)})); };
  return p;
}

std::unique_ptr<Provider> chatProvider() {
  using quarn::testing::ChatStream;
  using quarn::testing::ChatStreamReply;
  auto p = std::make_unique<Provider>();
  p->name = "chat completions";
  p->chat = std::make_unique<quarn::testing::FakeOpenAI>();
  p->chat->SetAPIKey(kEchoedKey);
  p->answers.endlessText = [] { return ChatStreamReply(ChatStream().Text(piecesPast(8 << 20, 't')), false); };
  p->answers.endlessToolInput = [] {
    std::vector<std::string> pieces = piecesPast(4 << 20, 'a');
    pieces.insert(pieces.begin(), R"({"file_path":")");
    return ChatStreamReply(ChatStream().ToolCall(0, "call_big", "Read", pieces), false);
  };
  p->answers.manyToolCalls = [] {
    ChatStream stream;
    for (int i = 0; i < kHostileToolCalls; ++i) {
      stream.ToolCall(i, "call_" + std::to_string(i), "Read",
                      {R"({"file_path":"missing-)" + std::to_string(i) + R"(.txt"})"});
    }
    return ChatStreamReply(stream.Finish("tool_calls"));
  };
  p->answers.text = [](std::string text) { return ChatStreamReply(ChatStream::TextAnswer({std::move(text)})); };
  return p;
}

std::unique_ptr<Provider> responsesProvider() {
  using quarn::testing::ResponsesStream;
  using quarn::testing::ResponsesStreamReply;
  auto p = std::make_unique<Provider>();
  p->name = "responses";
  p->responses = std::make_unique<quarn::testing::FakeOpenAIResponses>();
  p->responses->SetAPIKey(kEchoedKey);
  p->answers.endlessText = [] {
    return ResponsesStreamReply(ResponsesStream().Created().Message("msg_big", piecesPast(8 << 20, 't')));
  };
  p->answers.endlessToolInput = [] {
    std::vector<std::string> pieces = piecesPast(4 << 20, 'a');
    pieces.insert(pieces.begin(), R"({"file_path":")");
    return ResponsesStreamReply(ResponsesStream().Created().FunctionCall("fc_big", "call_big", "Read", pieces));
  };
  p->answers.manyToolCalls = [] {
    ResponsesStream stream;
    stream.Created();
    for (int i = 0; i < kHostileToolCalls; ++i) {
      const std::string n = std::to_string(i);
      stream.FunctionCall("fc_" + n, "call_" + n, "Read", {R"({"file_path":"missing-)" + n + R"(.txt"})"});
    }
    return ResponsesStreamReply(stream.Completed());
  };
  p->answers.text = [](std::string text) {
    return ResponsesStreamReply(ResponsesStream::TextAnswer({std::move(text)}));
  };
  return p;
}

const std::function<std::unique_ptr<Provider>()> kProviders[] = {messagesProvider, chatProvider, responsesProvider};

// Each hostile answer ends its turn with the error of the bound it passed;
// the next turn of the same qrn works. Calls cut off by their number reach
// the model with that error as their result. The non-streaming fallback is
// left on: a bound is never asked again.
TEST(QrnHostileModelTest, AnswersPastTheirBoundsEndTheTurnWithTheBoundsError) {
  struct Case {
    std::string name;
    std::function<HttpResponse(const Answers&)> reply;
    std::string want;
  };
  const Case cases[] = {
      {"endless text", [](const Answers& a) { return a.endlessText(); },
       "provider: the model's answer passed 8 MiB; the stream was cut"},
      {"endless tool input", [](const Answers& a) { return a.endlessToolInput(); },
       "provider: a tool call's input passed 4 MiB; the stream was cut"},
      {"many tool calls", [](const Answers& a) { return a.manyToolCalls(); },
       "provider: the model's answer made more than 64 tool calls; the stream was cut and its calls were not run"},
  };
  for (const auto& makeProvider : kProviders) {
    for (const Case& c : cases) {
      std::unique_ptr<Provider> p = makeProvider();
      const std::string label = p->name + ", " + c.name;
      p->Enqueue(c.reply(p->answers));
      p->Enqueue(p->answers.text("after"));
      e2e::QrnHost qrn(p->diredizar, p->Host());
      qrn.child().WriteLine(e2e::UserLine("hostile"));
      jsonvalue::Object result = qrn.NextResult();
      ASSERT_FALSE(result.empty()) << label;
      EXPECT_TRUE(result.Get("is_error").AsBool()) << label << ": " << jsonvalue::Stringify(result);
      EXPECT_EQ(jsonvalue::Stringify(result.Get("errors")), jsonvalue::Stringify(jsonvalue::Value::StringListOf({c.want})))
          << label;

      qrn.child().WriteLine(e2e::UserLine("again"));
      jsonvalue::Object next = qrn.NextResult();
      EXPECT_EQ(hmStr(next.Get("subtype")), "success") << label << ": " << jsonvalue::Stringify(next);
      EXPECT_EQ(hmStr(next.Get("result")), "after") << label;
      const std::vector<std::string> bodies = p->Bodies();
      ASSERT_EQ(bodies.size(), 2u) << label;
      if (c.name == "many tool calls") {
        // Every call the answer made so far is answered, and a note says why the answer ended.
        EXPECT_NE(bodies[1].find(c.want.substr(std::string_view("provider: ").size())), std::string::npos) << label;
        EXPECT_EQ(bodies[1].find("call_" + std::to_string(kHostileToolCalls - 1)), std::string::npos) << label;
        EXPECT_EQ(bodies[1].find("toolu_" + std::to_string(kHostileToolCalls - 1)), std::string::npos) << label;
      }
      qrn.child().CloseStdin();
      EXPECT_EQ(qrn.Finish(), 0) << label;
    }
  }
}

// Every file under |root| whose content holds |needle|.
std::vector<std::string> filesHolding(const std::filesystem::path& root, std::string_view needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// An error that quotes the request's headers back, as a reply and, on the
// second way, as an error event in a stream that the non-streaming retry
// then asks again: the key and the custom header's value reach no output
// line, no diagnostic and no file of the home (configuration and
// transcripts), while the rest of the server's text does.
TEST(QrnHostileModelTest, CredentialsQuotedInAnErrorAreRedactedEverywhere) {
  struct Way {
    std::string name;
    bool asStreamEvent;
  };
  const Way ways[] = {{"error reply", false}, {"error event, then error reply", true}};
  for (const auto& makeProvider : kProviders) {
    for (const Way& way : ways) {
      std::unique_ptr<Provider> p = makeProvider();
      const std::string label = p->name + ", " + way.name;
      const auto quoting = [&p](bool stream) {
        return [stream, isMessages = !p->chat && !p->responses](const quarn::testing::HttpRequest& r) {
          const std::string quoted = "bad key: " + r.Header("Authorization") + " " + r.Header("x-api-key") +
                                     " header " + r.Header("X-Custom-Auth");
          const std::string error = jsonvalue::Stringify(
              jsonvalue::Object{{"type", "error"}, {"error", jsonvalue::Object{{"type", "invalid_request_error"},
                                                                                {"message", quoted}}}});
          if (!stream) return HttpResponse::Json(error, 401);
          std::string event = isMessages ? "event: error\n" : "";
          return HttpResponse::Stream({event + "data: " + error + "\n\n"});
        };
      };
      const int replies = way.asStreamEvent ? 2 : 1;
      for (int i = 0; i < replies; ++i) {
        const bool stream = way.asStreamEvent && i == 0;
        if (p->chat) {
          p->chat->Enqueue([f = quoting(stream)](const quarn::testing::ChatRequest& r) { return f(r.http); });
        } else if (p->responses) {
          p->responses->Enqueue([f = quoting(stream)](const quarn::testing::ResponsesRequest& r) { return f(r.http); });
        } else {
          p->diredizar.Enqueue([f = quoting(stream)](const quarn::testing::DiredizarRequest& r) { return f(r.http); });
        }
      }
      e2e::QrnHost qrn(p->diredizar, p->Host({"QUARN_AGENT_SDK_DIAGNOSTICS=1", "QUARN_PROVIDER_RETRY_BASE_DELAY_MS=1"}));
      qrn.child().WriteLine(e2e::UserLine("hello"));
      std::vector<jsonvalue::Object> lines;
      jsonvalue::Object result = qrn.NextResult(&lines);
      ASSERT_FALSE(result.empty()) << label;
      EXPECT_TRUE(result.Get("is_error").AsBool()) << label;
      const std::string errors = jsonvalue::Stringify(result.Get("errors"));
      EXPECT_NE(errors.find("bad key: Bearer [redacted]"), std::string::npos) << label << ": " << errors;
      EXPECT_NE(errors.find("header [redacted]"), std::string::npos) << label << ": " << errors;
      EXPECT_EQ(p->Bodies().size(), static_cast<std::size_t>(replies)) << label;
      qrn.child().CloseStdin();
      for (const jsonvalue::Object& m : qrn.ReadAll()) lines.push_back(m);
      EXPECT_EQ(qrn.Finish(), 0) << label;
      lines.push_back(result);
      const std::string stderrText = qrn.child().ReadAllStderr();
      for (std::string_view secret : {std::string_view(kEchoedKey), std::string_view(kEchoedHeader)}) {
        for (const jsonvalue::Object& m : lines) {
          EXPECT_EQ(jsonvalue::Stringify(m).find(secret), std::string::npos) << label << ": " << jsonvalue::Stringify(m);
        }
        EXPECT_EQ(stderrText.find(secret), std::string::npos) << label << ": " << stderrText;
        EXPECT_TRUE(filesHolding(qrn.home().path(), secret).empty()) << label << ": " << filesHolding(qrn.home().path(), secret)[0];
      }
    }
  }
}

// A Responses stream cut in the middle of its answer, and one cut before
// any content that the non-streaming request asks again: the host hears of
// each retry with an api_retry line naming the cut, and the turn ends with
// the whole answer.
TEST(QrnHostileModelTest, ACutResponsesStreamIsAnnouncedAsARetry) {
  using quarn::testing::ResponsesStream;
  using quarn::testing::ResponsesStreamReply;
  struct Case {
    std::string name;
    ResponsesStream cut;
  };
  Case cases[] = {{"mid-answer", ResponsesStream()}, {"before any content", ResponsesStream()}};
  cases[0].cut.Created().Message("msg_1", {"half an"});
  cases[1].cut.Created();
  for (Case& c : cases) {
    std::unique_ptr<Provider> p = responsesProvider();
    p->Enqueue(ResponsesStreamReply(c.cut));
    p->Enqueue(c.name == "mid-answer" ? ResponsesStreamReply(ResponsesStream::TextAnswer({"whole answer"}))
                                      : quarn::testing::ResponsesObjectReply(
                                            ResponsesStream().Message("msg_2", {"whole answer"})));
    e2e::QrnHost qrn(p->diredizar, p->Host({"QUARN_PROVIDER_RETRY_BASE_DELAY_MS=1"}));
    qrn.child().WriteLine(e2e::UserLine("first"));
    std::vector<jsonvalue::Object> before;
    jsonvalue::Object result = qrn.NextResult(&before);
    EXPECT_EQ(hmStr(result.Get("subtype")), "success") << c.name << ": " << jsonvalue::Stringify(result);
    EXPECT_EQ(hmStr(result.Get("result")), "whole answer") << c.name;
    int retries = 0;
    for (const jsonvalue::Object& m : before) {
      if (hmStr(m.Get("subtype")) != "api_retry") continue;
      ++retries;
      EXPECT_NE(hmStr(m.Get("error_details")).find("provider: openai responses stream ended before terminal event"),
                std::string::npos)
          << c.name << ": " << jsonvalue::Stringify(m);
    }
    EXPECT_EQ(retries, 1) << c.name;
    EXPECT_EQ(p->Bodies().size(), 2u) << c.name;
    qrn.child().CloseStdin();
    EXPECT_EQ(qrn.Finish(), 0) << c.name;
  }
}

}  // namespace QRN_SCENARIO
}  // namespace quarn::qrn
