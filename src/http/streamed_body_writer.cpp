/*
 * Turns the pieces of a source into the bytes of one reply at a time. begin() resets the state and
 * picks the framing, start() loads the header, then written() and pull() take turns until
 * written() returns true. written() must have emptied out_ before the next pull(), because
 * finish() appends the last chunk to whatever out_ holds.
 */
#include "http/streamed_body_writer.h"

#include <utility>

#include <fmt/format.h>

namespace luma {

namespace {

// The most the source is asked for at a time: the piece the transport holds while it is written.
constexpr size_t kPieceBytes = 64 << 10;

}  // namespace

StreamedBodyWriter::Framing StreamedBodyWriter::begin(std::shared_ptr<BodySource> source, bool bodyAllowed,
                                                      bool chunkedAllowed) {
  source_ = std::move(source);
  ended_ = !bodyAllowed;
  pending_ = false;
  bytesWritten_ = 0;
  chunked_ = false;
  remaining_.reset();
  if (!bodyAllowed) return {};
  remaining_ = source_->size();
  if (remaining_) return {Framing::kContentLength, *remaining_};
  if (!chunkedAllowed) return {Framing::kUntilClose};
  chunked_ = true;
  return {Framing::kChunked};
}

void StreamedBodyWriter::start(std::string header, bool sendBody) {
  out_ = std::move(header);
  if (!sendBody) ended_ = true;
  if (ended_) abandon();
}

bool StreamedBodyWriter::written() {
  bytesWritten_ += out_.size();
  out_.clear();
  if (!ended_) return false;
  source_.reset();
  out_.shrink_to_fit();
  piece_.shrink_to_fit();
  return true;
}

StreamedBodyWriter::Step StreamedBodyWriter::pull(std::function<void()> wake) {
  piece_.clear();
  switch (source_->pull(piece_, kPieceBytes, std::move(wake))) {
    case BodySource::Pull::Pending:
      pending_ = true;
      return Step::kWait;
    case BodySource::Pull::Ready:
      if (piece_.empty()) return Step::kYield;
      return framePiece() ? Step::kWrite : Step::kFail;
    case BodySource::Pull::End:
      ended_ = true;
      return finish();
  }
  return Step::kFail;
}

StreamedBodyWriter::Step StreamedBodyWriter::finish() {
  if (!framePiece()) return Step::kFail;
  // With 10 bytes announced and 7 given, 3 remain, and the client would go on waiting for them.
  if (remaining_ && *remaining_ != 0) return Step::kFail;  // ended short of its announced size
  source_.reset();
  if (chunked_) out_ += "0\r\n\r\n";
  // out_ may be empty here, when an unchunked source ends without a last piece; written() is still
  // needed to end the reply.
  return Step::kWrite;
}

// begin() does not reset the number, so a late wake from an earlier reply does not match; clearing
// pending_ makes a second wake of the same pull return false.
bool StreamedBodyWriter::woken(uint64_t generation) {
  if (generation != pullGeneration_ || !pending_) return false;
  pending_ = false;
  return true;
}

bool StreamedBodyWriter::framePiece() {
  // A chunk of size 0 would end a chunked body early.
  if (piece_.empty()) return true;
  if (remaining_) {
    if (piece_.size() > *remaining_) return false;
    *remaining_ -= piece_.size();
  }
  if (chunked_) {
    out_ = fmt::format("{:x}\r\n", piece_.size());
    out_.append(piece_).append("\r\n");
  } else {
    out_.swap(piece_);
  }
  return true;
}

void StreamedBodyWriter::abandon() {
  if (std::shared_ptr<BodySource> source = std::move(source_)) source->abandon();
}

}  // namespace luma
