/*
 * Joins a call stream to a pushed body that the reply takes as its source.
 */
#include "http/pushed_body.h"
#include "mcp/calls/tool_call_run.h"

namespace luma {

std::shared_ptr<CallStream> openCallStream(json::value token, const ReplyFunction& reply) {
  auto body = std::make_shared<PushedBody>();
  auto stream = std::make_shared<CallStream>(
      std::move(token), [body](std::string piece) { return body->push(std::move(piece)); }, [body] { body->end(); },
      CallStream::Clock::now(), [body] { return body->queuedBytes() == 0; });
  // Weak: the stream's callbacks already hold the body, so a strong pointer here would close an
  // ownership cycle.
  body->onAbandon([weak = std::weak_ptr<CallStream>(stream)] {
    if (auto s = weak.lock()) s->abandoned();
  });
  ServerReply opened;
  setStreamHeaders(opened);
  opened.source = body;
  reply(std::move(opened));
  return stream;
}

}  // namespace luma
