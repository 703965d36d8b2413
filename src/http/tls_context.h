// The definition of TLSContext (see http/tls.h), for the TLS code and the HTTP transport only:
// it pulls in the OpenSSL and Asio SSL headers.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace luma {

class TLSContext {
 public:
  TLSContext() : ssl(boost::asio::ssl::context::tls_server) {}
  // Handshakes only read it; OpenSSL's context is safe to share between connections.
  mutable boost::asio::ssl::context ssl;
  std::string description;  // for the log
};

}  // namespace luma
