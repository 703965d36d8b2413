/*
 * Hands the listening server from run() to the other threads: run() stores it under the lock, then
 * serves without the lock, so stop(), connectionCount() and post() can reach it meanwhile.
 */
#include "app/mcp_runner.h"

namespace luma {

Status MCPRunner::run() {
  Result<std::unique_ptr<ServingMCPServer>> listening = server_.listen();
  if (!listening) return listening.error();
  ServingMCPServer* serving = nullptr;
  {
    std::lock_guard lock(mu_);
    // A stop() that came before the server was stored found nothing to stop and left just the
    // flag.
    if (stopping_) return {};
    serving_ = std::move(*listening);
    // The raw pointer stays valid because serving_ is not reset after this.
    serving = serving_.get();
  }
  Status served = serving->serve();
  std::lock_guard lock(mu_);
  // Serving always ends with an error; after stop() that is the expected end.
  return stopping_ ? Status() : served;
}

void MCPRunner::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  if (serving_) serving_->stop();
}

size_t MCPRunner::connectionCount() const {
  std::lock_guard lock(mu_);
  return serving_ ? serving_->connectionCount() : 0;
}

bool MCPRunner::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!serving_) return false;
  serving_->post(std::move(fn));
  return true;
}

}  // namespace luma
