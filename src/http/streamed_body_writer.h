// The writer of a reply whose body comes from a BodySource (http/http_message.h), for the
// transport that owns the connection. It holds the source and the bytes due next: first the
// header the transport serialised, then piece after piece as the source gives them (at most
// 64 KiB at a time), framed as the header announced: bare under a Content-Length (a source of
// known size, which must give exactly that many bytes), as chunks under
// "Transfer-Encoding: chunked" (unknown size, HTTP/1.1), or bare up to the close (unknown size,
// HTTP/1.0). So the transport holds only the piece being written; what one stream may hold or
// send is decided here.
//
// The transport owns the socket, the deadlines and the watch on the client: it writes bytes(),
// then calls written() and, while the reply has not ended, pull(), and acts on its Step.
// Not thread-safe: the I/O thread alone uses it; only the wake handed to the source may run on
// another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http_message.h"

namespace luma {

class StreamedBodyWriter {
 public:
  // How the header frames the body.
  struct Framing {
    enum Kind { kNoBody, kContentLength, kChunked, kUntilClose } kind = kNoBody;
    size_t contentLength = 0;  // with kContentLength
  };
  // What the transport does after pull().
  enum class Step {
    kWrite,  // write bytes()
    kWait,   // the source has nothing yet; it calls the wake given to pull() when it has
    kYield,  // nothing this time: pull again after what else waits on the I/O thread
    kFail,   // the source gave more or less than its announced size: close the connection
  };

  // Takes `source` for the reply about to be written. `bodyAllowed`: false for a status that
  // takes no body (1xx, 204, 304); `chunkedAllowed`: the client speaks HTTP/1.1. Returns how the
  // header is to frame the body (kUntilClose: the connection must close after the reply).
  Framing begin(std::shared_ptr<BodySource> source, bool bodyAllowed, bool chunkedAllowed);
  // The serialised header is due first. `sendBody` false (a HEAD request), or a status without a
  // body: the source is let go unpulled and the reply ends with the header.
  void start(std::string header, bool sendBody);

  // The bytes due now.
  const std::string& bytes() const { return out_; }
  // bytes() went out whole. True when that ended the reply: the source and the buffers are let go.
  bool written();
  // The bytes of the reply written so far, its header included.
  size_t bytesWritten() const { return bytesWritten_; }

  // Numbers the next pull; its wake carries the number to woken(), so that the wake of an
  // earlier pull is told apart.
  uint64_t nextPull() { return ++pullGeneration_; }
  // Asks the source for the next piece and frames it; after the last one, a chunked body gets its
  // last chunk. `wake` is for the source to call once after kWait. Throws what the source throws.
  Step pull(std::function<void()> wake);
  // Whether a wake of pull `generation` ends a wait that is still on: then true, and the
  // transport pulls again.
  bool woken(uint64_t generation);

  // Whether a source is held: a reply with a streamed body is being written.
  bool active() const { return source_ != nullptr; }
  // The source is told that nothing more is pulled, and let go. Nothing without a source.
  void abandon();

 private:
  // Puts piece_ in out_ as the framing wants it; false when a source of announced size gives
  // more than that.
  bool framePiece();
  // The source has ended: the last piece, then (chunked) the last chunk.
  Step finish();

  std::shared_ptr<BodySource> source_;
  // The bytes being written, and the piece last pulled.
  std::string out_;
  std::string piece_;
  // The bytes of an announced size still due.
  std::optional<size_t> remaining_;
  bool chunked_ = false;
  // Whether nothing more is pulled (the source ended, or the reply takes no body), and whether
  // the source has nothing yet and will wake the transport (after pull number pullGeneration_).
  bool ended_ = false;
  bool pending_ = false;
  uint64_t pullGeneration_ = 0;
  size_t bytesWritten_ = 0;
};

}  // namespace luma
