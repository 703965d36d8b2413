#include "support/tls_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <cctype>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/process.h"

namespace luma::test {

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options options;
  options.capture = process::Capture::Combined;
  process::RunResult r = process::run(argv, process::deadlineAfter(std::chrono::seconds(30)), options);
  if (!r.ok()) throw std::runtime_error("openssl " + args[0] + ": " + r.error->message() + "\n" + r.output);
}

std::string lastError() {
  unsigned long code = ERR_peek_last_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace

TestPKI::TestPKI() : ca_(dir_.path() + "/ca.pem") {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           dir_.path() + "/ca.key", "-out", ca_, "-subj", "/CN=luma test CA", "-days", "2"});
}

TestPKI::Pair TestPKI::issue(const std::string& name, const std::string& serial, bool rsa) {
  const std::string base = dir_.path() + "/" + name;
  std::vector<std::string> req = {"req",  "-new",        "-nodes", "-keyout",      base + ".key",
                                  "-out", base + ".csr", "-subj",  "/CN=localhost"};
  if (rsa) {
    req.insert(req.begin() + 2, {"-newkey", "rsa:2048"});
  } else {
    req.insert(req.begin() + 2, {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  }
  openssl(req);
  dir_.write(name + ".ext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
  openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca_, "-CAkey", dir_.path() + "/ca.key", "-set_serial",
           "0x" + serial, "-days", "2", "-extfile", base + ".ext", "-out", base + ".pem"});
  return {base + ".pem", base + ".key"};
}

struct TLSClient::State {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  bool ok = false;
  std::string error;
  std::string buffer;
  ~State() {
    if (ssl && ok) {
      // What the server sent unread (e.g. its session ticket) would make the close a reset;
      // a client that has read everything closes with a FIN after its close_notify.
      char sink[4096];
      while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
};

static void connectTLS(TLSClient::State& s, int port, const TLSClientOptions& o, SSL_SESSION* session) {
  // OpenSSL writes through the socket (alerts) even while reading; a server that has closed must
  // show as a failed call, not end the test process.
  signal(SIGPIPE, SIG_IGN);
  s.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(s.ctx, o.caFile.c_str(), nullptr) != 1) {
    s.error = "CA: " + lastError();
    return;
  }
  if (o.minVersion != 0 && o.minVersion < TLS1_2_VERSION) {
    SSL_CTX_set_security_level(s.ctx, 0);
    SSL_CTX_set_cipher_list(s.ctx, "DEFAULT:@SECLEVEL=0");
  }
  if (o.minVersion != 0) SSL_CTX_set_min_proto_version(s.ctx, o.minVersion);
  if (o.maxVersion != 0) SSL_CTX_set_max_proto_version(s.ctx, o.maxVersion);
  static const unsigned char kALPN[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(s.ctx, kALPN, sizeof kALPN - 1);

  s.fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(o.timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((o.timeout.count() % 1000) * 1000);
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    s.error = "connect failed";
    return;
  }
  if (o.handshakeDelay.count() > 0) std::this_thread::sleep_for(o.handshakeDelay);
  s.ssl = SSL_new(s.ctx);
  SSL_set_fd(s.ssl, s.fd);
  SSL_set_tlsext_host_name(s.ssl, "localhost");
  SSL_set1_host(s.ssl, "localhost");
  if (session) SSL_set_session(s.ssl, session);
  if (SSL_connect(s.ssl) != 1) {
    s.error = lastError();
    return;
  }
  s.ok = true;
}

TLSClient::TLSClient(int port, const TLSClientOptions& options) : state_(std::make_unique<State>()) {
  connectTLS(*state_, port, options, nullptr);
}

TLSClient::TLSClient(int port, const TLSClientOptions& options, const TLSClient& previous)
    : state_(std::make_unique<State>()) {
  SSL_SESSION* session = previous.state_->ssl ? SSL_get1_session(previous.state_->ssl) : nullptr;
  connectTLS(*state_, port, options, session);
  if (session) SSL_SESSION_free(session);
}

TLSClient::~TLSClient() = default;

bool TLSClient::ok() const { return state_->ok; }
const std::string& TLSClient::error() const { return state_->error; }

std::string TLSClient::serial() const {
  if (!state_->ok) return "";
  X509* cert = SSL_get1_peer_certificate(state_->ssl);
  if (!cert) return "";
  std::string out;
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr)) {
    char* hex = BN_bn2hex(bn);
    out = hex;
    OPENSSL_free(hex);
    BN_free(bn);
  }
  X509_free(cert);
  return out;
}

std::string TLSClient::alpn() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  if (state_->ssl) SSL_get0_alpn_selected(state_->ssl, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string TLSClient::version() const { return state_->ssl ? SSL_get_version(state_->ssl) : ""; }

bool TLSClient::resumed() const { return state_->ssl && SSL_session_reused(state_->ssl) == 1; }

bool TLSClient::send(const std::string& raw) {
  if (!state_->ok) return false;
  return SSL_write(state_->ssl, raw.data(), static_cast<int>(raw.size())) == static_cast<int>(raw.size());
}

std::optional<std::string> TLSClient::exchange(const std::string& raw) {
  if (!send(raw)) return std::nullopt;
  std::string& buf = state_->buffer;
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      std::string head = buf.substr(0, end);
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(tolower(c));
      size_t at = lower.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
      const bool chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
      if (chunked) {
        // Whole once the chunk of size 0 and the empty line after it are in.
        size_t chunk = end + 4;
        for (;;) {
          size_t lineEnd = buf.find("\r\n", chunk);
          if (lineEnd == std::string::npos) break;
          size_t next = lineEnd + 2 + std::stoul(buf.substr(chunk, lineEnd - chunk), nullptr, 16) + 2;
          if (buf.size() < next) break;
          if (next == lineEnd + 4) {
            std::string out = buf.substr(0, next);
            buf.erase(0, next);
            return out;
          }
          chunk = next;
        }
      } else if (buf.size() >= end + 4 + length) {
        std::string out = buf.substr(0, end + 4 + length);
        buf.erase(0, end + 4 + length);
        return out;
      }
    }
    char chunk[16384];
    int n = SSL_read(state_->ssl, chunk, sizeof chunk);
    if (n <= 0) {
      ERR_clear_error();
      return std::nullopt;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::string httpGet(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

}  // namespace luma::test
