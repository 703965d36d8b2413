#include "http/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/unique_fd.h"
#include "http/tls_context.h"

namespace luma {
namespace {

constexpr size_t kMaxPEMBytes = size_t{1} << 20;

// TLS 1.2 suites: ECDHE only (forward secrecy), AEAD only (no CBC, RC4, 3DES). TLS 1.3 keeps
// OpenSSL's suites, which are all of that kind.
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// OpenSSL's reason for the last failure on this thread ("key values mismatch"), and the queue
// emptied so that no stale error reaches the next operation.
std::string takeOpenSSLError() {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : fmt::format("error {:#x}", code);
  } else {
    reason = "unknown error";
  }
  ERR_clear_error();
  return reason;
}

// The whole of a regular file of at most kMaxPEMBytes. Opened without blocking, so that a FIFO
// or a device named by mistake cannot hang the start or a reload.
Result<std::string> readPEMFile(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return errnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return Error("read " + path + ": is a directory");
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxPEMBytes)
    return Error(fmt::format("{}: larger than {} bytes", path, kMaxPEMBytes));
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("read " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

BIOPtr memoryBIO(const std::string& data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Never asks for a passphrase: an encrypted key fails to load instead of waiting on a terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// Offers "http/1.1" when the client lists it; otherwise no protocol is agreed.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  constexpr std::string_view kHTTP11 = "http/1.1";
  for (unsigned int i = 0; i < inLength;) {
    unsigned int n = in[i];
    if (i + 1 + n > inLength) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == kHTTP11) {
      *out = in + i + 1;
      *outLength = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// "subject CN=host, serial 1A, expires Mar  1 12:00:00 2027 GMT".
std::string describeCertificate(X509* cert) {
  BIOPtr subject(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(subject.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  std::string serial = "?";
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  BIOPtr expires(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(expires.get(), X509_get0_notAfter(cert));
  return fmt::format("subject {}, serial {}, expires {}", bioText(subject.get()), serial, bioText(expires.get()));
}

Error fileError(std::string_view setting, const std::string& path, std::string_view why) {
  return Error(fmt::format("{} {}: {}", setting, path, why));
}

Status checkMinVersion(const std::string& v) {
  if (v.empty() || v == "1.2" || v == "1.3") return {};
  return Error(fmt::format("mcp.tls.min_version \"{}\": must be \"1.2\" or \"1.3\"", v));
}

}  // namespace

TLSFiles tlsFiles(const TLSConfig& settings) { return {settings.CertFile, settings.KeyFile, settings.MinVersion}; }

bool tlsWanted(const TLSFiles& files) { return !files.certFile.empty() || !files.keyFile.empty(); }

Result<std::shared_ptr<const TLSContext>> loadTLSContext(const TLSFiles& files) {
  ERR_clear_error();
  if (Status s = checkMinVersion(files.minVersion); !s) return s.error();
  if (files.certFile.empty() && !files.keyFile.empty())
    return Error("mcp.tls.key_file is set but mcp.tls.cert_file is not");
  if (!files.certFile.empty() && files.keyFile.empty())
    return Error("mcp.tls.cert_file is set but mcp.tls.key_file is not");
  if (files.certFile.empty()) return Error("mcp.tls.cert_file and mcp.tls.key_file are not set");

  Result<std::string> certPEM = readPEMFile(files.certFile);
  if (!certPEM) return fileError("mcp.tls.cert_file", files.certFile, certPEM.error().message());
  Result<std::string> keyPEM = readPEMFile(files.keyFile);
  if (!keyPEM) return fileError("mcp.tls.key_file", files.keyFile, keyPEM.error().message());

  auto context = std::make_shared<TLSContext>();
  SSL_CTX* ctx = context->ssl.native_handle();

  // The certificate, then its chain.
  BIOPtr certBIO = memoryBIO(*certPEM);
  X509Ptr leaf(PEM_read_bio_X509_AUX(certBIO.get(), nullptr, noPassphrase, nullptr));
  if (!leaf) {
    takeOpenSSLError();
    return fileError("mcp.tls.cert_file", files.certFile, "no certificate found (not PEM?)");
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
    return fileError("mcp.tls.cert_file", files.certFile, takeOpenSSLError());
  for (;;) {
    X509Ptr extra(PEM_read_bio_X509(certBIO.get(), nullptr, noPassphrase, nullptr));
    if (!extra) break;
    if (SSL_CTX_add0_chain_cert(ctx, extra.get()) != 1)
      return fileError("mcp.tls.cert_file", files.certFile, "chain: " + takeOpenSSLError());
    (void)extra.release();  // owned by the context now
  }
  // The chain ends at the end of the text ("no start line"); anything else is a broken block.
  unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
    return fileError("mcp.tls.cert_file", files.certFile, "chain: " + takeOpenSSLError());
  ERR_clear_error();

  BIOPtr keyBIO = memoryBIO(*keyPEM);
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    std::string reason = takeOpenSSLError();
    return fileError("mcp.tls.key_file", files.keyFile, "no private key found (not PEM, or encrypted): " + reason);
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    std::string reason = takeOpenSSLError();
    return fileError("mcp.tls.key_file", files.keyFile,
                     fmt::format("does not match the certificate in {} ({})", files.certFile, reason));
  }

  SSL_CTX_set_min_proto_version(ctx, files.minVersion == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION);
  // No compression (CRIME), no renegotiation (a client could make the server redo handshakes),
  // the server's order of ciphers.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(ctx, kCiphers12) != 1) return Error("TLS cipher list: " + takeOpenSSLError());
  // Idle connections give their read and write buffers back (about 34 KiB each).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Resumption through tickets only: the keys live in this context, nothing is stored per
  // session, so a flood of handshakes costs no memory.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);

  context->description = describeCertificate(leaf.get());
  ERR_clear_error();
  return std::shared_ptr<const TLSContext>(std::move(context));
}

Result<std::shared_ptr<const TLSContext>> loadTLSContext(const TLSConfig& settings) {
  TLSFiles files = tlsFiles(settings);
  if (Status s = checkMinVersion(files.minVersion); !s) return s.error();
  if (!tlsWanted(files)) return std::shared_ptr<const TLSContext>();
  return loadTLSContext(files);
}

TLSCredentials::TLSCredentials(TLSFiles files, std::shared_ptr<const TLSContext> initial)
    : files_(std::move(files)), current_(std::move(initial)) {}

std::shared_ptr<const TLSContext> TLSCredentials::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Status TLSCredentials::reload() {
  Result<std::shared_ptr<const TLSContext>> loaded = loadTLSContext(files_);
  if (!loaded) return loaded.error();
  std::lock_guard lock(mutex_);
  current_ = std::move(*loaded);
  return {};
}

std::string TLSCredentials::describe() const {
  std::shared_ptr<const TLSContext> c = current();
  return c ? c->description : std::string();
}

}  // namespace luma
