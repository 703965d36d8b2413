// The streamed-body writer without sockets: the framing it asks the header for, the bytes it
// puts out for each piece, its end (and the last chunk), a source that breaks its announced
// size, a reply that takes no body, and a wake of an earlier pull.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/streamed_body_writer.h"
#include "support/test_body_sources.h"

namespace luma {
namespace {

using Step = StreamedBodyWriter::Step;
using Framing = StreamedBodyWriter::Framing;

// Everything the writer puts out after the header, pulling until the reply ends or a step other
// than kWrite comes (returned).
Step drain(StreamedBodyWriter& writer, std::string& out) {
  for (;;) {
    if (writer.written()) return Step::kWrite;
    writer.nextPull();
    const Step step = writer.pull([] {});
    if (step != Step::kWrite) return step;
    out += writer.bytes();
  }
}

TEST(StreamedBodyWriter, FramesEachPieceAsTheHeaderAnnounced) {
  struct Case {
    std::optional<size_t> announced;
    bool chunkedAllowed;
    Framing::Kind kind;
    std::string wire;
  } cases[] = {
      {5, true, Framing::kContentLength, "hello"},
      {std::nullopt, true, Framing::kChunked, "2\r\nhe\r\n2\r\nll\r\n1\r\no\r\n0\r\n\r\n"},
      {std::nullopt, false, Framing::kUntilClose, "hello"},
  };
  for (const auto& tc : cases) {
    StreamedBodyWriter writer;
    auto source = std::make_shared<test::PiecesSource>("hello", 2, tc.announced);
    const Framing framing = writer.begin(source, true, tc.chunkedAllowed);
    EXPECT_EQ(framing.kind, tc.kind);
    EXPECT_EQ(framing.contentLength, tc.announced.value_or(0));
    writer.start("HEADER", true);
    EXPECT_EQ(writer.bytes(), "HEADER");
    std::string wire;
    EXPECT_EQ(drain(writer, wire), Step::kWrite);
    EXPECT_EQ(wire, tc.wire) << tc.kind;
    EXPECT_EQ(writer.bytesWritten(), 6 + tc.wire.size());
    EXPECT_FALSE(writer.active());
    EXPECT_FALSE(source->abandoned.load());
  }
}

TEST(StreamedBodyWriter, SourceThatBreaksItsSizeFails) {
  for (size_t announced : {3, 9}) {
    StreamedBodyWriter writer;
    writer.begin(std::make_shared<test::PiecesSource>("hello", 4, announced), true, true);
    writer.start("H", true);
    std::string wire;
    EXPECT_EQ(drain(writer, wire), Step::kFail) << announced;
    EXPECT_TRUE(writer.active());  // the transport abandons it as it closes
  }
}

// A HEAD request (a body that is not sent) or a status that takes none (204: no framing).
TEST(StreamedBodyWriter, NoBodyForHeadOrStatusLetsTheSourceGo) {
  for (bool head : {true, false}) {
    StreamedBodyWriter writer;
    auto source = std::make_shared<test::PiecesSource>("hello", 2, std::nullopt);
    const Framing framing = writer.begin(source, /*bodyAllowed=*/head, true);
    EXPECT_EQ(framing.kind, head ? Framing::kChunked : Framing::kNoBody);
    writer.start("HEADER", /*sendBody=*/!head);
    EXPECT_TRUE(source->abandoned.load()) << head;
    EXPECT_EQ(writer.bytes(), "HEADER");
    EXPECT_TRUE(writer.written());
    EXPECT_EQ(source->pulls.load(), 0);
  }
}

// A source with nothing yet, that remembers the wake it was given.
class LaterSource : public BodySource {
 public:
  std::optional<size_t> size() const override { return std::nullopt; }
  Pull pull(std::string& out, size_t, std::function<void()> wake) override {
    if (ready.empty()) {
      this->wake = std::move(wake);
      return Pull::Pending;
    }
    out += std::exchange(ready, "");
    return Pull::Ready;
  }
  std::string ready;
  std::function<void()> wake;
};

TEST(StreamedBodyWriter, OnlyTheWakeOfTheWaitingPullCounts) {
  StreamedBodyWriter writer;
  auto source = std::make_shared<LaterSource>();
  writer.begin(source, true, true);
  writer.start("H", true);
  ASSERT_FALSE(writer.written());
  const uint64_t first = writer.nextPull();
  EXPECT_EQ(writer.pull([] {}), Step::kWait);
  EXPECT_FALSE(writer.woken(first - 1));
  EXPECT_TRUE(writer.woken(first));
  EXPECT_FALSE(writer.woken(first));  // once
  source->ready = "abc";
  writer.nextPull();
  EXPECT_EQ(writer.pull([] {}), Step::kWrite);
  EXPECT_EQ(writer.bytes(), "3\r\nabc\r\n");
  writer.abandon();
  EXPECT_FALSE(writer.active());
}

}  // namespace
}  // namespace luma
