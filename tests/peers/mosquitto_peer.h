// A real MQTT broker (mosquitto) on 127.0.0.1 with up to three listeners:
// anonymous plain, plain with user name and password, and TLS with a test
// authority generated on the spot. Plus mosquitto_sub as a subscriber.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tests/peers/process.h"
#include "tests/peers/temp_dir.h"

namespace kivora::peers {

// A certificate authority and a server certificate for the given subject
// alternative names, made with the openssl command in `dir`.
struct TestCertificates {
  std::string caFile;
  std::string serverCert;
  std::string serverKey;
};
TestCertificates makeTestCertificates(const TempDir& dir, const std::string& subjectAltName);

struct MosquittoOptions {
  std::optional<std::pair<std::string, std::string>> user;  // a listener with a password file
  bool tls = false;                                         // a TLS listener
  std::string tlsSubjectAltName = "DNS:localhost,IP:127.0.0.1";
};

class MosquittoPeer {
 public:
  using Options = MosquittoOptions;
  explicit MosquittoPeer(Options options = {});
  ~MosquittoPeer();

  uint16_t port() const { return port_; }
  uint16_t authPort() const { return authPort_; }
  uint16_t tlsPort() const { return tlsPort_; }
  const TestCertificates& certificates() const { return certs_; }

 private:
  TempDir dir_;
  TestCertificates certs_;
  uint16_t port_ = 0;
  uint16_t authPort_ = 0;
  uint16_t tlsPort_ = 0;
  std::unique_ptr<ChildProcess> broker_;
};

// mosquitto_sub on one topic; ready once the broker confirmed the
// subscription.
class MqttSubscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
  };
  MqttSubscriber(uint16_t port, const std::string& topic);
  std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kivora::peers
