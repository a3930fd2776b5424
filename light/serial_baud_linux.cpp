// Line speeds without a standard constant. Kept apart: the kernel's termios2
// header cannot share a unit with the C library's termios.h.
#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace kivora::light {

int setCustomBaudRate(int fd, uint32_t baudRate) {
#if defined(__linux__)
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baudRate;
  tio.c_ospeed = baudRate;
  if (ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
#else
  (void)fd;
  (void)baudRate;
  return EINVAL;
#endif
}

}  // namespace kivora::light
