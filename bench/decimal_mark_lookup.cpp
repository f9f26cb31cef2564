// SPDX-License-Identifier: MIT
// What the lookup of the decimal mark costs a run by itself: the first call
// of platform::UserDecimalMark() in a fresh process, as the driver makes it
// once when a run prints or reads a real, timed inside that process. Each
// sample is a process of its own, started with only the locale variables
// changed, so nothing that an earlier call loaded is still there; the locales
// take turns, so that a change of the machine's load falls on all of them.
//
//   kestrova_bench_decimal_mark [--runs N] [LOCALE...]
//
// LOCALE is a value of LC_ALL ("-" for no locale variable at all); by default
// fr_FR.UTF-8, C, none, and one that no machine has. Prints per locale the
// mark found and the median, quartiles and range in microseconds. A benchmark:
// it judges nothing.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

constexpr char kOnce[] = "--once";

// In the sample's own process: the one call, timed.
int SampleOnce() {
  auto start = std::chrono::steady_clock::now();
  char mark = kestrova::platform::UserDecimalMark();
  auto end = std::chrono::steady_clock::now();
  std::printf("%c %lld\n", mark,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
  return 0;
}

// One sample for a locale: the mark and the call's nanoseconds, or false.
bool Sample(const std::string& self, const std::string& locale, char* mark, double* ns) {
  int out[2];
  if (pipe(out) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG", "LOCPATH"}) unsetenv(name);
    if (locale != "-") setenv("LC_ALL", locale.c_str(), 1);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(self.c_str(), self.c_str(), kOnce, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char text[64] = {};
  std::size_t have = 0;
  ssize_t n;
  while (have < sizeof text - 1 && (n = read(out[0], text + have, sizeof text - 1 - have)) > 0) {
    have += static_cast<std::size_t>(n);
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long long value = 0;
  char got = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text, "%c %lld", &got, &value) != 2) {
    return false;
  }
  *mark = got;
  *ns = static_cast<double>(value);
  return true;
}

double At(const std::vector<double>& sorted, double fraction) {
  return sorted[static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kOnce) == 0) return SampleOnce();
  int runs = 200;
  std::vector<std::string> locales;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      locales.push_back(argv[i]);
    }
  }
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [--runs N] [LOCALE...]\n", argv[0]);
    return 2;
  }
  if (locales.empty()) locales = {"fr_FR.UTF-8", "C", "-", "xx_YY.UTF-8"};
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 2;
  self[length] = '\0';

  std::vector<std::vector<double>> times(locales.size());
  std::vector<std::string> marks(locales.size());
  for (int round = 0; round < runs; ++round) {
    for (std::size_t k = 0; k < locales.size(); ++k) {
      // Every other round in reverse order.
      std::size_t i = round % 2 == 0 ? k : locales.size() - 1 - k;
      char mark = 0;
      double ns = 0;
      if (!Sample(self, locales[i], &mark, &ns)) {
        std::fprintf(stderr, "a sample for %s failed\n", locales[i].c_str());
        return 1;
      }
      times[i].push_back(ns);
      if (marks[i].find(mark) == std::string::npos) marks[i] += mark;
    }
  }
  std::printf("the first UserDecimalMark() of a process, %d processes per locale, microseconds\n",
              runs);
  for (std::size_t i = 0; i < locales.size(); ++i) {
    std::vector<double>& t = times[i];
    std::sort(t.begin(), t.end());
    std::printf(
        "  LC_ALL=%-13s mark '%s'  median %8.1f  quartiles %8.1f / %8.1f  range %.1f .. %.1f\n",
        locales[i] == "-" ? "(unset)" : locales[i].c_str(), marks[i].c_str(), At(t, 0.5) / 1000,
        At(t, 0.25) / 1000, At(t, 0.75) / 1000, t.front() / 1000, t.back() / 1000);
  }
  return 0;
}
