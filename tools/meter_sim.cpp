// SPDX-License-Identifier: MIT
// A stand-in for the pH/mV meter: it sits on the master side of a
// pseudo-terminal and answers every "?RD" + CR that arrives from the slave side
// with one reply line, so the driver can be run end to end without hardware.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: kestrova_meter_sim [options]\n"
    "\n"
    "Plays the pH/mV meter on a pseudo-terminal. Prints the device path to open\n"
    "(the slave side) on the first line of standard output, then serves until\n"
    "SIGTERM, SIGINT or SIGHUP, which end it with exit code 0 (after removing\n"
    "--link while it still points to this simulator's device).\n"
    "It keeps the slave side open itself, so the device stays usable between\n"
    "runs of the driver.\n"
    "\n"
    "Every line \"?RD\" + CR received is answered with one reply. The default\n"
    "reply is \"MES \" + mV + \" \" + pH + CR, e.g. \"MES +123 07.01\\r\": the mV\n"
    "as a sign and three digits in bytes 5 to 8, the pH in bytes 10 to 14 as two\n"
    "digits, \".\" and two digits (\"-1.20\": a \"-\" in place of the first\n"
    "digit), so its \".\" is the first one of the line, at byte 12.\n"
    "Any other bytes received are logged but not answered.\n"
    "\n"
    "options:\n"
    "  --ph VALUE          pH shown in the reply (default 7.01), from -9.99 to\n"
    "                      99.99 with at most two decimals: the values that the\n"
    "                      reply's pH field holds exactly; others are refused\n"
    "  --mv VALUE          millivolts, an integer from -999 to 999 (default 123)\n"
    "  --script FILE       show the values of FILE in turn instead: one step a\n"
    "                      line, a pH and, after a blank, millivolts (--mv when\n"
    "                      left out), each as --ph and --mv take them; empty\n"
    "                      lines and lines starting with # are skipped. The\n"
    "                      replies show the first step, then the next one as\n"
    "                      --step-replies, --step-ms or --step-file say, and\n"
    "                      stay on the last step at the end\n"
    "  --step-replies N    go to the next step after every N replies (default 1)\n"
    "  --step-ms F         go to the next step every F ms from the start instead\n"
    "                      (at most 86400000, a day, as for every delay)\n"
    "  --step-file FILE    or: show the step whose number is the count of lines\n"
    "                      in FILE (LF-ended; a regular file: a missing one\n"
    "                      counts none, as does anything else), as it\n"
    "                      is when each query comes: one line appended, one step\n"
    "                      on, whatever the replies. The logger's --step-file\n"
    "                      appends one when a volume is recorded, so the pH\n"
    "                      waits for the student however often it is read\n"
    "  --raw BYTES         reply with BYTES instead of the formed line; escapes\n"
    "                      \\r \\n \\t \\\\ \\0 \\xNN are understood. The CR is still\n"
    "                      appended unless --no-cr is given\n"
    "  --silent            never answer\n"
    "  --no-cr             do not end the reply with CR\n"
    "  --lf                send LF after the reply's CR\n"
    "  --byte-delay-ms F   wait F ms before each reply byte (1.04 is a real\n"
    "                      9600-baud line), from 0 to 86400000 (a day);\n"
    "                      default 0: the reply goes at once\n"
    "  --reply-delay-ms F  start each reply F ms after its query came in\n"
    "                      (from 0 to 86400000, a day; default 0), as a meter\n"
    "                      that takes its time before it answers: the first\n"
    "                      byte goes then, the others at the pace of\n"
    "                      --byte-delay-ms. A query that comes while a reply\n"
    "                      is still going out is answered after that one\n"
    "  --burst-ms F        with --byte-delay-ms: hand on the bytes that are due\n"
    "                      only every F ms, together in one burst, as a USB\n"
    "                      adapter does with its latency timer (16 ms)\n"
    "  --send-times FILE   append to FILE a line for every write to the line,\n"
    "                      \"sent T HEX\" (T: the monotonic clock in ms, HEX: the\n"
    "                      bytes written), and one for every query received,\n"
    "                      \"query T\"; so that a test can tell the gaps that\n"
    "                      a reply really had from those it was meant to have\n"
    "  --hangup-after K    send only the first K bytes of the first reply, wait\n"
    "                      200 ms for them to be read, then close both sides of\n"
    "                      the pseudo-terminal (the device vanishes once the\n"
    "                      driver closes it too) and exit 0\n"
    "  --unsolicited BYTES send BYTES (same escapes as --raw, nothing appended)\n"
    "                      on its own, without being asked, each time a program\n"
    "                      opens the port and sets its line (any setting of the\n"
    "                      terminal's attributes, as every serial program makes\n"
    "                      after opening, on Linux or under wine). The bytes go\n"
    "                      out once the line has not been set again for\n"
    "                      --unsolicited-delay-ms (default 20)\n"
    "  --unsolicited-delay-ms F\n"
    "                      that delay, from 0 to 86400000 ms (a day)\n"
    "  --link PATH         make a symbolic link PATH -> device path (an existing\n"
    "                      symbolic link there is replaced), removed on exit\n"
    "                      unless it points elsewhere by then (another\n"
    "                      simulator took it over)\n"
    "  --log FILE          append every byte received from the driver to FILE,\n"
    "                      as it arrives (the file is created empty if missing)\n"
    "  --help              show this text\n";

// One step of --script: what the replies show while it lasts.
struct Step {
  std::string ph_field;
  long mv = 0;
};

struct Options {
  std::string ph_field = "07.01";
  long mv = 123;
  std::string script_path;
  std::vector<Step> script;  // empty: every reply shows ph_field and mv
  long step_replies = 0;     // 0: not given
  double step_ms = -1.0;     // -1: not given
  std::string step_file;     // empty: not given
  bool raw_given = false;
  std::string raw;
  bool silent = false;
  bool no_cr = false;
  bool lf = false;
  double byte_delay_ms = 0.0;
  double reply_delay_ms = 0.0;
  double burst_ms = 0.0;  // 0: every byte goes when it is due
  std::string send_times;
  long hangup_after = -1;  // -1: never
  bool unsolicited_given = false;
  std::string unsolicited;
  double unsolicited_delay_ms = 20.0;
  std::string link;
  std::string log;
};

constexpr double kHangupLingerMs = 200.0;

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "kestrova_meter_sim: %s\n(--help lists the options)\n", message.c_str());
  std::exit(2);
}

[[noreturn]] void SystemError(const char* what) {
  std::fprintf(stderr, "kestrova_meter_sim: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns the C-style escapes of a command-line argument into bytes.
std::string Unescape(const char* text, const char* option) {
  std::string bytes;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '\\') {
      bytes += *p;
      continue;
    }
    ++p;
    switch (*p) {
      case 'r': bytes += '\r'; break;
      case 'n': bytes += '\n'; break;
      case 't': bytes += '\t'; break;
      case '\\': bytes += '\\'; break;
      case '0': bytes += '\0'; break;
      case 'x': {
        int high = HexDigit(p[1]);
        int low = high < 0 ? -1 : HexDigit(p[2]);
        if (low < 0) UsageError(std::string(option) + ": \\x needs two hex digits");
        bytes += static_cast<char>(high * 16 + low);
        p += 2;
        break;
      }
      default: UsageError(std::string(option) + ": unknown escape in \"" + text + "\"");
    }
  }
  return bytes;
}

// The longest delay taken. Waits are kept as doubles of milliseconds on the
// monotonic clock and handed to ppoll as a timespec: a day keeps both exact to
// well below a microsecond, where a delay such as 1e22 ms would overflow the
// timespec's seconds and never be waited as asked.
constexpr double kMaxDelayMs = 86400000.0;

double ParseReal(const char* text, const char* option) {
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value)) {
    UsageError(std::string(option) + ": not a number: " + text);
  }
  return value;
}

// A delay in milliseconds: a number from 0 (or above 0 when `zero_allowed` is
// false) to kMaxDelayMs.
double ParseDelay(const char* text, const char* option, bool zero_allowed) {
  double value = ParseReal(text, option);
  if (value < 0 || (!zero_allowed && value == 0) || value > kMaxDelayMs) {
    UsageError(std::string(option) + ": expected a number of ms " +
               (zero_allowed ? "from 0" : "greater than 0") + " to 86400000 (a day): " + text);
  }
  return value;
}

long ParseInteger(const char* text, const char* option, long low, long high) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < low || value > high) {
    UsageError(std::string(option) + ": expected an integer from " + std::to_string(low) + " to " +
               std::to_string(high) + ": " + text);
  }
  return value;
}

// The pH as the reply's five bytes that the driver reads: two digits, the
// ".", two digits, with a "-" in place of the first digit for a negative
// value. A value that these bytes cannot hold exactly (three integer digits,
// a negative one below -9.99, a third decimal) is refused: shown anyway, it
// would read as another value.
std::string PhField(const char* text, const std::string& option) {
  double ph = ParseReal(text, option.c_str());
  char field[400];  // room for any finite double
  std::snprintf(field, sizeof field, "%05.2f", ph);
  double shown = std::strtod(field, nullptr);
  if (std::strlen(field) != 5 || shown != ph || std::signbit(shown) != std::signbit(ph)) {
    UsageError(option + ": " + text +
               " cannot be shown exactly in the reply's pH field, which holds -9.99 to 99.99"
               " with at most two decimals");
  }
  return field;
}

// Reads the steps of --script; a missing millivolt value is `mv`, the value
// of --mv, so every option must be parsed before the script.
std::vector<Step> ReadScript(const std::string& path, long mv) {
  std::ifstream file(path);
  if (!file) SystemError(path.c_str());
  std::vector<Step> steps;
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.empty() || fields[0][0] == '#') continue;
    std::string where = "--script " + path + ", line " + std::to_string(number);
    if (fields.size() > 2) UsageError(where + ": expected a pH and at most a millivolt value");
    Step step;
    step.ph_field = PhField(fields[0].c_str(), where);
    step.mv = fields.size() == 2 ? ParseInteger(fields[1].c_str(), where.c_str(), -999, 999) : mv;
    steps.push_back(step);
  }
  if (file.bad()) SystemError(path.c_str());
  if (steps.empty()) UsageError("--script " + path + ": no step in the file");
  return steps;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) UsageError(name + " needs a value");
      return argv[++i];
    };
    if (name == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (name == "--ph") {
      options.ph_field = PhField(value(), "--ph");
    } else if (name == "--mv") {
      options.mv = ParseInteger(value(), "--mv", -999, 999);
    } else if (name == "--script") {
      options.script_path = value();
    } else if (name == "--step-replies") {
      options.step_replies = ParseInteger(value(), "--step-replies", 1, 1000000000);
    } else if (name == "--step-ms") {
      options.step_ms = ParseDelay(value(), "--step-ms", false);
    } else if (name == "--step-file") {
      options.step_file = value();
      struct stat status;
      if (options.step_file.empty()) UsageError("--step-file needs a file name");
      if (stat(options.step_file.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        UsageError("--step-file " + options.step_file + ": not a regular file");
    } else if (name == "--raw") {
      options.raw_given = true;
      options.raw = Unescape(value(), "--raw");
    } else if (name == "--silent") {
      options.silent = true;
    } else if (name == "--no-cr") {
      options.no_cr = true;
    } else if (name == "--lf") {
      options.lf = true;
    } else if (name == "--byte-delay-ms") {
      options.byte_delay_ms = ParseDelay(value(), "--byte-delay-ms", true);
    } else if (name == "--reply-delay-ms") {
      options.reply_delay_ms = ParseDelay(value(), "--reply-delay-ms", true);
    } else if (name == "--burst-ms") {
      options.burst_ms = ParseDelay(value(), "--burst-ms", false);
    } else if (name == "--send-times") {
      options.send_times = value();
    } else if (name == "--hangup-after") {
      options.hangup_after = ParseInteger(value(), "--hangup-after", 0, 1000000);
    } else if (name == "--unsolicited") {
      options.unsolicited_given = true;
      options.unsolicited = Unescape(value(), "--unsolicited");
    } else if (name == "--unsolicited-delay-ms") {
      options.unsolicited_delay_ms = ParseDelay(value(), "--unsolicited-delay-ms", true);
    } else if (name == "--link") {
      options.link = value();
    } else if (name == "--log") {
      options.log = value();
    } else {
      UsageError("unknown option " + name);
    }
  }
  if (options.burst_ms > 0 && options.byte_delay_ms <= 0) {
    UsageError("--burst-ms goes with --byte-delay-ms");
  }
  if (options.script_path.empty()) {
    if (options.step_replies != 0 || options.step_ms >= 0 || !options.step_file.empty())
      UsageError("--step-replies, --step-ms and --step-file go with --script");
  } else {
    if (options.raw_given) UsageError("--script and --raw cannot go together");
    int pacings = (options.step_replies != 0) + (options.step_ms >= 0) + !options.step_file.empty();
    if (pacings > 1)
      UsageError("only one of --step-replies, --step-ms and --step-file can be given");
    if (options.step_replies == 0) options.step_replies = 1;
    options.script = ReadScript(options.script_path, options.mv);
  }
  return options;
}

// The reply to a query, showing `ph_field` and `mv` unless --raw replaces it.
std::string ReplyLine(const Options& options, const std::string& ph_field, long mv) {
  std::string line;
  if (options.raw_given) {
    line = options.raw;
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "MES %+04ld %s", mv, ph_field.c_str());
    line = text;
  }
  if (!options.no_cr) line += '\r';
  if (options.lf) line += '\n';
  return line;
}

double NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Opens a pseudo-terminal and one descriptor of its slave side, in raw mode at
// 9600 baud: without echo and CR translation our own replies would come back or
// be altered before the driver has set the line itself.
void OpenPseudoTerminal(int* master, int* slave, std::string* slave_path) {
  *master = posix_openpt(O_RDWR | O_NOCTTY);
  if (*master < 0) SystemError("posix_openpt");
  if (grantpt(*master) != 0) SystemError("grantpt");
  if (unlockpt(*master) != 0) SystemError("unlockpt");
  const char* name = ptsname(*master);
  if (name == nullptr) SystemError("ptsname");
  *slave_path = name;
  *slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*slave < 0) SystemError(name);
  termios tio;
  if (tcgetattr(*slave, &tio) != 0) SystemError("tcgetattr");
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  // With EXTPROC on the slave side, packet mode reports every setting of its
  // attributes to us: that is how an opening is seen (see --unsolicited).
  // Serial programs keep the flag (they change only the flags they know), and
  // in raw mode it changes nothing in how the bytes are handled.
  tio.c_lflag |= EXTPROC;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(*slave, TCSANOW, &tio) != 0) SystemError("tcsetattr");

  fcntl(*master, F_SETFD, FD_CLOEXEC);
  fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
  // Packet mode reports to us, beside the data, each setting of the slave's
  // attributes: a program that opens the port sets its line, and that is when
  // unsolicited bytes are sent.
  int on = 1;
  if (ioctl(*master, TIOCPKT, &on) != 0) SystemError("TIOCPKT");
}

void MakeLink(const std::string& link, const std::string& target) {
  struct stat st;
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      errno = EEXIST;
      SystemError(link.c_str());
    }
    unlink(link.c_str());
  }
  if (symlink(target.c_str(), link.c_str()) != 0) SystemError(link.c_str());
}

void WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the log is best effort
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

timespec ToTimespec(double ms) {
  if (ms < 0) ms = 0;
  timespec t;
  t.tv_sec = static_cast<time_t>(ms / 1000.0);
  t.tv_nsec = static_cast<long>((ms - static_cast<double>(t.tv_sec) * 1000.0) * 1e6);
  if (t.tv_nsec >= 1000000000L) t.tv_nsec = 999999999L;
  return t;
}

struct Session {
  int master = -1;
  int slave = -1;
  int log = -1;
  int send_times = -1;
  std::string link;
  std::string link_target;   // the device path that the link was made to
  std::string query_line;    // bytes received since the last CR, at most 4 kept
  std::string out;           // bytes still to send
  double next_byte_at = 0;   // with a byte delay: when the next byte may go
  double next_burst_at = 0;  // with --burst-ms: when the next burst may go
  double hold_until = 0;     // with --reply-delay-ms: nothing goes before this
  bool hangup_when_sent = false;
  double hangup_at = 0;  // set once the last byte before the hang-up is out
  bool unsolicited_armed = false;
  double unsolicited_at = 0;
  double started_at = 0;  // when serving began: --step-ms counts from here
  long replies = 0;       // queries answered so far: --step-replies counts them
  // --step-file: the lines counted so far, up to `step_file_read` bytes of the
  // file whose inode is `step_file_inode`. Only what was appended since is
  // read at each query; a file replaced or cut shorter is counted afresh.
  size_t step_file_lines = 0;
  off_t step_file_read = 0;
  ino_t step_file_inode = 0;
};

// The number of lines of --step-file now. A file that cannot be opened (not
// yet made) counts none: the first step shows until it is. O_NONBLOCK: a pipe
// or a device put there must not hold the replies up (they count none).
size_t StepFileLines(Session* s, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    s->step_file_lines = 0;
    s->step_file_read = 0;
    return 0;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    close(fd);
    return s->step_file_lines;
  }
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    s->step_file_lines = 0;
    s->step_file_read = 0;
    return 0;
  }
  if (status.st_ino != s->step_file_inode || status.st_size < s->step_file_read) {
    s->step_file_lines = 0;
    s->step_file_read = 0;
    s->step_file_inode = status.st_ino;
  }
  static char buffer[65536];
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, s->step_file_read);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) s->step_file_lines += buffer[i] == '\n';
    s->step_file_read += n;
  }
  close(fd);
  return s->step_file_lines;
}

void Shutdown(Session* s) {
  if (s->master >= 0) close(s->master);
  if (s->slave >= 0) close(s->slave);
  // A second simulator on the same --link replaces the link with its own: the
  // first to stop must leave that one in place. Only a link that still points
  // to our device is removed (a replacement between the check and the unlink
  // cannot be excluded, but it needs two simulators stopping and starting
  // within microseconds).
  if (!s->link.empty()) {
    std::vector<char> target(s->link_target.size() + 2);
    ssize_t n = readlink(s->link.c_str(), target.data(), target.size());
    if (n >= 0 && std::string(target.data(), static_cast<size_t>(n)) == s->link_target) {
      unlink(s->link.c_str());
    }
  }
}

// Queues bytes to send, the first of them no sooner than `delay_ms` from now.
void Queue(Session* s, const Options& options, const std::string& bytes, double delay_ms) {
  if (s->out.empty()) {
    double start = NowMs() + delay_ms;
    s->hold_until = start;
    s->next_byte_at = start + options.byte_delay_ms;
    s->next_burst_at = start + options.burst_ms;
  }
  s->out += bytes;
}

// One line of --send-times: what happened, when, and the bytes in hex.
void RecordTime(const Session& s, const char* what, const char* bytes, size_t count) {
  if (s.send_times < 0) return;
  char head[64];
  int n = std::snprintf(head, sizeof head, "%s %.3f", what, NowMs());
  std::string line(head, static_cast<size_t>(n));
  if (count > 0) line += ' ';
  for (size_t i = 0; i < count; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
    line += hex;
  }
  line += '\n';
  WriteAll(s.send_times, line.data(), line.size());
}

void OnQuery(Session* s, const Options& options) {
  if (options.silent || s->hangup_when_sent) return;
  std::string reply;
  if (options.script.empty()) {
    reply = ReplyLine(options, options.ph_field, options.mv);
  } else {
    // The step in force now; past the end of the script, the last one.
    double index = !options.step_file.empty()
                       ? static_cast<double>(StepFileLines(s, options.step_file))
                   : options.step_ms > 0 ? (NowMs() - s->started_at) / options.step_ms
                                         : static_cast<double>(s->replies / options.step_replies);
    size_t last = options.script.size() - 1;
    const Step& step =
        options.script[index >= static_cast<double>(last) ? last : static_cast<size_t>(index)];
    reply = ReplyLine(options, step.ph_field, step.mv);
  }
  ++s->replies;
  if (options.hangup_after >= 0) {
    if (static_cast<size_t>(options.hangup_after) < reply.size())
      reply.resize(options.hangup_after);
    s->hangup_when_sent = true;
  }
  Queue(s, options, reply, options.reply_delay_ms);
}

void OnReceived(Session* s, const Options& options, const char* bytes, size_t count) {
  if (s->log >= 0) WriteAll(s->log, bytes, count);
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] == '\r') {
      if (s->query_line == "?RD") {
        RecordTime(*s, "query", nullptr, 0);
        OnQuery(s, options);
      }
      s->query_line.clear();
    } else if (s->query_line.size() < 4) {
      s->query_line += bytes[i];
    }
  }
}

// Reads one packet from the master side. Returns false when the slave side is
// gone for good (it cannot be while we hold our own descriptor of it).
bool ReadMaster(Session* s, const Options& options) {
  char buffer[4097];
  ssize_t n = read(s->master, buffer, sizeof buffer);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return true;
    return errno != EIO;
  }
  if (n == 0) return false;
  if (buffer[0] == TIOCPKT_DATA) {
    OnReceived(s, options, buffer + 1, static_cast<size_t>(n - 1));
  } else if ((buffer[0] & TIOCPKT_IOCTL) && options.unsolicited_given) {
    // The line was set: the bytes go once it has been left alone for the
    // delay, after the program's last setting and after any flush of its
    // opening, which would discard them.
    s->unsolicited_armed = true;
    s->unsolicited_at = NowMs() + options.unsolicited_delay_ms;
  }
  return true;
}

// Sends what is due. With a byte delay one byte goes per due time, otherwise
// as much as the slave's input queue takes.
void WriteMaster(Session* s, const Options& options) {
  if (!s->out.empty() && NowMs() < s->hold_until) return;
  while (!s->out.empty()) {
    bool paced = options.byte_delay_ms > 0;
    bool bursts = options.burst_ms > 0;
    double now = NowMs();
    if (bursts && now < s->next_burst_at) return;
    if (paced && now < s->next_byte_at) {
      if (bursts) s->next_burst_at += options.burst_ms;
      return;
    }
    size_t count = paced ? 1 : s->out.size();
    if (bursts) {
      // Every byte that is due by now goes in this burst.
      count = 1;
      double due = s->next_byte_at + options.byte_delay_ms;
      while (count < s->out.size() && due <= now) {
        ++count;
        due += options.byte_delay_ms;
      }
    }
    ssize_t n = write(s->master, s->out.data(), count);
    if (n > 0) RecordTime(*s, "sent", s->out.data(), static_cast<size_t>(n));
    if (n < 0) {
      // The slave's input queue is full: POLLOUT tells when to go on, or, for a
      // paced reply, the next due time.
      if (paced) s->next_byte_at = NowMs() + options.byte_delay_ms;
      return;
    }
    s->out.erase(0, static_cast<size_t>(n));
    // Due times step from the previous one, as on a line of fixed speed, so
    // the lateness of waking up does not add up over the reply.
    if (paced) s->next_byte_at += options.byte_delay_ms * static_cast<double>(n);
    if (bursts) {
      s->next_burst_at += options.burst_ms;
      return;
    }
  }
}

int Serve(Session* s, const Options& options, const sigset_t& unblocked) {
  while (!g_stop) {
    double now = NowMs();
    bool timed = false;
    double wait_ms = 0;
    if (s->hangup_when_sent && s->out.empty()) {
      // A hang-up discards what the slave side has not read yet, so the bytes
      // sent are given time to be read first.
      if (s->hangup_at == 0) s->hangup_at = now + kHangupLingerMs;
      if (now >= s->hangup_at) {
        // Leave the device without its other end, as a meter switched off.
        Shutdown(s);
        return 0;
      }
      timed = true;
      wait_ms = s->hangup_at - now;
    }
    if (!s->out.empty() && now < s->hold_until) {
      // A late reply: nothing goes before its start.
      if (!timed || s->hold_until - now < wait_ms) wait_ms = s->hold_until - now;
      timed = true;
    } else if (!s->out.empty() && options.byte_delay_ms > 0) {
      double next = s->next_byte_at;
      if (options.burst_ms > 0 && s->next_burst_at > next) next = s->next_burst_at;
      if (!timed || next - now < wait_ms) wait_ms = next - now;
      timed = true;
    }
    if (s->unsolicited_armed) {
      double left = s->unsolicited_at - now;
      if (!timed || left < wait_ms) wait_ms = left;
      timed = true;
    }
    pollfd p = {s->master, POLLIN, 0};
    // A paced or late reply waits for its due time, not for room in the queue.
    if (!s->out.empty() && options.byte_delay_ms <= 0 && now >= s->hold_until) {
      p.events |= POLLOUT;
    }
    timespec timeout = ToTimespec(wait_ms);
    int ready = ppoll(&p, 1, timed ? &timeout : nullptr, &unblocked);
    if (ready < 0) {
      if (errno == EINTR) continue;
      SystemError("ppoll");
    }
    if (p.revents & POLLIN) {
      if (!ReadMaster(s, options)) {
        // No slave descriptor left: wait instead of spinning on the hang-up.
        timespec pause = ToTimespec(20);
        nanosleep(&pause, nullptr);
      }
    } else if (p.revents & (POLLHUP | POLLERR)) {
      timespec pause = ToTimespec(20);
      nanosleep(&pause, nullptr);
    }
    if (s->unsolicited_armed && NowMs() >= s->unsolicited_at) {
      s->unsolicited_armed = false;
      Queue(s, options, options.unsolicited, 0);
    }
    WriteMaster(s, options);
  }
  Shutdown(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);

  // The stop signals are only let through while waiting, so none is lost
  // between a check of the flag and the wait.
  sigset_t stop_signals, unblocked;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop_signals, &unblocked);
  sigdelset(&unblocked, SIGTERM);
  sigdelset(&unblocked, SIGINT);
  sigdelset(&unblocked, SIGHUP);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  Session session;
  if (!options.log.empty()) {
    session.log = open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (session.log < 0) SystemError(options.log.c_str());
  }
  if (!options.send_times.empty()) {
    session.send_times =
        open(options.send_times.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (session.send_times < 0) SystemError(options.send_times.c_str());
  }
  std::string slave_path;
  OpenPseudoTerminal(&session.master, &session.slave, &slave_path);
  if (!options.link.empty()) {
    MakeLink(options.link, slave_path);
    session.link = options.link;
    session.link_target = slave_path;
  }
  std::printf("%s\n", slave_path.c_str());
  std::fflush(stdout);
  session.started_at = NowMs();
  return Serve(&session, options, unblocked);
}
