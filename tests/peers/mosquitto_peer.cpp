/*
 * Starts MQTT test peers: makeTestCertificates builds a throwaway CA and server certificate with
 * openssl, MosquittoPeer writes a mosquitto config and starts the broker as a child process, and
 * MqttSubscriber runs mosquitto_sub and turns its verbose output into messages. The broker always
 * has an anonymous listener, plus a password listener when a user is given and a TLS listener when
 * tls is set, each on its own port. A tool that exits with an error, or a process that never
 * prints its ready line in time, throws, with the captured output in the message.
 */
#include "tests/peers/mosquitto_peer.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "tests/peers/tcp_peer.h"

namespace kivora::peers {

namespace {

// A nonzero exit throws with the tool's stderr, so the peer fails in its constructor instead of
// running half set up.
void run(const std::vector<std::string>& argv) {
  auto result = runCommand(argv);
  if (result.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
}

}  // namespace

// Three openssl steps: a self-signed CA with key-signing usage, valid two days; a new server key
// and request for CN=localhost; and that request signed by the CA with the extension file, which
// supplies the subjectAltName clients check. ca.key, server.csr and server.ext stay in dir.
TestCertificates makeTestCertificates(const TempDir& dir, const std::string& subjectAltName) {
  TestCertificates certs{dir.file("ca.crt"), dir.file("server.crt"), dir.file("server.key")};
  const std::string caKey = dir.file("ca.key");
  const std::string csr = dir.file("server.csr");
  const std::string ext = dir.file("server.ext");
  std::ofstream(ext) << "subjectAltName=" << subjectAltName
                     << "\n"
                        "basicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n";
  // -nodes writes the keys unencrypted, so openssl never asks for a pass phrase.
  run({"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       caKey,
       "-out",
       certs.caFile,
       "-days",
       "2",
       "-subj",
       "/CN=Kivora Light Test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       certs.serverKey, "-out", csr, "-subj", "/CN=localhost"});
  run({"openssl", "x509", "-req", "-in", csr, "-CA", certs.caFile, "-CAkey", caKey, "-CAcreateserial", "-out",
       certs.serverCert, "-days", "2", "-extfile", ext});
  return certs;
}

MosquittoPeer::MosquittoPeer(Options options) {
  port_ = freeLoopbackPort();
  // per_listener_settings makes allow_anonymous and password_file apply to each listener on its
  // own, so the plain listener stays anonymous while the password listener refuses anonymous
  // clients.
  std::string config =
      "per_listener_settings true\nlog_dest stderr\nconnection_messages false\npersistence false\n";
  // As root, mosquitto would switch to its own user and lose the files here.
  if (geteuid() == 0) config += "user root\n";
  config += "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\n";
  if (options.user) {
    authPort_ = freeLoopbackPort();
    const std::string passwords = dir_.file("passwords");
    // -c creates the password file and -b takes the password from the command line.
    run({"mosquitto_passwd", "-b", "-c", passwords, options.user->first, options.user->second});
    config += "listener " + std::to_string(authPort_) + " 127.0.0.1\nallow_anonymous false\npassword_file " +
              passwords + "\n";
  }
  if (options.tls) {
    certs_ = makeTestCertificates(dir_, options.tlsSubjectAltName);
    tlsPort_ = freeLoopbackPort();
    // The TLS listener asks for no client certificate; clients verify the server with
    // certs_.caFile.
    config += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\nallow_anonymous true\ncertfile " +
              certs_.serverCert + "\nkeyfile " + certs_.serverKey + "\n";
  }
  const std::string configFile = dir_.file("mosquitto.conf");
  std::ofstream(configFile) << config;
  broker_ = std::make_unique<ChildProcess>(std::vector<std::string>{"mosquitto", "-c", configFile});
  std::string seen;
  // Readiness is a stderr line containing " running", which log_dest stderr makes visible;
  // everything read while waiting goes into the error.
  if (!broker_->waitForLine(ChildProcess::Stream::Err, " running", std::chrono::seconds(10), &seen))
    throw std::runtime_error("mosquitto did not start:\n" + seen);
}

MosquittoPeer::~MosquittoPeer() {
  broker_->stop();
}

MqttSubscriber::MqttSubscriber(uint16_t port, const std::string& topic) {
  // Line-buffered: its debug lines would otherwise wait for the first message.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"stdbuf", "-oL", "mosquitto_sub", "-d",
                                                                     "-v", "-h", "127.0.0.1", "-p",
                                                                     std::to_string(port), "-t", topic});
  std::string seen;
  // Waiting for SUBACK means a message published after the constructor returns is delivered to
  // this subscriber.
  if (!process_->waitForLine(ChildProcess::Stream::Out, "received SUBACK", std::chrono::seconds(10), &seen))
    throw std::runtime_error("mosquitto_sub did not subscribe:\n" + seen);
}

// Returns nullopt when the deadline passes, the output ends, or the payload line does not arrive
// in time; any line before the PUBLISH line is skipped.
std::optional<MqttSubscriber::Message> MqttSubscriber::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  // "Client ... received PUBLISH (d0, q0, r1, m0, 'topic', ... (2 bytes))"
  // then "topic payload".
  while (left().count() > 0) {
    auto line = process_->readLine(ChildProcess::Stream::Out, left());
    if (!line) return std::nullopt;
    auto at = line->find("received PUBLISH (");
    if (at == std::string::npos) continue;
    Message message;
    // The retained flag comes from "r1" in the debug line.
    message.retained = line->find(", r1,", at) != std::string::npos;
    auto body = process_->readLine(ChildProcess::Stream::Out, left());
    if (!body) return std::nullopt;
    // Everything after the first space is the payload; a line with no space is all topic with an
    // empty payload.
    auto space = body->find(' ');
    message.topic = body->substr(0, space);
    message.payload = space == std::string::npos ? std::string() : body->substr(space + 1);
    return message;
  }
  return std::nullopt;
}

}  // namespace kivora::peers
