#include <string>

#include "provider/diredizar/event_stream.h"
#include "provider/diredizar/internal.h"
#include "provider/diredizar/payload.h"

namespace quarn::diredizar {

std::vector<provider::StreamEvent> diredizarCompletionEvents(const jsonvalue::Object& reply) {
  using jsonvalue::List;
  using jsonvalue::Object;
  using jsonvalue::Value;
  std::vector<provider::StreamEvent> events;
  if (reply.empty()) return events;
  auto add = [&events](std::string_view type, Object raw) {
    events.push_back(provider::StreamEvent{std::string(type), std::move(raw)});
  };

  Object message = jsonvalue::CloneMap(reply);
  message.Set("content", List::New());
  add(provider::kEventMessageStart,
      Object{{"type", provider::kEventMessageStart}, {"message", message}});

  if (std::optional<List> content = jsonvalue::AnySlice(reply.Get("content"))) {
    for (std::size_t i = 0; i < content->size(); ++i) {
      // Streamed events carry decoded JSON numbers; so do these.
      const Value index = Value::Number(std::to_string(i));
      add(provider::kEventContentBlockStart,
          Object{{"type", provider::kEventContentBlockStart},
                 {"index", index},
                 {"content_block", normalizeDiredizarContentBlock(content->At(i))}});
      add(provider::kEventContentBlockStop,
          Object{{"type", provider::kEventContentBlockStop}, {"index", index}});
    }
  }

  add(provider::kEventMessageDelta,
      Object{{"type", provider::kEventMessageDelta},
             {"delta", Object{{"stop_reason", jsonvalue::CloneValue(reply.Get("stop_reason"))},
                              {"stop_sequence", jsonvalue::CloneValue(reply.Get("stop_sequence"))}}},
             {"usage", jsonvalue::CloneValue(reply.Get("usage"))}});
  add(provider::kEventMessageStop, Object{{"type", provider::kEventMessageStop}});
  return events;
}

}  // namespace quarn::diredizar
