/*
 * Opens a serial device for one command and moves bytes through it without blocking. open sets the
 * line raw at 8 data bits, no parity, one stop bit and no flow control, and holds the port
 * exclusively. It applies a speed from the table of standard constants or, failing that, through
 * setCustomBaudRate after the other settings are in place. write and readExact loop over
 * non-blocking calls and wait in poll only when a call could not go on. The destructor releases
 * the exclusive hold and closes the descriptor.
 */
#include "light/serial_port.h"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "light/tcp_socket.h"

namespace kivora::light {

namespace {

// A linear search of the table: on a match it stores the constant and returns true, otherwise it
// leaves `speed` untouched. For example 115200 gives B115200, while 250000 returns false. Rates
// above 230400 are in the table only where B460800 is defined.
bool standardSpeed(uint32_t baud, speed_t& speed) {
  struct Entry {
    uint32_t baud;
    speed_t speed;
  };
  static constexpr Entry kSpeeds[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},
#ifdef B460800
      {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
      {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
#endif
  };
  for (const auto& e : kSpeeds) {
    if (e.baud == baud) {
      speed = e.speed;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<SerialPort> SerialPort::open(const std::string& name, uint32_t baudRate) {
  // Non-blocking so that a missing carrier never holds the open.
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return osError(errno);
  // The port object exists before any later step can fail, so every early return below closes the
  // descriptor through the destructor.
  SerialPort port(fd);
  // Keep other programs off the port while this command holds it.
  ioctl(fd, TIOCEXCL);

  // The termios state starts from the device's current settings, so a non-standard rate keeps
  // whatever speed the device already had until setCustomBaudRate replaces it.
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return osError(errno);
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With O_NONBLOCK these values make a read return at once with what is buffered; all waiting is
  // done by poll.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  // B9600 is only an initial value: it is used solely when standardSpeed finds a match and
  // overwrites it.
  speed_t speed = B9600;
  const bool standard = standardSpeed(baudRate, speed);
  if (standard) {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return osError(errno);
  // The custom speed comes after tcsetattr because setCustomBaudRate reads the settings back and
  // changes only the speed; setting it first would let tcsetattr replace it.
  if (!standard) {
    int error = setCustomBaudRate(fd, baudRate);
    if (error != 0) return osError(error);
  }
  return port;
}

// The moved-from object gets -1, so its destructor neither releases the hold nor closes.
SerialPort::SerialPort(SerialPort&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

SerialPort::~SerialPort() {
  if (fd_ < 0) return;
  ioctl(fd_, TIOCNXCL);
  ::close(fd_);
}

// The time limit starts again at every poll, so a slow port that keeps taking a few bytes can take
// longer than `timeoutMillis` in total. A size of 0 returns success without touching the
// descriptor.
Status SerialPort::write(const uint8_t* data, size_t size, int timeoutMillis) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero return or EAGAIN falls through to poll, which waits until the port can take more.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return osError(errno);
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, timeoutMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return osError(errno);
    if (ready == 0) return fail(light_fault::kTimeout, "operation timed out");
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return osError(EIO);
  }
  return okStatus();
}

void SerialPort::discardInput() { tcflush(fd_, TCIFLUSH); }

// The deadline is fixed once at the call, and each poll gets only what is left. For example, with
// 300 ms and 120 ms already spent, poll waits at most 180 ms.
Status SerialPort::readExact(uint8_t* data, size_t size, int timeoutMillis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (size > 0) {
    ssize_t n = ::read(fd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return osError(errno);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return fail(light_fault::kTimeout, "no answer in " + std::to_string(timeoutMillis) + " ms");
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return osError(errno);
    if (ready == 0) return fail(light_fault::kTimeout, "no answer in " + std::to_string(timeoutMillis) + " ms");
    // Error flags fail the read only when no data is readable, so bytes that arrived with a
    // hang-up are read first.
    if ((p.revents & POLLIN) == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return osError(EIO);
  }
  return okStatus();
}

Status SerialPort::flush() {
  // tcdrain is retried after a signal interrupts it; any other error ends the wait.
  while (tcdrain(fd_) != 0) {
    if (errno != EINTR) return osError(errno);
  }
  return okStatus();
}

Result<std::vector<std::string>> listSerialPortNames() {
  sp_port** list = nullptr;
  // The library's message is copied before it is freed, and a missing message is replaced by a
  // fixed text.
  if (sp_list_ports(&list) != SP_OK) {
    char* message = sp_last_error_message();
    std::string text = message ? message : "serial port enumeration failed";
    sp_free_error_message(message);
    return fail(text);
  }
  std::vector<std::string> names;
  // The list ends at a null entry; names are copied into strings before the list is freed.
  for (size_t i = 0; list[i] != nullptr; ++i) names.emplace_back(sp_get_port_name(list[i]));
  sp_free_port_list(list);
  return names;
}

}  // namespace kivora::light
