#include "mcp/catalog/tool_envelope.h"

namespace luma {

namespace {

json::array textContent(std::string text) {
  json::object block;  // a string-keyed object: keys sorted
  block["text"] = std::move(text);
  block["type"] = "text";
  return json::array{std::move(block)};
}

// The data as indented JSON; "null" for no data. Data that cannot be written (NaN) also fails
// when the whole reply is written, which answers the call with an internal error.
std::string indentedData(const json::value& data) {
  Result<std::string> text = json::writeIndented(data);
  return text ? std::move(*text) : std::string();
}

// `structured` is moved into the envelope: a tool's output is held once on its way to the reply.
json::value envelope(std::string text, bool isError, json::value* structured) {
  json::object o;
  o["content"] = textContent(std::move(text));
  o["isError"] = isError;
  if (structured) o["structuredContent"] = std::move(*structured);
  return o;
}

JSONRPCError toolError(const ToolOutcome& outcome) { return JSONRPCError{rpc::kServerError, outcome.message}; }

// The data object with a "content" member added. The data's own members keep their order;
// "content" goes before the first key that sorts after it, so sorted data stays sorted.
json::value withContent(json::object&& data, std::string text) {
  if (data.contains("content")) return std::move(data);
  json::object result;
  result.reserve(data.size() + 1);
  bool placed = false;
  for (auto& member : data) {
    if (!placed && member.key() > std::string_view("content")) {
      result["content"] = textContent(std::move(text));
      placed = true;
    }
    result[member.key()] = std::move(member.value());
  }
  if (!placed) result["content"] = textContent(std::move(text));
  return result;
}

bool isRefusedCommand(const json::value& data) {
  if (!data.is_object()) return false;
  auto it = data.get_object().find("accepted");
  return it != data.get_object().end() && it->value().is_bool() && !it->value().get_bool();
}

}  // namespace

MethodOutcome wrapToolOutcome(ToolStyle style, ToolOutcome outcome) {
  if (outcome.ok) {
    std::string text = indentedData(outcome.data);
    if (style != ToolStyle::Plain) return envelope(std::move(text), false, &outcome.data);
    if (!outcome.data.is_object()) return std::move(outcome.data);
    return withContent(std::move(outcome.data.get_object()), std::move(text));
  }
  switch (style) {
    case ToolStyle::Envelope:
      return envelope(outcome.message, true, nullptr);
    case ToolStyle::EnvelopeWithFailureData:
      return envelope(outcome.message, true, outcome.data.is_null() ? nullptr : &outcome.data);
    case ToolStyle::Command:
      if (isRefusedCommand(outcome.data)) return envelope(indentedData(outcome.data), true, &outcome.data);
      return toolError(outcome);
    case ToolStyle::EnvelopeOrError:
    case ToolStyle::Plain:
      return toolError(outcome);
  }
  return toolError(outcome);
}

namespace {

// The members in the order envelope() and toJSON(JSONRPCResponse) give them.
constexpr std::string_view kHead = "{\"jsonrpc\":\"2.0\",\"id\":";
constexpr std::string_view kResult = ",\"result\":";
constexpr std::string_view kContent = "{\"content\":[{\"text\":";
constexpr std::string_view kStructured = ",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":";
constexpr std::string_view kTail = "}";

// Appends the result member's value for a successful envelope-style outcome.
Status appendEnvelopeResult(std::string& out, const json::value& data) {
  out.append(kContent);
  if (Status s = json::append(out, data, json::Form::indentedAsString); !s) return s;
  out.append(kStructured);
  if (Status s = json::append(out, data, json::Form::compact); !s) return s;
  out.append(kTail);
  return {};
}

std::string replyBody(const std::string& idText, std::string_view result) {
  std::string body;
  body.reserve(kHead.size() + idText.size() + kResult.size() + result.size() + 2);  // + "}" and the line feed
  body.append(kHead).append(idText).append(kResult).append(result).append("}");
  return body;
}

bool envelopeStyle(const ToolOutcome& outcome, ToolStyle style) { return outcome.ok && style != ToolStyle::Plain; }

}  // namespace

std::optional<std::string> writeToolReply(const json::value& id, ToolStyle style, ToolOutcome& outcome) {
  if (!envelopeStyle(outcome, style)) return std::nullopt;
  Result<std::string> idText = json::write(id);
  if (!idText) return std::nullopt;
  const json::value& data = outcome.data;
  // A large result is measured first, so that the body is allocated once at its exact size; a
  // small one is not worth the extra passes.
  constexpr size_t kMeasureFrom = 256 << 10;
  const size_t hint = json::sizeHint(data);
  size_t size =
      kHead.size() + idText->size() + kResult.size() + kContent.size() + kStructured.size() + 2 * kTail.size();
  size += hint < kMeasureFrom
              ? 3 * hint + 1024
              : json::measure(data, json::Form::indentedAsString) + json::measure(data, json::Form::compact);
  std::string body;
  body.reserve(size + 1);  // room for the line feed the reply adds
  body.append(kHead).append(*idText).append(kResult);
  if (!appendEnvelopeResult(body, data)) return std::nullopt;
  body.append("}");
  outcome.data = nullptr;
  return body;
}

namespace {

// The reply's text around the data written as it goes out. The data lives here, so that the
// long strings the writer refers to stay where they are.
class StreamedToolReply : public BodySource {
 public:
  explicit StreamedToolReply(json::value data) : data_(std::move(data)), writer_(kStreamedResultFrom) {}

  Status plan(std::string_view before, std::string_view idText, std::string_view resultMembers,
              std::string_view after) {
    writer_.appendText(before);
    std::string head;
    head.append(kHead).append(idText).append(kResult).append(kContent);
    writer_.appendText(head);
    if (Status s = writer_.appendValue(data_, json::Form::indentedAsString); !s) return s;
    writer_.appendText(kStructured);
    if (Status s = writer_.appendValue(data_, json::Form::compact); !s) return s;
    std::string tail;
    tail.append(resultMembers).append(kTail).append("}").append(after);
    writer_.appendText(tail);
    return {};
  }
  // The data, when the reply is not sent after all.
  json::value takeData() { return std::move(data_); }

  std::optional<std::size_t> size() const override { return writer_.size(); }
  Pull pull(std::string& out, std::size_t max, std::function<void()>) override {
    writer_.next(out, max);
    if (!writer_.done()) return Pull::Ready;
    release();
    return Pull::End;
  }
  void abandon() override { release(); }

 private:
  void release() {
    writer_ = json::PieceWriter(kStreamedResultFrom);
    data_ = nullptr;
  }

  json::value data_;
  json::PieceWriter writer_;
};

}  // namespace

std::shared_ptr<BodySource> streamToolReply(const json::value& id, ToolStyle style, ToolOutcome& outcome,
                                            std::string_view resultMembers, std::string_view before,
                                            std::string_view after) {
  if (!envelopeStyle(outcome, style) || !json::holdsStringOfAtLeast(outcome.data, kStreamedResultFrom)) {
    return nullptr;
  }
  Result<std::string> idText = json::write(id);
  if (!idText) return nullptr;
  auto reply = std::make_shared<StreamedToolReply>(std::move(outcome.data));
  if (!reply->plan(before, *idText, resultMembers, after)) {
    outcome.data = reply->takeData();
    return nullptr;
  }
  return reply;
}

std::optional<std::string> RepeatedResults::reply(const json::value& id, ToolStyle style, ToolOutcome& outcome) {
  if (!envelopeStyle(outcome, style) || json::sizeHint(outcome.data) > kLargestKept) {
    return writeToolReply(id, style, outcome);
  }
  Result<std::string> idText = json::write(id);
  if (!idText) return std::nullopt;
  std::shared_ptr<const std::string> result;
  {
    std::lock_guard lock(mu_);
    for (const Entry& entry : entries_) {
      if (entry.result && json::identical(entry.data, outcome.data)) {
        result = entry.result;
        break;
      }
    }
  }
  if (!result) {
    auto written = std::make_shared<std::string>();
    if (!appendEnvelopeResult(*written, outcome.data)) return std::nullopt;
    result = written;
    std::lock_guard lock(mu_);
    entries_[next_] = Entry{std::move(outcome.data), result};
    next_ = (next_ + 1) % entries_.size();
  }
  outcome.data = nullptr;
  return replyBody(*idText, *result);
}

}  // namespace luma
