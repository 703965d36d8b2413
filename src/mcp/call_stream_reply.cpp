#include "mcp/tool_call_run.h"

namespace luma {

// Until the transport can send a body in pieces, a call that asks for a stream gets the single
// JSON reply.
std::shared_ptr<CallStream> openCallStream(json::value, const ReplyFunction&) { return nullptr; }

}  // namespace luma
