// The tool calls running right now, each with its CallControl, so that a cancellation reaches
// them: a notifications/cancelled naming the call's request id, or a client that closed its
// connection (the request's clientGone flag, or a streamed reply the client no longer reads).
// A cancellation ends the call's read-only programs (CallControl::cancel); host-changing work
// goes on.
//
// Request ids are the client's own and not unique across clients, so a call is known by its
// scope as well (callScope: the key's name, or with no keys the client's address), and by the
// session id its request came with (Mcp-Session-Id; "" for none), since clients that share a key
// or an address (a gateway, a tunnel) all number their requests from the same start. A
// cancellation reaches only calls of its own scope: one that names a session only the calls of
// that session; one that names none the one call of that id, and nothing when several match
// (it cannot tell whose it is). One that matches nothing is ignored.
//
// One watch thread, started with a call, checks the running calls every watchEvery:
// a call whose client is gone is cancelled, and a streamed call that sent nothing for
// keepAliveEvery sends its last progress message again. Always held by a shared_ptr (make()).
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/call_control.h"
#include "base/json.h"
#include "mcp/calls/call_stream.h"

namespace luma {

// Whose call it is: "key NAME" for a server with keys, else "peer ADDRESS" (the client's
// address without its port).
std::string callScope(bool keyed, std::string_view keyName, std::string_view peer);

class RunningCalls : public std::enable_shared_from_this<RunningCalls> {
 public:
  struct Settings {
    std::chrono::milliseconds watchEvery{200};
    std::chrono::milliseconds keepAliveEvery{2000};
    // SIGTERM, then SIGKILL after this: the grace a stop of the service gives read-only work.
    std::chrono::milliseconds grace{2000};
    // The watch thread ends after this long without calls (and starts again with the next one),
    // so that an idle server holds no thread for it.
    std::chrono::milliseconds idleEnd{5000};
  };
  static std::shared_ptr<RunningCalls> make(Settings settings);
  static std::shared_ptr<RunningCalls> make() { return make(Settings{}); }
  ~RunningCalls();
  RunningCalls(const RunningCalls&) = delete;
  RunningCalls& operator=(const RunningCalls&) = delete;

  struct Entry;
  // A running call, known from begin() until this handle goes.
  class Call {
   public:
    Call(std::shared_ptr<RunningCalls> owner, std::shared_ptr<Entry> entry);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    CallControl& control();
    // Cancels this call when run, from any thread, for as long as the call runs (then nothing).
    std::function<void()> canceller() const;

   private:
    std::shared_ptr<RunningCalls> owner_;
    std::shared_ptr<Entry> entry_;
  };

  // Registers a call of `scope` with request `id`. `clientGone`: the transport's flag (null when
  // nobody watches); `stream`: the call's streamed reply, or null for a single JSON reply;
  // `session`: the session id the request came with ("" for none).
  std::unique_ptr<Call> begin(std::string scope, const json::value& id,
                              std::shared_ptr<const std::atomic<bool>> clientGone, std::shared_ptr<CallStream> stream,
                              std::string session = {});

  struct Cancelled {
    size_t cancelled = 0;  // the calls cancelled
    size_t ambiguous = 0;  // the calls left running: the cancellation named no session and matched them all
  };
  // Cancels the running call of `scope` with request id `id` from `session` (see above).
  Cancelled cancel(std::string_view scope, std::string_view session, const json::value& id);
  // The same without a session; returns how many calls were cancelled.
  size_t cancel(std::string_view scope, const json::value& id) { return cancel(scope, {}, id).cancelled; }
  // One round of the watch (the watch thread runs it; tests call it with their own clock).
  void watch(std::chrono::steady_clock::time_point now);
  size_t size() const;

 private:
  explicit RunningCalls(Settings settings);
  void end(const Entry* entry);
  void watchLoop();

  const Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Entry>> calls_;
  bool stopping_ = false;
  bool watching_ = false;  // the watch thread runs (it may still be ending when false)
  std::thread watcher_;
};

}  // namespace luma
