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

#include "mcp/jsonrpc.h"
#include "tools/tool_outcome.h"

namespace luma {

enum class ToolStyle { Envelope, EnvelopeWithFailureData, EnvelopeOrError, Command, Plain };

MethodOutcome wrapToolOutcome(ToolStyle style, ToolOutcome outcome);

}  // namespace luma
