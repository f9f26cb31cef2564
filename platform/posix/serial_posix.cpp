// POSIX stand-in for the Windows communications calls: a port name "comN:" is
// mapped to a terminal device, and each call gives the behaviour the serial
// unit relies on from its Windows counterpart.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/device_path.h"
#include "platform/posix/line_definition.h"
#include "platform/posix/posix_common.h"
#include "platform/serial.h"

namespace kestrova::platform {
namespace {

// The timeouts in force per descriptor are kept here: one port is open at a time.
CommTimeouts g_timeouts = {0, 0, 0, 0, 0};

using posix::MillisecondsLeft;
using posix::MonotonicMs;

int Fd(Handle port) { return posix::DescriptorOf(port); }

// The line speeds a terminal takes, both ways round.
struct Speed {
  std::uint32_t baud;
  speed_t code;
};
constexpr Speed kSpeeds[] = {{110, B110},     {300, B300},     {600, B600},      {1200, B1200},
                             {2400, B2400},   {4800, B4800},   {9600, B9600},    {19200, B19200},
                             {38400, B38400}, {57600, B57600}, {115200, B115200}};

speed_t SpeedFor(std::uint32_t baud) {
  for (const Speed& s : kSpeeds) {
    if (s.baud == baud) return s.code;
  }
  return B0;
}

std::uint32_t BaudFor(speed_t code) {
  for (const Speed& s : kSpeeds) {
    if (s.code == code) return s.baud;
  }
  return 0;
}

// Waits until fd is ready for `events` or the time-out runs out.
bool WaitReady(int fd, short events, std::uint32_t timeout_ms) {
  std::uint64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    pollfd p = {fd, events, 0};
    int n = poll(&p, 1, MillisecondsLeft(deadline));
    if (n > 0) return (p.revents & events) != 0;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Handle OpenCommDevice(const char* device_name) {
  std::string path = DevicePathFor(device_name);
  if (path.empty()) return kInvalidHandle;
  // Non-blocking so that missing modem lines cannot hold the opening; the
  // time-outs are applied by the calls that read and write.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kInvalidHandle;
  if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
    close(fd);
    return kInvalidHandle;
  }
  // A fresh opening starts with empty queues, as on Windows: leftovers of an
  // earlier exchange must not shift the next reply.
  tcflush(fd, TCIOFLUSH);
  return fd;
}

bool SetupComm(Handle port, std::uint32_t, std::uint32_t) {
  // The terminal driver's queues are fixed; only the handle can be checked.
  return fcntl(Fd(port), F_GETFD) != -1;
}

bool GetCommState(Handle port, CommState* state) {
  termios tio;
  if (tcgetattr(Fd(port), &tio) != 0) return false;
  LineDefinition& line = state->line;
  line.baud = BaudFor(cfgetospeed(&tio));
  switch (tio.c_cflag & CSIZE) {
    case CS5: line.data_bits = 5; break;
    case CS6: line.data_bits = 6; break;
    case CS7: line.data_bits = 7; break;
    default: line.data_bits = 8; break;
  }
  if (!(tio.c_cflag & PARENB)) {
    line.parity = Parity::kNone;
  } else if (tio.c_cflag & CMSPAR) {
    line.parity = (tio.c_cflag & PARODD) ? Parity::kMark : Parity::kSpace;
  } else {
    line.parity = (tio.c_cflag & PARODD) ? Parity::kOdd : Parity::kEven;
  }
  line.stop_bits = (tio.c_cflag & CSTOPB) ? StopBits::kTwo : StopBits::kOne;
  return true;
}

bool BuildCommState(const char* definition, CommState* state) {
  return ParseLineDefinition(definition, &state->line);
}

bool SetCommState(Handle port, const CommState& state) {
  int fd = Fd(port);
  const LineDefinition& line = state.line;
  termios tio;
  if (tcgetattr(fd, &tio) != 0) return false;
  // Raw bytes both ways: no echo, no line editing, no CR/LF translation, no
  // flow control.
  cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD;
  switch (line.data_bits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
  }
  switch (line.parity) {
    case Parity::kNone: break;
    case Parity::kEven: tio.c_cflag |= PARENB; break;
    case Parity::kOdd: tio.c_cflag |= PARENB | PARODD; break;
    case Parity::kMark: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case Parity::kSpace: tio.c_cflag |= PARENB | CMSPAR; break;
  }
  // POSIX has no 1.5 stop bits; like most drivers, two are used instead.
  if (line.stop_bits != StopBits::kOne) tio.c_cflag |= CSTOPB;
  speed_t speed = SpeedFor(line.baud);
  if (speed != B0) {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &tio) == 0 && speed != B0;
}

bool SetCommTimeouts(Handle port, const CommTimeouts& timeouts) {
  if (fcntl(Fd(port), F_GETFD) == -1) return false;
  g_timeouts = timeouts;
  return true;
}

bool WriteComm(Handle port, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  int fd = Fd(port);
  *written = 0;
  if (fd < 0) return false;
  std::uint64_t budget =
      std::uint64_t{g_timeouts.write_total_multiplier} * count + g_timeouts.write_total_constant;
  std::uint64_t deadline = MonotonicMs() + budget;
  const char* p = static_cast<const char*>(bytes);
  while (*written < count) {
    ssize_t n = write(fd, p + *written, count - *written);
    if (n > 0) {
      *written += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // A zero budget means no time-out, as on Windows.
    std::uint32_t wait = budget == 0 ? 0xFFFFFFFFu : MillisecondsLeft(deadline);
    if (budget != 0 && wait == 0) return false;
    if (!WaitReady(fd, POLLOUT, wait)) return false;
  }
  return true;
}

bool ReadComm(Handle port, void* bytes, std::uint32_t count, std::uint32_t* read_count) {
  int fd = Fd(port);
  *read_count = 0;
  if (fd < 0) return false;
  std::uint64_t budget =
      std::uint64_t{g_timeouts.read_total_multiplier} * count + g_timeouts.read_total_constant;
  std::uint64_t deadline = MonotonicMs() + budget;
  char* p = static_cast<char*>(bytes);
  while (*read_count < count) {
    ssize_t n = read(fd, p + *read_count, count - *read_count);
    if (n > 0) {
      *read_count += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n == 0) return true;  // the device hung up: what came so far
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    int left = MillisecondsLeft(deadline);
    if (left == 0 || !WaitReady(fd, POLLIN, left)) return true;  // time-out is no error
  }
  return true;
}

bool ClearCommError(Handle port, std::uint32_t* errors, CommStatus* status) {
  int fd = Fd(port);
  int waiting = 0;
  if (fd < 0) return false;
  if (ioctl(fd, FIONREAD, &waiting) != 0) {
    // A hung-up terminal fails every request with EIO, yet it is still open and
    // simply holds nothing: say so, or the caller keeps an earlier, stale count.
    if (errno != EIO) return false;
    waiting = 0;
  }
  *errors = 0;
  status->in_queue = static_cast<std::uint32_t>(waiting);
  return true;
}

bool CloseComm(Handle port) {
  int fd = Fd(port);
  if (fd < 0) return false;
  // Exclusive mode outlives the descriptor while others hold the device open.
  ioctl(fd, TIOCNXCL);
  return close(fd) == 0;
}

std::uint32_t TickCountMs() { return static_cast<std::uint32_t>(MonotonicMs()); }

}  // namespace kestrova::platform
