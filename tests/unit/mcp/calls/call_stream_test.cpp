// The streamed reply of a tool call: which calls get one, the bytes of its events, progress that
// always increases, keep-alive of a quiet call, the response as the last event, a client gone;
// and the running calls that cancellations reach (only their own scope and request id).
#include "mcp/calls/call_stream.h"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "http/pushed_body.h"
#include "mcp/calls/running_calls.h"
#include "mcp/calls/tool_call_run.h"
#include "support/child.h"
#include "support/test_support.h"

namespace luma {
namespace {

using namespace std::chrono_literals;

JSONRPCRequest callWith(std::string method, const char* params) {
  JSONRPCRequest call;
  call.JSONRPC = "2.0";
  call.ID = 1;
  call.Method = std::move(method);
  if (params) call.Params = json::parse(params)->get_object();
  return call;
}

TEST(CallStream, OnlyACallWithATokenThatAcceptsAStreamIsStreamed) {
  const char* both = "application/json, text/event-stream";
  struct Case {
    const char* label;
    const char* method;
    const char* params;
    const char* accept;  // nullptr: no Accept header
    const char* token;   // the token as written, nullptr: not streamed
    RequestRevision revision = {};
  } cases[] = {
      {"text token", "tools/call", R"({"name":"x","_meta":{"progressToken":"t1"}})", both, R"("t1")"},
      // Every event repeats the token: a long one keeps the single JSON reply.
      {"token of 256 bytes", "tools/call", nullptr, both, nullptr},
      {"token of 257 bytes", "tools/call", nullptr, both, nullptr},
      {"integer token", "tools/call", R"({"name":"x","_meta":{"progressToken":7}})", both, "7"},
      {"media range with parameters", "tools/call", R"({"name":"x","_meta":{"progressToken":7}})",
       "application/json;q=0.9,  TEXT/Event-Stream ;q=0.5", "7"},
      {"no token", "tools/call", R"({"name":"x"})", both, nullptr},
      {"no params", "tools/call", nullptr, both, nullptr},
      {"JSON only", "tools/call", R"({"name":"x","_meta":{"progressToken":7}})", "application/json", nullptr},
      {"no Accept", "tools/call", R"({"name":"x","_meta":{"progressToken":7}})", nullptr, nullptr},
      {"fraction token", "tools/call", R"({"name":"x","_meta":{"progressToken":1.5}})", both, nullptr},
      {"object token", "tools/call", R"({"name":"x","_meta":{"progressToken":{}}})", both, nullptr},
      {"another method", "tools/list", R"({"_meta":{"progressToken":7}})", both, nullptr},
      {"declared 2025-03-26",
       "tools/call",
       R"({"name":"x","_meta":{"progressToken":7}})",
       both,
       "7",
       {ProtocolRevision::V2025_03_26, true}},
      {"declared 2024-11-05",
       "tools/call",
       R"({"name":"x","_meta":{"progressToken":7}})",
       both,
       nullptr,
       {ProtocolRevision::V2024_11_05, true}},
  };
  const std::string token256 = "\"" + std::string(254, 'a') + "\"";
  const std::string params256 = R"({"name":"x","_meta":{"progressToken":)" + token256 + "}}";
  const std::string params257 = R"({"name":"x","_meta":{"progressToken":"a)" + token256.substr(1) + "}}";
  cases[1].params = params256.c_str();
  cases[1].token = token256.c_str();
  cases[2].params = params257.c_str();
  for (const Case& c : cases) {
    HTTPHeaders headers;
    if (c.accept) headers.add("Accept", c.accept);
    std::optional<json::value> token = streamedProgressToken(headers, callWith(c.method, c.params), c.revision);
    if (!c.token) {
      EXPECT_FALSE(token) << c.label;
      continue;
    }
    ASSERT_TRUE(token) << c.label;
    EXPECT_EQ(json::writeTrusted(*token), c.token) << c.label;
  }
}

struct Pushed {
  std::vector<std::string> pieces;
  bool ended = false;
  bool refuse = false;  // the client is gone
};

std::unique_ptr<CallStream> streamTo(Pushed& out, CallStream::Clock::time_point started) {
  return std::make_unique<CallStream>(
      json::value("tok"),
      [&out](std::string piece) {
        if (out.refuse) return false;
        out.pieces.push_back(std::move(piece));
        return true;
      },
      [&out] { out.ended = true; }, started);
}

TEST(CallStream, ProgressThenTheResponseAsTheLastEvent) {
  Pushed out;
  auto t0 = CallStream::Clock::time_point{} + 1h;
  auto stream = streamTo(out, t0);
  EXPECT_TRUE(stream->progress("Installing curl", t0));
  EXPECT_TRUE(stream->keepAlive(t0 + 1s, 2s));  // sent a moment ago: nothing
  EXPECT_TRUE(stream->progress("Unpacking curl (8.0) ...", t0 + 1500ms));
  EXPECT_TRUE(stream->keepAlive(t0 + 4s, 2s));  // quiet for 2.5 s: the last message again
  stream->finish("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  stream->finish("again");            // once only
  stream->progress("late", t0 + 5s);  // after the last event: nothing
  const std::vector<std::string> expected = {
      "event: message\ndata: "
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok","progress":1,)"
      R"("message":"Installing curl"}})"
      "\n\n",
      "event: message\ndata: "
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok","progress":2,)"
      R"x("message":"Unpacking curl (8.0) ..."}})x"
      "\n\n",
      "event: message\ndata: "
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok","progress":3,)"
      R"x("message":"Unpacking curl (8.0) ... (still running after 4 s)"}})x"
      "\n\n",
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n",
  };
  EXPECT_EQ(out.pieces, expected);
  EXPECT_TRUE(out.ended);
}

TEST(CallStream, AClientGoneStopsTheEventsButTheStreamStillEnds) {
  // Gone as a push finds it, or as the transport tells (before or after onGone is set).
  enum class Gone { PushRefused, AbandonedFirst, AbandonedLater };
  for (Gone how : {Gone::PushRefused, Gone::AbandonedFirst, Gone::AbandonedLater}) {
    SCOPED_TRACE(static_cast<int>(how));
    Pushed out;
    auto t0 = CallStream::Clock::now();
    auto stream = streamTo(out, t0);
    int told = 0;
    if (how == Gone::AbandonedFirst) stream->abandoned();
    stream->onGone([&] { ++told; });
    if (how == Gone::PushRefused) out.refuse = true;
    if (how == Gone::AbandonedLater) stream->abandoned();
    EXPECT_FALSE(stream->progress("Running", t0));
    EXPECT_TRUE(stream->gone());
    EXPECT_FALSE(stream->keepAlive(t0 + 1h, 2s));
    stream->finish("{}");
    EXPECT_TRUE(out.pieces.empty());
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(told, 1);
  }
}

// The queue of a streamed body holds at most its bound plus one piece: the push that finds the
// bound reached closes the stream as a departed client does (the push is refused, the producer
// is told once, the transport's next pull fails and the connection closes).
TEST(PushedBody, APushPastTheBoundAbandonsTheBody) {
  PushedBody body(10);
  int told = 0;
  body.onAbandon([&] { ++told; });
  EXPECT_TRUE(body.push("12345678"));
  EXPECT_TRUE(body.push("abcdef"));  // 8 queued: under the bound, so this one is taken in
  EXPECT_EQ(body.queuedBytes(), 14u);
  EXPECT_FALSE(body.push("x"));
  EXPECT_TRUE(body.abandoned());
  EXPECT_EQ(told, 1);
  EXPECT_EQ(body.queuedBytes(), 0u);
  EXPECT_FALSE(body.push("y"));
  std::string out;
  EXPECT_THROW(body.pull(out, 1024, [] {}), std::length_error);
  body.abandon();  // the transport lets it go: nothing more happens
  EXPECT_EQ(told, 1);

  // A client that takes what is queued never reaches the bound.
  PushedBody read(10);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(read.push("12345678"));
    out.clear();
    ASSERT_EQ(read.pull(out, 1024, [] {}), BodySource::Pull::Ready);
  }
  EXPECT_FALSE(read.abandoned());
}

// A stream whose client reads nothing: however long the call runs, one keep-alive at most waits
// in its queue; progress messages that keep coming reach the bound, and the call is cancelled
// as for a client that left.
TEST(CallStream, AStreamThatIsNotReadHoldsOneKeepAliveAndStaysUnderTheBound) {
  std::vector<ServerReply> opened;
  ReplyFunction reply = [&](ServerReply r) { opened.push_back(std::move(r)); };
  std::shared_ptr<CallStream> stream = openCallStream(json::value(std::string(200, 't')), reply);
  ASSERT_EQ(opened.size(), 1u);
  auto body = std::dynamic_pointer_cast<PushedBody>(opened[0].source);
  ASSERT_TRUE(body);

  auto calls = RunningCalls::make({.watchEvery = 1h, .keepAliveEvery = 2s, .grace = 100ms});
  auto call = calls->begin("peer 127.0.0.1", json::value(1), nullptr, stream);
  stream->onGone(call->canceller());
  auto t0 = CallStream::Clock::now();
  calls->watch(t0 + 3s);
  const size_t one = body->queuedBytes();
  EXPECT_GT(one, 0u);
  for (int tick = 2; tick < 1000; ++tick) calls->watch(t0 + tick * 3s);
  EXPECT_EQ(body->queuedBytes(), one);  // nothing taken: no second keep-alive
  EXPECT_FALSE(call->control().cancelled());

  // The transport takes it: the next keep-alive goes out.
  std::string out;
  ASSERT_EQ(body->pull(out, 1 << 20, [] {}), BodySource::Pull::Ready);
  EXPECT_EQ(out.size(), one);
  calls->watch(t0 + 4000s);
  EXPECT_GT(body->queuedBytes(), 0u);

  // Progress the client never reads: refused past the bound, and the call is cancelled.
  const std::string line(1000, 'p');
  size_t sent = 0;
  while (stream->progress(line) && sent < 10000) ++sent;
  // Each event holds the line, the token and some 100 bytes more.
  EXPECT_GE(sent, PushedBody::kDefaultMaxQueued / (line.size() + 400));
  EXPECT_LE(sent, PushedBody::kDefaultMaxQueued / line.size() + 1);
  EXPECT_TRUE(stream->gone());
  EXPECT_TRUE(body->abandoned());
  EXPECT_TRUE(call->control().cancelled());
  stream->finish("{}");
}

TEST(RunningCalls, ScopeIsTheKeyOrTheClientsAddress) {
  EXPECT_EQ(callScope(true, "assistant", "127.0.0.1:40000"), "key assistant");
  EXPECT_EQ(callScope(false, "", "127.0.0.1:40000"), "peer 127.0.0.1");
  EXPECT_EQ(callScope(false, "", "[::1]:40000"), "peer ::1");
}

TEST(RunningCalls, ACancellationReachesOnlyItsOwnScopeAndId) {
  auto calls = RunningCalls::make({.watchEvery = 1h, .keepAliveEvery = 1h, .grace = 100ms});
  auto mine = calls->begin("key a", json::value(7), nullptr, nullptr);
  auto text = calls->begin("key a", json::value("7"), nullptr, nullptr);
  auto theirs = calls->begin("key b", json::value(7), nullptr, nullptr);
  EXPECT_EQ(calls->size(), 3u);
  EXPECT_EQ(calls->cancel("key a", json::value(8)), 0u);
  EXPECT_EQ(calls->cancel("key c", json::value(7)), 0u);
  EXPECT_EQ(calls->cancel("key a", json::value(7)), 1u);
  EXPECT_TRUE(mine->control().cancelled());
  EXPECT_FALSE(text->control().cancelled());
  EXPECT_FALSE(theirs->control().cancelled());
  mine.reset();  // finished: a late cancellation matches nothing
  EXPECT_EQ(calls->cancel("key a", json::value(7)), 0u);
  EXPECT_EQ(calls->size(), 2u);
}

// Clients on one key (or one address) all number their requests from the same start: calls of
// request 1 from several sessions, and a cancellation of request 1 with or without a session.
TEST(RunningCalls, ACancellationReachesOnlyTheCallOfItsSession) {
  struct Case {
    const char* what;
    std::vector<std::string> sessions;  // of the running calls of request 1 in "key a"
    std::string cancelledBy;            // the cancellation's session ("" for none)
    size_t cancelled;
    size_t ambiguous;
    std::vector<bool> ended;  // which of the calls it cancelled
  } cases[] = {
      {"same id, another session", {"s1", "s2"}, "s2", 1, 0, {false, true}},
      {"a session none of them came with", {"s1", "s2"}, "s3", 0, 0, {false, false}},
      {"a session never reaches a call without one", {""}, "s1", 0, 0, {false}},
      {"no session, two calls of that id", {"s1", "s2"}, "", 0, 2, {false, false}},
      {"no session, two old clients", {"", ""}, "", 0, 2, {false, false}},
      {"no session, one call without one", {""}, "", 1, 0, {true}},
      {"no session, one call with one", {"s1"}, "", 1, 0, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto calls = RunningCalls::make({.watchEvery = 1h, .keepAliveEvery = 1h, .grace = 100ms});
    std::vector<std::unique_ptr<RunningCalls::Call>> running;
    for (const auto& session : c.sessions)
      running.push_back(calls->begin("key a", json::value(1), nullptr, nullptr, session));
    // Another key's call of the same id and session is never reached.
    auto otherKey = calls->begin("key b", json::value(1), nullptr, nullptr, c.cancelledBy);
    RunningCalls::Cancelled got = calls->cancel("key a", c.cancelledBy, json::value(1));
    EXPECT_EQ(got.cancelled, c.cancelled);
    EXPECT_EQ(got.ambiguous, c.ambiguous);
    for (size_t i = 0; i < running.size(); ++i) EXPECT_EQ(running[i]->control().cancelled(), c.ended[i]) << i;
    EXPECT_FALSE(otherKey->control().cancelled());
  }
}

TEST(RunningCalls, TheWatchCancelsACallWhoseClientLeftAndKeepsStreamsAlive) {
  auto calls = RunningCalls::make({.watchEvery = 1h, .keepAliveEvery = 2s, .grace = 100ms});
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto plain = calls->begin("peer 127.0.0.1", json::value(1), gone, nullptr);
  Pushed out;
  auto t0 = CallStream::Clock::now();
  std::shared_ptr<CallStream> stream = streamTo(out, t0);
  auto streamed = calls->begin("peer 127.0.0.1", json::value(2), nullptr, stream);

  calls->watch(t0 + 3s);
  EXPECT_FALSE(plain->control().cancelled());
  EXPECT_EQ(out.pieces.size(), 1u);  // the keep-alive
  EXPECT_FALSE(streamed->control().cancelled());

  gone->store(true);
  out.refuse = true;
  calls->watch(t0 + 6s);
  EXPECT_TRUE(plain->control().cancelled());
  EXPECT_TRUE(streamed->control().cancelled());
}

int threadCount() {
  std::string status = test::readFile("/proc/self/status");
  size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

// The watch ends a call whose client left while its program runs; an idle watch thread ends, and
// the next call starts one again.
TEST(RunningCalls, TheWatchEndsTheProgramOfAClientThatLeft) {
  auto calls = RunningCalls::make({.watchEvery = 50ms, .keepAliveEvery = 1h, .grace = 200ms, .idleEnd = 100ms});
  const int before = threadCount();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto call = calls->begin("peer 127.0.0.1", json::value(1), gone, nullptr);
    std::thread leaving([gone] {
      std::this_thread::sleep_for(100ms);
      gone->store(true);
    });
    auto start = std::chrono::steady_clock::now();
    {
      CallControlScope scope(&call->control());
      process::RunResult r = process::run({"sleep", "30"}, process::deadlineAfter(20s));
      EXPECT_EQ(r.signal, SIGTERM);
    }
    leaving.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    call.reset();
    EXPECT_TRUE(test::eventually([&] { return threadCount() == before; }, 2s)) << threadCount() << " " << before;
  }
}

// Calls that start, report, are cancelled and end on many threads while the watch runs and the
// transport gives streams up: every call is gone at the end, and nothing races.
TEST(RunningCallsConcurrency, CallsComeAndGoWhileTheWatchRuns) {
  auto calls = RunningCalls::make({.watchEvery = 1ms, .keepAliveEvery = 1ms, .grace = 10ms});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&calls, t] {
      for (int i = 0; i < 200; ++i) {
        auto stream = std::make_shared<CallStream>(
            json::value(i), [](std::string) { return true; }, [] {});
        auto gone = std::make_shared<std::atomic<bool>>(i % 3 == 0);
        auto call = calls->begin("key " + std::to_string(t % 2), json::value(i), gone, stream);
        stream->onGone(call->canceller());
        stream->progress("step");
        if (i % 5 == 0) stream->abandoned();
        calls->cancel("key " + std::to_string((t + 1) % 2), json::value(i));
        stream->finish("{}");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls->size(), 0u);
}

}  // namespace
}  // namespace luma
