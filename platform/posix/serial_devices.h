// SPDX-License-Identifier: MIT
#ifndef KESTROVA_PLATFORM_POSIX_SERIAL_DEVICES_H_
#define KESTROVA_PLATFORM_POSIX_SERIAL_DEVICES_H_

// The serial devices of a Linux machine, as the port finder tries them: the
// POSIX side of serial_ports.h, read from /dev, /sys and /proc.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrova::platform::posix {

struct SerialDevice {
  std::string path;         // the device
  std::string stable_name;  // a link of serial/by-id that leads to it, or ""
};

// The serial devices under dev_dir (/dev on a running system): ttyS<n>,
// ttyUSB<n> and ttyACM<n>, each kind in the order of its numbers, then the
// devices that a link of dev_dir/serial/by-id leads to and that are not
// among them yet. Each device comes once, however many names lead to it; a
// link of serial/by-id that leads to a device gives it its stable name.
std::vector<SerialDevice> SerialDevices(const std::string& dev_dir);

// The path that `path` leads to, through every link, or "" when it leads
// nowhere.
std::string RealPath(const std::string& path);

// Where the machine shows its devices, its kernel's view of them and its
// processes: /dev, /sys and /proc. Tests give a made-up device tree instead
// through KESTROVA_TEST_DEV_DIR, KESTROVA_TEST_SYSFS_ROOT and
// KESTROVA_TEST_PROC_ROOT; these are meant for tests only.
struct SystemView {
  std::string dev = "/dev";
  std::string sys = "/sys";
  std::string proc = "/proc";
};
SystemView SystemViewOfEnvironment();

// The consoles of the machine, by device name (ttyS0, tty0): the kernel
// writes its messages there and a login may run on them.
std::vector<std::string> Consoles(const SystemView& view);

// Whether the device is a console of the machine: /dev/console, a virtual
// console (/dev/tty0 to tty63), or one of Consoles() by the name it is listed
// under or by the name of the device it leads to.
bool IsConsole(const SystemView& view, const std::string& device_path);

// Whether the kernel has a UART behind the device of that name: false for a
// ttyS<n> of an empty slot (its port type is 0, "unknown", or it has no
// device behind it). Any other name, and any device of a machine whose
// kernel view cannot be read, is given the benefit of the doubt.
bool HasHardware(const SystemView& view, const std::string& name);

// A process that has a device open.
struct Opener {
  long pid;
  std::string name;  // its command name, or "" when /proc does not tell
};

// The processes other than this one that have the device open, as far as
// /proc shows (an unprivileged run sees only its own user's). A process that
// holds the master side of a pseudo-terminal is its far end, as the meter is
// at the far end of a line, and is not counted as a user of it.
std::vector<Opener> OpenersOf(const SystemView& view, const std::string& device_path);

// A process that holds a lock file of the terminal programs, and that lock.
struct LockHolderProcess {
  Opener process;
  std::string lock_path;
  const char* unchecked_why = "";  // why it was not looked at, when it was not
};
struct LockHolders {
  // Those that have the device open: they hold it, whatever name their lock
  // gives it (a program given a link of its own locks the link's name).
  std::vector<LockHolderProcess> holding;
  // Those whose open files /proc does not show us (another user's process,
  // to a run that is not privileged), and those beyond the first 32
  // processes looked at: whether they hold it is not known.
  std::vector<LockHolderProcess> unchecked;
};
// The live holders of every lock file in the lock directories
// (LockDirectories()) other than this process, looked up by their open files
// in /proc for the character device of the numbers `device`. Only the holders
// of lock files are looked at, which are few: a search of every process of
// the machine would cost a reading more than its exchange does.
LockHolders OpenersAmongLockHolders(const SystemView& view, dev_t device);

// In words, who holds the device so that the default scan leaves it alone:
// a live lock file of the terminal programs, another process that has it
// open, or the kernel that uses it as a console; "" when nobody does.
std::string BusyReason(const SystemView& view, const std::string& device_path);

// The openers in words: "open in pid 12 (getty), pid 40 (cat)"; "" for none.
std::string OpenersText(const std::vector<Opener>& openers);

// The devices that the port finder's default scan lists: SerialDevices of
// the view's /dev without the ttyS<n> that have no UART behind them.
std::vector<SerialDevice> ScannedDevices(const SystemView& view);

}  // namespace kestrova::platform::posix

#endif  // KESTROVA_PLATFORM_POSIX_SERIAL_DEVICES_H_
