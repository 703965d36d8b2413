// TLS for the MCP port: the server context of one certificate pair, loaded and checked from the
// files the configuration names, and the holder that swaps it on reload.
//
// A context accepts TLS 1.2 (unless min_version is "1.3") and 1.3, ECDHE key exchange with AEAD
// ciphers only, ALPN "http/1.1", and resumption through session tickets. The key must be PEM and
// unencrypted (no passphrase is ever asked for). Both files are read whole, each at most 1 MiB,
// and must be regular files.
//
// Thread safety: a TLSContext is immutable once loaded and may be shared by any number of
// connections; TLSCredentials may be read and reloaded from any thread at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace luma {

// One loaded certificate pair with its settings. Defined in http/tls_context.h, which only the
// TLS code and the HTTP transport include.
class TLSContext;

// The files and version that one context is built from.
struct TLSFiles {
  std::string certFile;
  std::string keyFile;
  std::string minVersion;  // "1.2", "1.3", or empty for "1.2"
};

// The TLS files of the settings (mcp.tls.*).
TLSFiles tlsFiles(const TLSConfig& settings);

// Whether `files` asks for TLS at all (either file set; only one set is refused by the loader).
bool tlsWanted(const TLSFiles& files);

// Builds the context for `files`. Errors name the setting and the file with the reason:
// "mcp.tls.key_file is set but mcp.tls.cert_file is not",
// "mcp.tls.cert_file /x.pem: open /x.pem: no such file or directory",
// "mcp.tls.cert_file /x.pem: no certificate found (not PEM?)",
// "mcp.tls.key_file /k.pem: does not match the certificate in /x.pem (key values mismatch)",
// "mcp.tls.min_version \"1.1\": must be \"1.2\" or \"1.3\"".
Result<std::shared_ptr<const TLSContext>> loadTLSContext(const TLSFiles& files);

// The start-up check of the settings (mcp.tls.*): null when TLS is not configured (plain HTTP),
// else the loaded context; the errors of loadTLSContext, and a bad min_version also without files.
Result<std::shared_ptr<const TLSContext>> loadTLSContext(const TLSConfig& settings);

// The pair in force for new connections. Connections hold the context they started with, so a
// reload never touches them.
class TLSCredentials {
 public:
  TLSCredentials(TLSFiles files, std::shared_ptr<const TLSContext> initial);

  std::shared_ptr<const TLSContext> current() const;
  // Reads both files again; on success new connections use the new pair. On failure the pair in
  // force stays and the loader's error is returned.
  Status reload();
  // "subject CN ..., serial ..., expires ..." of the pair in force, for the log.
  std::string describe() const;

 private:
  const TLSFiles files_;
  mutable std::mutex mutex_;
  std::shared_ptr<const TLSContext> current_;
};

}  // namespace luma
