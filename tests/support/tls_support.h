// TLS helpers for the tests: a certificate authority and server certificates made with the
// openssl program at test time, and a small blocking TLS client over loopback that verifies the
// server against that authority. Every wait is bounded.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace luma::test {

// A certificate authority in a temporary folder: ca.pem and ca.key.
class TestPKI {
 public:
  TestPKI();
  struct Pair {
    std::string cert;  // PEM certificate (for "localhost", 127.0.0.1 and ::1)
    std::string key;   // PEM private key
  };
  // A server certificate with the serial `serial` (hex digits), signed by the authority;
  // `rsa`: an RSA key instead of P-256.
  Pair issue(const std::string& name, const std::string& serial, bool rsa = false);
  const std::string& caFile() const { return ca_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string ca_;
};

struct TLSClientOptions {
  std::string caFile;
  // Highest and lowest versions offered (0: OpenSSL's defaults), e.g. TLS1_1_VERSION. Offering
  // versions below 1.2 also lowers the client's security level, so that it really offers them
  // and the refusal is the server's.
  int minVersion = 0;
  int maxVersion = 0;
  std::chrono::milliseconds timeout = std::chrono::seconds(3);
  // A pause between the TCP connect and the handshake.
  std::chrono::milliseconds handshakeDelay{0};
};

// One TLS connection to 127.0.0.1:port; the handshake is made in the constructor, and the
// destructor ends the session with close_notify before closing.
class TLSClient {
 public:
  TLSClient(int port, const TLSClientOptions& options);
  // Resumes with the session of `previous` (a ticket it received).
  TLSClient(int port, const TLSClientOptions& options, const TLSClient& previous);
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // Whether the handshake succeeded (the certificate verified against the CA); else error().
  bool ok() const;
  const std::string& error() const;
  std::string serial() const;  // of the server's certificate, hex
  std::string alpn() const;
  std::string version() const;  // "TLSv1.3"
  bool resumed() const;
  // Sends `raw` and reads one response (framed by Content-Length or chunks); nullopt when the connection
  // ends or times out first. The whole response text, head and body.
  std::optional<std::string> exchange(const std::string& raw);
  // Sends raw bytes, without reading.
  bool send(const std::string& raw);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// "GET <path> HTTP/1.1" with Host and nothing else.
std::string httpGet(const std::string& path);

}  // namespace luma::test
