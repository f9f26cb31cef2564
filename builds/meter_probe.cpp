// SPDX-License-Identifier: MIT
// The port finder: tries serial devices as the drivers open them, and tells
// which one answers as the meter.
//
// Each device is tried in a process of its own, a copy of this one made by
// fork: the serial unit and the platform below it keep one port per process
// in plain storage, and their signal handling frees that one port. So every
// try runs exactly the code of a driver's reading, and several run at once.

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/short_text.h"
#include "builds/serial_devices.h"
#include "driver/meter_reading.h"
#include "platform/posix/device_path.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/trace.h"
#include "ucommw32/ucommw32.h"

namespace kestrova {
namespace {

const char kUsage[] =
    "usage: kestrova-meter-probe [--json] [--timeout MS] [DEVICE...]\n"
    "\n"
    "Finds the serial port of the pH/mV meter. Opens each device as the drivers\n"
    "kestrova_lph330t_N open their port (the same line settings, and never a\n"
    "port that another program holds), sends the meter's query and waits for\n"
    "the reply. With no DEVICE it tries every serial device of the machine:\n"
    "/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* and the devices of\n"
    "/dev/serial/by-id, but for the ttyS* with no UART behind them. It never\n"
    "opens the machine's consoles, nor a device that another process has open\n"
    "or has locked with a lock file LCK..NAME in /run/lock or /var/lock: these\n"
    "are listed as busy, with who holds them. A DEVICE named is tried as the\n"
    "drivers try it, with a warning when another process has it open.\n"
    "Devices are tried in parallel, 16 at a time.\n"
    "\n"
    "Prints a table of the devices with their status (meter, silent,\n"
    "busy[: HOLDER], unopenable: REASON, or other: REPLY) and the pH and mV\n"
    "read, then the line that maps COM1 to the meter in the configuration file.\n"
    "\n"
    "options:\n"
    "  --json        print a JSON array of objects with the keys device, status,\n"
    "                reason, ph, mv and reply instead\n"
    "  --timeout MS  wait up to MS milliseconds for each reply, 0 to 65535\n"
    "                (default 1000, as the drivers)\n"
    "  --help        show this text\n"
    "\n"
    "Exit code: 0 when at least one meter answered, 1 when none did, 2 for a\n"
    "usage error.\n";

constexpr std::size_t kTriesAtOnce = 16;
// How long a try may outlast its reply time-out before it is ended: the
// opening and closing of a port take milliseconds, but a device may hold a
// close while it drains.
constexpr std::uint64_t kGraceMs = 5000;
constexpr std::uint64_t kKillAfterMs = 2000;

enum class Status { kMeter, kSilent, kBusy, kUnopenable, kOther };

const char* StatusWord(Status status) {
  switch (status) {
    case Status::kMeter: return "meter";
    case Status::kSilent: return "silent";
    case Status::kBusy: return "busy";
    case Status::kUnopenable: return "unopenable";
    case Status::kOther: return "other";
  }
  return "";
}

// What one try found out, written by the process that made it into storage
// shared with the one that started it.
struct TrySlot {
  bool done;
  platform::OpenFailure failure;
  char reason[256];
  std::uint16_t received_size;
  char received[ShortText::kCapacity];
  std::uint16_t reply_size;
  char reply[ShortText::kCapacity];
};

struct Row {
  std::string device;
  std::string stable_name;  // the name to put in the configuration file, if better
  Status status = Status::kSilent;
  std::string reason;
  std::optional<double> ph, mv;
  std::optional<std::string> reply;
};

// --- One try ----------------------------------------------------------------

void CopyInto(char* to, std::size_t capacity, std::string_view from, std::uint16_t* size) {
  std::size_t n = from.size() < capacity ? from.size() : capacity;
  std::memcpy(to, from.data(), n);
  *size = static_cast<std::uint16_t>(n);
}

// A driver's reading on the device, in this process.
void Try(const std::string& device, std::uint16_t timeout_ms, TrySlot* slot) {
  if (device.size() > ShortText::kCapacity) {
    slot->failure = platform::OpenFailure::kUnopenable;
    std::snprintf(slot->reason, sizeof slot->reason, "a path longer than %u bytes",
                  static_cast<unsigned>(ShortText::kCapacity));
    slot->done = true;
    return;
  }
  ucommw32::PortName = ShortText(device);
  ucommw32::ReplyTimeoutMs = timeout_ms;
  ShortText reply = driver::ExchangeWithMeter(true);
  const char* reason = "";
  slot->failure = platform::LastOpenFailure(&reason);
  std::snprintf(slot->reason, sizeof slot->reason, "%s", reason);
  CopyInto(slot->received, sizeof slot->received, ucommw32::ReceivedBytes().view(),
           &slot->received_size);
  CopyInto(slot->reply, sizeof slot->reply, reply.view(), &slot->reply_size);
  slot->done = true;
}

Row RowOf(const TrySlot& slot) {
  Row row;
  if (!slot.done) {
    row.status = Status::kUnopenable;
    row.reason = slot.reason;
    return row;
  }
  switch (slot.failure) {
    case platform::OpenFailure::kHeld: row.status = Status::kBusy; return row;
    case platform::OpenFailure::kUnopenable:
      row.status = Status::kUnopenable;
      row.reason = slot.reason;
      return row;
    case platform::OpenFailure::kNone: break;
  }
  std::string_view received(slot.received, slot.received_size);
  if (received.empty()) {
    row.status = Status::kSilent;
    return row;
  }
  row.reply = std::string(received);
  // A meter: a reply line from which a reading takes both the pH and the mV.
  if (received.back() == '\r') {
    std::string_view line(slot.reply, slot.reply_size);
    row.ph = driver::ReadingFromReply(line, 0);
    row.mv = driver::ReadingFromReply(line, 1);
  }
  if (row.ph && row.mv) {
    row.status = Status::kMeter;
  } else {
    row.status = Status::kOther;
    row.ph.reset();
    row.mv.reset();
  }
  return row;
}

std::uint64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// --- Tries in parallel ---------------------------------------------------------

struct Running {
  pid_t pid;
  std::uint64_t started_ms;
  bool terminated;  // sent SIGTERM
  bool killed;      // sent SIGKILL
};

// Starts the try of a device in a process of its own: its pid, or -1 when no
// process can be made (the slot then says why).
pid_t StartTry(const std::string& device, std::uint16_t timeout_ms, TrySlot* slot,
               const sigset_t& mask_of_try, pid_t finder) {
  pid_t pid = fork();
  if (pid < 0) {
    std::snprintf(slot->reason, sizeof slot->reason, "no process for the try: %s",
                  std::strerror(errno));
    return -1;
  }
  if (pid > 0) return pid;
  sigprocmask(SIG_SETMASK, &mask_of_try, nullptr);
  // Should the finder end, its tries end too, and free their ports.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != finder) _exit(1);
  Try(device, timeout_ms, slot);
  _exit(0);
}

// Tries every device, kTriesAtOnce at a time; slots[i] gets what the try of
// devices[i] found out. A try that outlasts its time-out by far is ended,
// first as a host ends a driver, with SIGTERM, which frees the port.
void TryAll(const std::vector<std::string>& devices, std::uint16_t timeout_ms, TrySlot* slots) {
  sigset_t child_ended, mask_of_try;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, &mask_of_try);
  const pid_t finder = getpid();
  const std::uint64_t allowed_ms = timeout_ms + kGraceMs;
  std::vector<Running> running;
  std::size_t next = 0;
  for (;;) {
    while (running.size() < kTriesAtOnce && next < devices.size()) {
      TrySlot* slot = &slots[next];
      if (slot->done) {  // settled without a try: a device the scan leaves alone
        ++next;
        continue;
      }
      std::snprintf(slot->reason, sizeof slot->reason, "the try did not end within %u ms",
                    static_cast<unsigned>(allowed_ms));
      pid_t pid = StartTry(devices[next], timeout_ms, slot, mask_of_try, finder);
      ++next;
      if (pid > 0) running.push_back({pid, NowMs(), false, false});
    }
    if (running.empty()) break;
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
      for (std::size_t i = 0; i < running.size(); ++i) {
        if (running[i].pid == ended) {
          running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    if (ended < 0 && errno == ECHILD) running.clear();
    if (running.size() < kTriesAtOnce && next < devices.size()) continue;
    if (running.empty()) continue;
    // Sleep until a try ends or the first one to outlast its time runs out.
    std::uint64_t now = NowMs();
    std::uint64_t wake = UINT64_MAX;
    for (Running& r : running) {
      std::uint64_t deadline = r.started_ms + allowed_ms + (r.terminated ? kKillAfterMs : 0);
      if (now >= deadline && !r.killed) {
        kill(r.pid, r.terminated ? SIGKILL : SIGTERM);
        r.killed = r.terminated;
        r.terminated = true;
        deadline = r.started_ms + allowed_ms + kKillAfterMs;
      }
      if (!r.killed && deadline < wake) wake = deadline;
    }
    std::uint64_t wait_ms = wake == UINT64_MAX ? 1000 : (wake > now ? wake - now : 0);
    timespec wait = {static_cast<time_t>(wait_ms / 1000),
                     static_cast<long>(wait_ms % 1000) * 1000000L};
    sigtimedwait(&child_ended, nullptr, &wait);
  }
  sigprocmask(SIG_SETMASK, &mask_of_try, nullptr);
}

// --- Output ---------------------------------------------------------------------

// A number as the meter's fields hold them: at most 5 digits, so "%.15g"
// gives the shortest decimal form (7.01, -123, 12.5).
std::string NumberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

std::string JsonOf(const std::vector<Row>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    out += i == 0 ? "\n  " : ",\n  ";
    out += "{\"device\": " + trace::QuotedForJson(row.device);
    out += ", \"status\": \"" + std::string(StatusWord(row.status)) + "\"";
    bool has_reason =
        row.status == Status::kUnopenable || (row.status == Status::kBusy && !row.reason.empty());
    out += ", \"reason\": " + (has_reason ? trace::QuotedForJson(row.reason) : std::string("null"));
    out += ", \"ph\": " + (row.ph ? NumberText(*row.ph) : std::string("null"));
    out += ", \"mv\": " + (row.mv ? NumberText(*row.mv) : std::string("null"));
    out += ", \"reply\": " + (row.reply ? trace::QuotedForJson(*row.reply) : std::string("null")) +
           "}";
  }
  out += rows.empty() ? "]\n" : "\n]\n";
  return out;
}

std::string StatusText(const Row& row) {
  std::string text = StatusWord(row.status);
  if (row.status == Status::kUnopenable) text += ": " + row.reason;
  if (row.status == Status::kBusy && !row.reason.empty()) text += ": " + row.reason;
  if (row.status == Status::kOther) text += ": " + trace::Quoted(*row.reply);
  return text;
}

std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string TableOf(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> cells = {{"DEVICE", "STATUS", "PH", "MV"}};
  for (const Row& row : rows) {
    cells.push_back({row.device, StatusText(row), row.ph ? NumberText(*row.ph) : "-",
                     row.mv ? NumberText(*row.mv) : "-"});
  }
  std::size_t widths[3] = {0, 0, 0};
  for (const auto& line : cells) {
    for (std::size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], line[c].size());
  }
  std::string out;
  for (const auto& line : cells) {
    for (std::size_t c = 0; c < 3; ++c) out += Padded(line[c], widths[c]) + "  ";
    out += line[3] + "\n";
  }
  const Row* meter = nullptr;
  for (const Row& row : rows) {
    if (row.status == Status::kMeter) {
      meter = &row;
      break;
    }
  }
  out += "\n";
  if (meter == nullptr) {
    out += "# no meter answered\n";
  } else {
    out += "# the line for " + std::string(platform::ConfigFilePath()) + ":\n";
    out += "COM1 = " + (meter->stable_name.empty() ? meter->device : meter->stable_name) + "\n";
  }
  return out;
}

// --- Command line ---------------------------------------------------------------

[[noreturn]] void UsageError(const std::string& message) {
  std::string text = "kestrova-meter-probe: " + message + "\n" + kUsage;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::exit(trace::Exit(2));
}

std::uint16_t TimeoutOf(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) > 65535) {
    UsageError("--timeout takes a number of milliseconds from 0 to 65535, not \"" + text + "\"");
  }
  return static_cast<std::uint16_t>(std::stoul(text));
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// The device a path leads to, or the path itself when it leads nowhere.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

int Probe(int argc, char** argv) {
  bool json = false;
  std::uint16_t timeout_ms = 1000;
  std::vector<std::string> named;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (options_end || word.empty() || word[0] != '-' || word == "-") {
      named.push_back(word);
    } else if (word == "--") {
      options_end = true;
    } else if (word == "--json") {
      json = true;
    } else if (word == "--help") {
      platform::WriteStandardOutput(kUsage, sizeof kUsage - 1);
      return 0;
    } else if (word == "--timeout") {
      if (++i == argc) UsageError("--timeout needs a number of milliseconds");
      timeout_ms = TimeoutOf(argv[i]);
    } else if (word.compare(0, 10, "--timeout=") == 0) {
      timeout_ms = TimeoutOf(word.substr(10));
    } else {
      UsageError("unknown option " + word);
    }
  }
  std::vector<Row> rows;
  std::vector<std::string> devices;
  // Why a device of the default scan is left alone, by row; "" to try it.
  std::vector<std::string> left_alone;
  const SystemView view = SystemViewOfEnvironment();
  if (named.empty()) {
    for (const SerialDevice& device : ScannedDevices(view)) {
      rows.push_back(Row());
      rows.back().device = device.path;
      rows.back().stable_name = device.stable_name;
      devices.push_back(device.path);
      left_alone.push_back(BusyReason(view, device.path));
    }
  } else {
    // Twice the same device, by one name or two, would find it held by its
    // own other try: each device is tried once, under the first name given.
    std::vector<std::string> seen;
    for (const std::string& name : named) {
      std::string device = Absolute(name);
      std::string same = RealPath(device);
      if (std::find(seen.begin(), seen.end(), same) != seen.end()) continue;
      seen.push_back(same);
      rows.push_back(Row());
      rows.back().device = device;
      devices.push_back(device);
      left_alone.push_back("");
      // The user's choice: tried all the same, as the drivers would.
      std::string openers = OpenersText(OpenersOf(view, device));
      if (!openers.empty()) {
        std::string warning =
            "kestrova-meter-probe: warning: " + trace::Quoted(device) + " is " + openers + "\n";
        std::fwrite(warning.data(), 1, warning.size(), stderr);
      }
    }
  }
  // Storage that the tries, each in a process of its own, write into.
  std::size_t bytes = sizeof(TrySlot) * (devices.empty() ? 1 : devices.size());
  void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::fprintf(stderr, "kestrova-meter-probe: no memory for the tries: %s\n",
                 std::strerror(errno));
    return 1;
  }
  TrySlot* slots = static_cast<TrySlot*>(shared);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (left_alone[i].empty()) continue;
    slots[i].done = true;
    slots[i].failure = platform::OpenFailure::kHeld;
  }
  TryAll(devices, timeout_ms, slots);
  bool found = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row found_out = RowOf(slots[i]);
    found_out.device = rows[i].device;
    found_out.stable_name = rows[i].stable_name;
    // Who holds a busy device, where that can be known.
    if (found_out.status == Status::kBusy) {
      found_out.reason = left_alone[i].empty() ? BusyReason(view, rows[i].device) : left_alone[i];
    }
    rows[i] = found_out;
    found = found || rows[i].status == Status::kMeter;
    if (trace::On()) {
      trace::Step("found", "%s %s", trace::Quoted(rows[i].device).c_str(),
                  StatusText(rows[i]).c_str());
    }
  }
  munmap(shared, bytes);
  std::string out = json ? JsonOf(rows) : TableOf(rows);
  if (trace::On()) trace::Step("printed", "%s", trace::Quoted(out).c_str());
  platform::WriteStandardOutput(out.data(), out.size());
  return found ? 0 : 1;
}

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  using namespace kestrova;
  trace::Begin();
  platform::PrepareProcess();
  trace::Start(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  return trace::Exit(Probe(argc, argv));
}
