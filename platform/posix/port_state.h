// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_POSIX_PORT_STATE_H_
#define KESTROVA_PLATFORM_POSIX_PORT_STATE_H_

namespace kestrova::platform {

// What the POSIX stand-in keeps for one opening besides what every platform
// keeps (serial.h, Port).
struct PortState {
  // The descriptor of the watch on a held port's release, over once the port
  // is ours, closed with the port (CloseComm): closing an inotify descriptor
  // waits until the kernel has let go of its watches, which takes a grace
  // period of its own (10 to 25 ms were seen), so it is not closed on the way
  // to the query. Its watches are removed at once, and have long been let go
  // by the end of the exchange. -1 when there was no wait.
  int spent_watch_fd = -1;
};

}  // namespace kestrova::platform

#endif  // KESTROVA_PLATFORM_POSIX_PORT_STATE_H_
