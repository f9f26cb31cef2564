/* SPDX-License-Identifier: MIT */
/* The least code that reads the meter with the rule that keeps the tail of an
   earlier reply out: the minimal reader, plus a silent line for 25 ms before
   the query (every byte before it dropped), and a reply line with a longer
   gap inside dropped whole, all within one deadline of 1000 ms from the
   opening. The benchmark holds a driver reading (ea 0) to this. */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { QUIET_MS = 25, TIMEOUT_MS = 1000 };

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

int main(void) {
  long start = now_ms();
  const char *path = getenv("KESTROVA_COM1");
  int fd = open(path != NULL ? path : "/dev/ttyS0", O_RDWR | O_NOCTTY);
  if (fd < 0) return 1;
  struct termios line;
  tcgetattr(fd, &line);
  cfmakeraw(&line);
  cfsetspeed(&line, B9600);
  tcsetattr(fd, TCSANOW, &line);
  tcflush(fd, TCIOFLUSH);
  struct pollfd wait = {fd, POLLIN, 0};
  char c = 0;
  while (now_ms() - start <= TIMEOUT_MS && poll(&wait, 1, QUIET_MS) == 1) read(fd, &c, 1);
  write(fd, "?RD\r", 4);
  char reply[64];
  size_t length = 0;
  long last = 0;
  int gap = 0;
  c = 0;
  for (;;) {
    long left = TIMEOUT_MS - (now_ms() - start);
    if (left < 0 || poll(&wait, 1, (int)left) != 1 || read(fd, &c, 1) != 1) {
      length = 0;
      break;
    }
    long at = now_ms();
    if (length > 0 && at - last > QUIET_MS) gap = 1;
    last = at;
    if (c == '\r') {
      if (!gap) break;
      length = 0;
      gap = 0;
    } else if (length < sizeof reply - 1) {
      reply[length++] = c;
    }
  }
  reply[length] = '\0';
  close(fd);
  const char *dot = strchr(reply, '.');
  printf("%d\r\n", dot != NULL && dot - reply >= 2 ? (int)(atof(dot - 2) * 100 + 0.5) : -77700);
  return 0;
}
