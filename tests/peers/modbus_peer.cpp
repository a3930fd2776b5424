/*
 * Runs libmodbus as a loopback Modbus TCP server: the constructor creates the context, a coil-only
 * mapping and a listening socket, reads back the port the system chose and starts serve() on a
 * thread. serve() handles one client at a time and answers each request from the mapping under
 * mutex_, the same lock coil and setCoil take, counting replies in served_. A byte on the wake
 * pipe ends both the accept wait and the per-client wait; the destructor uses it before freeing
 * the libmodbus objects.
 */
#include "tests/peers/modbus_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kivora::peers {

ModbusTcpPeer::ModbusTcpPeer(int coils) {
  // Port 0: the system picks a free one; read it back from the socket.
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
  if (!ctx) throw std::runtime_error("modbus_new_tcp failed");
  ctx_ = ctx;
  // Only the coil table gets entries; the other three tables have zero.
  mapping_ = modbus_mapping_new(coils, 0, 0, 0);
  if (!mapping_) throw std::runtime_error("modbus_mapping_new failed");
  listenFd_ = modbus_tcp_listen(ctx, 4);
  if (listenFd_ < 0)
    throw std::runtime_error(std::string("modbus_tcp_listen failed: ") + modbus_strerror(errno));
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { serve(); });
}

ModbusTcpPeer::~ModbusTcpPeer() {
  (void)!write(wakePipe_[1], "x", 1);
  thread_.join();
  close(listenFd_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
  modbus_mapping_free(static_cast<modbus_mapping_t*>(mapping_));
  modbus_free(static_cast<modbus_t*>(ctx_));
}

bool ModbusTcpPeer::coil(int address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // address must be below the coil count given to the constructor; it is not checked.
  return static_cast<modbus_mapping_t*>(mapping_)->tab_bits[address] != 0;
}

void ModbusTcpPeer::setCoil(int address, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  static_cast<modbus_mapping_t*>(mapping_)->tab_bits[address] = on ? 1 : 0;
}

void ModbusTcpPeer::serve() {
  auto* ctx = static_cast<modbus_t*>(ctx_);
  auto* mapping = static_cast<modbus_mapping_t*>(mapping_);
  while (true) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int listenFd = listenFd_;
    int client = modbus_tcp_accept(ctx, &listenFd);
    if (client < 0) continue;
    while (true) {
      pollfd q[2] = {{client, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
      if (poll(q, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (q[1].revents) break;
      uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
      int rc = modbus_receive(ctx, query);
      if (rc == 0) continue;  // a request for another unit
      if (rc < 0) break;      // closed by the client
      // Holding the lock during the reply means coil() sees a multi-coil write either before it or
      // after it, never halfway.
      std::lock_guard<std::mutex> lock(mutex_);
      modbus_reply(ctx, query, rc, mapping);
      ++served_;
    }
    // After this client's connection closes the loop returns to accepting, so a second client
    // waits in the backlog until the first disconnects.
    modbus_close(ctx);
  }
}

}  // namespace kivora::peers
