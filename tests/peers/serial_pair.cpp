/*
 * Runs socat to link two pseudo-terminals under names in a temporary directory, waits until socat
 * reports it is transferring, and opens the peer end in raw mode. Tests then either read bytes
 * from the peer with read(), or hand the peer to a thread started by answerModbus that cuts
 * incoming bytes into eight-byte commands, records them under mutex_ for commands(), and replies.
 * The destructor stops and joins that thread before closing the peer descriptor and stopping
 * socat, so the thread never uses a closed descriptor.
 */
#include "tests/peers/serial_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kivora::peers {

SerialPair::SerialPair() {
  // socat creates these names as links to the pty devices it allocates.
  portName_ = dir_.file("ttyLIGHT");
  const std::string peer = dir_.file("ttyPEER");
  socat_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "socat", "-d", "-d", "pty,raw,echo=0,link=" + portName_, "pty,raw,echo=0,link=" + peer});
  std::string seen;
  // With -d -d socat logs to its standard error, where the start message is awaited; the lines
  // seen so far go into the error text.
  if (!socat_->waitForLine(ChildProcess::Stream::Err, "starting data transfer loop", std::chrono::seconds(10),
                           &seen))
    throw std::runtime_error("socat did not start:\n" + seen);
  // Opened before anything is written, so no byte is lost.
  peerFd_ = open(peer.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (peerFd_ < 0) throw std::runtime_error("cannot open the peer end");
  // cfmakeraw turns off line editing, echo and byte translation, so the test sees the driver's
  // bytes unchanged.
  termios tio{};
  tcgetattr(peerFd_, &tio);
  cfmakeraw(&tio);
  tcsetattr(peerFd_, TCSANOW, &tio);
}

SerialPair::~SerialPair() {
  // The serving thread checks stop_ after each poll of at most 20 ms, so the join returns shortly
  // after.
  stop_ = true;
  if (device_.joinable()) device_.join();
  if (peerFd_ >= 0) close(peerFd_);
  socat_->stop();
}

std::vector<uint8_t> SerialPair::read(size_t count, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> bytes;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each read asks for no more than is still missing, so no extra byte is taken from the stream.
  // Example: with count 10 and 7 bytes read, the next read asks for at most 3.
  while (bytes.size() < count) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) break;
    pollfd p{peerFd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    uint8_t chunk[256];
    ssize_t got = ::read(peerFd_, chunk, std::min(sizeof chunk, count - bytes.size()));
    // A failed or empty read on the non-blocking descriptor just loops; the deadline still bounds
    // the wait.
    if (got > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

void SerialPair::answerModbus(Answer answer) {
  // Only one serving thread per pair; a second call throws instead of starting another reader on
  // the same descriptor.
  if (device_.joinable()) throw std::logic_error("the device already answers");
  device_ = std::thread([this, answer] { serveModbus(answer); });
}

std::vector<std::vector<uint8_t>> SerialPair::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void SerialPair::serveModbus(Answer answer) {
  std::vector<uint8_t> pending;
  // poll waits at most 20 ms so that stop_ is checked regularly.
  while (!stop_) {
    pollfd p{peerFd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t chunk[64];
    const ssize_t got = ::read(peerFd_, chunk, sizeof chunk);
    if (got <= 0) continue;
    pending.insert(pending.end(), chunk, chunk + got);
    // Commands are framed only by count: every eight bytes form one, and leftover bytes wait for
    // the next chunk. Example: chunks of 5 and then 11 bytes yield two commands and leave nothing
    // pending.
    while (pending.size() >= 8) {
      std::vector<uint8_t> command(pending.begin(), pending.begin() + 8);
      pending.erase(pending.begin(), pending.begin() + 8);
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
      }
      std::vector<uint8_t> reply;
      // With Silent the reply stays empty, so the command is recorded but nothing is written.
      if (answer == Answer::Echo) reply = command;
      if (answer == Answer::Exception) {
        // The address, the function code with its high bit set and exception code 0x02, followed
        // by the Modbus CRC-16 sent low byte first.
        reply = {command[0], static_cast<uint8_t>(command[1] | 0x80), 0x02};
        uint16_t crc = 0xFFFF;
        for (uint8_t b : reply) {
          crc ^= b;
          for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        }
        reply.push_back(static_cast<uint8_t>(crc & 0xFF));
        reply.push_back(static_cast<uint8_t>(crc >> 8));
      }
      // A failed write ends the thread, and later commands are no longer read or recorded.
      if (!reply.empty() && ::write(peerFd_, reply.data(), reply.size()) < 0) return;
    }
  }
}

unsigned SerialPair::speed() const {
  // The driver's end is opened by name to read the settings the driver left on that terminal.
  int fd = open(portName_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  termios tio{};
  tcgetattr(fd, &tio);
  close(fd);
  switch (cfgetospeed(&tio)) {
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    // A failed open and any speed outside the listed ones give 0.
    default:
      return 0;
  }
}

}  // namespace kivora::peers
