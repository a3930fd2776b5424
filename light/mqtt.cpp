/*
 * Sends one MQTT publish to a broker, over plain TCP or TLS. mqttExchange turns the configuration
 * into a fixed list of steps: write CONNECT, read and check a four-byte CONNACK, write PUBLISH,
 * then a final two-byte write marked optional. Plain connections run those steps through the
 * shared TCP exchange. TLS connections connect the same way, then wrap the socket in a Channel
 * whose OpenSSL session reads and writes through a custom BIO on that socket. Client contexts are
 * cached per CA file across calls, under a mutex.
 */
#include "light/mqtt.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "light/light_config.h"
#include "light/tcp_exchange.h"

namespace kivora::light {

namespace {

// --- TLS over the connected socket --------------------------------------

// The socket as OpenSSL sees it: plain send and recv without SIGPIPE, each
// bound by the socket's own read and write limits.
struct SocketBioState {
  // Set once by Channel's constructor; the BIO only sends and receives on this descriptor, and the
  // TcpSocket keeps it.
  int fd = -1;
  // errno of the last failed send or recv, read by tlsErrorText when OpenSSL reports a system
  // error with nothing queued.
  int lastErrno = 0;
};

int bioWrite(BIO* bio, const char* data, int length) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  // Retry flags are never set, so any failure, a timeout included, is final for OpenSSL rather
  // than a retry.
  BIO_clear_retry_flags(bio);
  while (true) {
    ssize_t n = ::send(state->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    state->lastErrno = errno;
    return -1;
  }
}

int bioRead(BIO* bio, char* data, int length) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  while (true) {
    ssize_t n = ::recv(state->fd, data, static_cast<size_t>(length), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    state->lastErrno = errno;
    return -1;
  }
}

// OpenSSL flushes during the handshake; writes are already on the socket.
long bioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketBioMethod() {
  // Built on first use and kept for the process; a static local's initializer runs once even with
  // concurrent callers.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kivora socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

std::string openSslErrorText() {
  // Reports the oldest queued error, then clears the queue so that later calls start fresh.
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(code);
  ERR_clear_error();
  return reason ? reason : "TLS error " + std::to_string(code);
}

// The client context for one extra CA file (or none), made once and shared
// by every connection after: loading the system's authorities is tens of
// milliseconds of CPU, which each command paid. Made again when the file
// changes; a context that could not be made is not kept.
Result<std::shared_ptr<SSL_CTX>> clientContext(const std::string& extraCaFile) {
  struct Kept {
    std::filesystem::file_time_type written;
    std::shared_ptr<SSL_CTX> ctx;
  };
  static std::mutex mutex;
  static std::map<std::string, Kept> kept;
  std::error_code ec;
  // The file's write time decides reuse; if it cannot be read, ec is set and the context is built
  // but neither reused nor kept.
  const auto written =
      extraCaFile.empty() ? std::filesystem::file_time_type() : std::filesystem::last_write_time(extraCaFile, ec);
  std::lock_guard lock(mutex);
  // Example: the same CA file, unchanged since the last call, returns the kept context. Once the
  // file is rewritten, its time differs and a new context replaces the entry.
  if (auto it = kept.find(extraCaFile); it != kept.end() && !ec && it->second.written == written) return it->second.ctx;
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SslCtxDeleter{});
  if (!ctx) return fail("MQTT TLS init failed: " + openSslErrorText());
  // Contexts refuse anything older than TLS 1.2 and verify the peer against the system's
  // authorities plus the optional file.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return fail("MQTT TLS init failed: " + openSslErrorText());
  if (!extraCaFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), extraCaFile.c_str(), nullptr) != 1)
    return fail("MQTT TLS init failed: cannot load CA file " + extraCaFile + ": " + openSslErrorText());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!ec) kept[extraCaFile] = Kept{written, ctx};
  return ctx;
}

bool isIpAddress(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The connection of one exchange, plain or TLS.
class Channel {
 public:
  explicit Channel(TcpSocket socket) : socket_(std::move(socket)) { bioState_.fd = socket_.fd(); }
  ~Channel() {
    // A close notice is sent only after a completed handshake. ssl_ is declared after socket_ and
    // bioState_, so it is freed before them while its BIO can still use both.
    if (ssl_ && handshakeDone_) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
    }
    ERR_clear_error();
  }

  Status startTls(const std::string& host, const LightSettings& settings) {
    auto ctx = clientContext(settings.mqttExtraCaFile);
    if (!ctx) return ctx.takeError();
    ctx_ = std::move(*ctx);
    ERR_clear_error();
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return fail("MQTT TLS init failed: " + openSslErrorText());
    // An IP address is checked against the certificate's IP entries; a name is sent as SNI and
    // checked as the certificate's host name.
    bool named = isIpAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) == 1
                                   : SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1 &&
                                         SSL_set1_host(ssl_.get(), host.c_str()) == 1;
    if (!named) return fail("MQTT TLS init failed: " + openSslErrorText());
    BIO* bio = BIO_new(socketBioMethod());
    if (!bio) return fail("MQTT TLS init failed: " + openSslErrorText());
    BIO_set_data(bio, &bioState_);
    // The same BIO serves reading and writing, and the SSL object takes it over.
    SSL_set_bio(ssl_.get(), bio, bio);
    return okStatus();
  }

  Status write(const uint8_t* bytes, size_t size) {
    if (!ssl_) return socket_.writeAll(bytes, size);
    // The handshake runs on the first write, which in an MQTT exchange is the CONNECT packet.
    if (!handshakeDone_) {
      ERR_clear_error();
      int rc = SSL_connect(ssl_.get());
      if (rc != 1) return fail(tlsErrorText(rc));
      handshakeDone_ = true;
    }
    size_t done = 0;
    while (done < size) {
      ERR_clear_error();
      size_t written = 0;
      int rc = SSL_write_ex(ssl_.get(), bytes + done, size - done, &written);
      if (rc != 1) return fail(tlsErrorText(rc));
      done += written;
    }
    return okStatus();
  }

  Status readExact(uint8_t* data, size_t size) {
    if (!ssl_) return socket_.readExact(data, size);
    while (size > 0) {
      ERR_clear_error();
      size_t got = 0;
      int rc = SSL_read_ex(ssl_.get(), data, size, &got);
      if (rc != 1) return fail(tlsErrorText(rc));
      data += got;
      size -= got;
    }
    return okStatus();
  }

 private:
  std::string tlsErrorText(int rc) {
    const int error = SSL_get_error(ssl_.get(), rc);
    const long verify = SSL_get_verify_result(ssl_.get());
    // A failed certificate check during the handshake is reported by its verification reason ahead
    // of the SSL error.
    if (verify != X509_V_OK && !handshakeDone_) {
      ERR_clear_error();
      return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
    if (error == SSL_ERROR_ZERO_RETURN) return "connection closed by peer";
    // A system error with nothing queued is either the BIO's saved errno or, when none was saved,
    // an end of stream.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return bioState_.lastErrno != 0 ? osErrorText(bioState_.lastErrno) : "connection closed by peer";
    return openSslErrorText();
  }

  TcpSocket socket_;
  SocketBioState bioState_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  bool handshakeDone_ = false;
};

}  // namespace

bool validTlsServerName(const std::string& host) {
  // IP literals skip the name rules. Names allow one trailing dot and 253 characters in all. Their
  // dot-separated labels must have 1 to 63 letters, digits, hyphens or underscores, and must
  // neither start nor end with a hyphen.
  if (isIpAddress(host)) return true;
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // Example: "a..b" fails on its empty middle label; after the last label, start passes the size
  // and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    const size_t length = end - start;
    if (length == 0 || length > 63) return false;
    if (name[start] == '-' || name[end - 1] == '-') return false;
    for (size_t i = start; i < end; ++i) {
      const char c = name[i];
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

Result<TcpExchange> mqttExchange(const MqttConfig& config) {
  TcpExchange exchange;
  exchange.host = config.host;
  exchange.port = config.port;
  exchange.notFoundPrefix = "MQTT broker not found: ";
  exchange.resolvePrefix = "MQTT resolve failed: ";
  exchange.connectPrefix = "MQTT connect failed: ";
  // The client id gets a millisecond-time suffix; a packet that cannot be built fails before any
  // connection.
  auto connect = mqttConnectPacket("kivora-billiard-" + unixMillis(), config.username, config.password);
  if (!connect) return connect.takeError();
  auto publish = mqttPublishPacket(config.topic, config.payload, config.retain);
  if (!publish) return publish.takeError();
  exchange.steps.push_back(TcpStep::write(std::move(connect).value(), "MQTT write CONNECT failed: "));
  exchange.steps.push_back(TcpStep::read(4, "MQTT read CONNACK failed: ", checkConnack));
  exchange.steps.push_back(TcpStep::write(std::move(publish).value(), "MQTT write PUBLISH failed: "));
  exchange.steps.push_back(TcpStep::write({0xE0, 0x00}, "", /*optional=*/true));
  return exchange;
}

Status runMqtt(const MqttConfig& config, const LightSettings& settings) {
  auto exchange = mqttExchange(config);
  if (!exchange) return exchange.takeError();
  if (!config.useTls) return runTcpExchange(*exchange, settings);

  auto connected = connectForExchange(*exchange, settings);
  if (!connected) return connected.takeError();
  Channel channel(std::move(connected).value());
  // The host name is checked once the socket is connected and before any TLS setup.
  if (!validTlsServerName(config.host)) return fail("Invalid TLS host name: " + config.host);
  if (auto started = channel.startTls(config.host, settings); !started) return started;
  // Writes go straight to the socket (the TLS channel's BIO buffers nothing).
  return runTcpSteps(exchange->steps,
                     ByteStream{
                         [&channel](const uint8_t* data, size_t size) { return channel.write(data, size); },
                         [&channel](uint8_t* data, size_t size) { return channel.readExact(data, size); },
                     });
}

Status switchMqtt(const Json& config, bool on, const LightSettings& settings) {
  // Reads the JSON configuration with the on state, then runs it; reading errors return before any
  // connection.
  auto mqtt = readMqttConfig(config, on);
  if (!mqtt) return mqtt.takeError();
  return runMqtt(*mqtt, settings);
}

}  // namespace kivora::light
