// The wrappers that turn a tool's outcome into what the JSON-RPC endpoint answers: a result
// value or a JSON-RPC error. Stateless, thread-safe.
//
// Styles (failure = outcome not ok):
//   Envelope                 ok: {"content":[{"type":"text","text":<indented data>}],
//                                 "isError":false,"structuredContent":<data>}
//                            failure: {"content":[text = message],"isError":true}
//   EnvelopeWithFailureData  as Envelope, and a failure carrying data adds "structuredContent"
//   EnvelopeOrError          as Envelope; failure: error -32000 with the message
//   Command                  as Envelope; failure whose data is a refused command result
//                            ("accepted" false): error envelope with that result as text and
//                            structured content; any other failure: error -32000
//   Plain                    ok: the data object itself plus a "content" member holding the
//                            usual text block; failure: error -32000 with the message
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.h"
#include "mcp/protocol/jsonrpc.h"
#include "tools/tool_outcome.h"

namespace luma {

enum class ToolStyle { Envelope, EnvelopeWithFailureData, EnvelopeOrError, Command, Plain };

MethodOutcome wrapToolOutcome(ToolStyle style, ToolOutcome outcome);

// The JSON-RPC reply body (without the final line feed) to request `id` for a successful
// outcome in an envelope style: the same bytes as writing the response that wrapToolOutcome's
// result makes, but written once into a buffer of the exact size while the data is held once
// beside it; the data is released before returning. A tool's large output (15 MB of logs) is
// then held three times at the peak (data, text, structured content) instead of five or more.
// nullopt, with `outcome` untouched, for a failure, the Plain style or data that cannot be
// written: those take the general path.
std::optional<std::string> writeToolReply(const json::value& id, ToolStyle style, ToolOutcome& outcome);

// Data holding a string at least this long (a tool's output) is written into the reply as the
// reply is sent, instead of into a body built whole first.
inline constexpr size_t kStreamedResultFrom = size_t{1} << 20;

// For a successful outcome in an envelope style whose data holds a string of kStreamedResultFrom
// bytes or more: a body source of known size giving `before`, writeToolReply's body with
// `resultMembers` (written members, each after a comma) added at the end of the result, and
// `after`. It takes the data from `outcome` and holds it (the one copy of the tool's output)
// until the last piece is out or the client is gone; the rest is written as the transport asks,
// its length counted ahead. nullptr, with `outcome` untouched, for anything else: those take
// writeToolReply or the general path.
std::shared_ptr<BodySource> streamToolReply(const json::value& id, ToolStyle style, ToolOutcome& outcome,
                                            std::string_view resultMembers, std::string_view before = "",
                                            std::string_view after = "\n");

// writeToolReply for tools that tend to give the same data call after call (list_commands until
// a program comes or goes): the last few small results are kept written, and an outcome whose
// data is identical to one of them gets those bytes spliced in instead of being written again.
// Same bytes as writeToolReply. Thread-safe.
class RepeatedResults {
 public:
  std::optional<std::string> reply(const json::value& id, ToolStyle style, ToolOutcome& outcome);

 private:
  static constexpr size_t kLargestKept = 64 << 10;  // by sizeHint; larger data is written each time
  struct Entry {
    json::value data;
    std::shared_ptr<const std::string> result;  // the "result" member's value, written
  };
  std::mutex mu_;
  std::array<Entry, 4> entries_;  // replaced in turn
  size_t next_ = 0;
};

}  // namespace luma
