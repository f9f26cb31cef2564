/* The least code that reads the meter: open the port, raw bytes at 9600 baud,
   send the query, take the reply byte by byte up to its CR, print the pH
   times 100. No checks beyond what it needs to end: the benchmark compares a
   driver reading (ea 0) against it on a meter that answers at once. */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

int main(void) {
  const char *path = getenv("KESTROVA_COM1");
  int fd = open(path != NULL ? path : "/dev/ttyS0", O_RDWR | O_NOCTTY);
  if (fd < 0) return 1;
  struct termios line;
  tcgetattr(fd, &line);
  cfmakeraw(&line);
  cfsetspeed(&line, B9600);
  tcsetattr(fd, TCSANOW, &line);
  write(fd, "?RD\r", 4);
  char reply[64];
  size_t length = 0;
  struct pollfd wait = {fd, POLLIN, 0};
  char c = 0;
  while (c != '\r' && poll(&wait, 1, 1000) == 1 && read(fd, &c, 1) == 1) {
    if (length < sizeof reply - 1) reply[length++] = c;
  }
  reply[length] = '\0';
  close(fd);
  const char *dot = strchr(reply, '.');
  printf("%d\r\n", dot != NULL && dot - reply >= 2 ? (int)(atof(dot - 2) * 100 + 0.5) : -77700);
  return 0;
}
