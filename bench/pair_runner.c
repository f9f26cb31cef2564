/* SPDX-License-Identifier: MIT */
/* Start-up and reading figures of the driver against the least C code that
   could do the same, taken by a runner that adds as little as it can to each
   start. Whatever a runner spends between taking the start time and taking
   the end time (its own bookkeeping, building an environment, a scheduler
   wake-up) is added to both programs of a pair alike, and so pulls every
   ratio towards 1: an interpreter that adds 0.3 ms to runs of 4 ms hides a
   gap of a few per cent. This one builds every argument vector and the
   environment once, starts each program with posix_spawn (a vfork-like clone,
   no copy of the runner) and takes its rusage from wait4, so that the page
   faults and CPU time of each child are known as well as its wall time.

   Each figure is a set of programs run in turn, every other round in reverse
   order, so that neither gains from always coming first or last; the set is
   repeated to show how far the figure moves from one set to the next on a
   machine that is shared. The meter is played here, on a pseudo-terminal
   that answers each query at once; every program is told its device through
   KESTROVA_COM1, so that none ever opens a port of the machine. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static const char REPLY[] = "MES +123 07.01\r";
static const char QUERY[] = "?RD\r";

enum { MAX_PROGRAMS = 3, MAX_ARGS = 6, WARM_UP_ROUNDS = 10 };

/* One program of a set, and what each of its runs took. */
struct program {
  const char *label;
  const char *argv[MAX_ARGS];
  int reads;    /* served by the meter */
  int any_exit; /* its exit code is its answer, not a failure */
  double *wall_us, *cpu_us, *minflt;
  int failures; /* runs that did not exit with code 0 */
};

struct figure {
  const char *title;
  const char *comment;
  int count;
  struct program programs[MAX_PROGRAMS];
};

static int meter_master = -1;
static char meter_path[64];
static char **child_env;
static posix_spawn_file_actions_t to_null, all_to_null;

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static void die(const char *what) {
  perror(what);
  exit(2);
}

/* A meter on a pseudo-terminal, raw both ways. The runner keeps the slave
   side open, so that the line does not hang up between runs. */
static void open_meter(void) {
  meter_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (meter_master < 0 || grantpt(meter_master) || unlockpt(meter_master)) die("posix_openpt");
  if (ptsname_r(meter_master, meter_path, sizeof meter_path)) die("ptsname_r");
  int slave = open(meter_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) die(meter_path);
  struct termios line;
  tcgetattr(slave, &line);
  cfmakeraw(&line);
  tcsetattr(slave, TCSANOW, &line);
}

/* Drops whatever an earlier run left on the line. */
static void drain_meter(void) {
  char buf[256];
  struct pollfd p = {meter_master, POLLIN, 0};
  while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) && read(meter_master, buf, sizeof buf) > 0) {
  }
}

/* Answers one query; gives up after 5 s (the program has then failed). */
static void serve_meter(void) {
  char buf[256];
  size_t have = 0;
  double give_up = now_us() + 5e6;
  struct pollfd p = {meter_master, POLLIN, 0};
  while (now_us() < give_up) {
    if (poll(&p, 1, 50) != 1) continue;
    ssize_t n = read(meter_master, buf + have, sizeof buf - 1 - have);
    if (n <= 0) continue;
    have += (size_t)n;
    buf[have] = '\0';
    if (memmem(buf, have, QUERY, sizeof QUERY - 1) != NULL) {
      if (write(meter_master, REPLY, sizeof REPLY - 1) < 0) die("write to the meter");
      return;
    }
    if (have > sizeof buf / 2) { /* keep the tail, where a query may begin */
      memmove(buf, buf + have - 8, 8);
      have = 8;
    }
  }
}

/* The environment of every run: the runner's own, without any locale
   variable, with LANG as asked and the meter's device as COM1. */
static void build_env(const char *lang) {
  size_t n = 0;
  while (environ[n] != NULL) n++;
  child_env = calloc(n + 3, sizeof *child_env);
  if (child_env == NULL) die("calloc");
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    const char *v = environ[i];
    if (strncmp(v, "LC_", 3) == 0 || strncmp(v, "LANG=", 5) == 0 ||
        strncmp(v, "KESTROVA_COM", 12) == 0) {
      continue;
    }
    child_env[k++] = (char *)v;
  }
  if (asprintf(&child_env[k++], "LANG=%s", lang) < 0) die("asprintf");
  if (asprintf(&child_env[k++], "KESTROVA_COM1=%s", meter_path) < 0) die("asprintf");
  child_env[k] = NULL;
}

/* One run: wall time from just before posix_spawn to the return of wait4. */
static void run_once(struct program *p, int record, int slot) {
  if (p->reads) drain_meter();
  pid_t pid;
  double start = now_us();
  int err = posix_spawn(&pid, p->argv[0], &to_null, NULL, (char *const *)p->argv, child_env);
  if (err != 0) {
    errno = err;
    die(p->argv[0]);
  }
  if (p->reads) serve_meter();
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4");
  double end = now_us();
  if (!record) return;
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && !p->any_exit)) p->failures++;
  p->wall_us[slot] = end - start;
  p->cpu_us[slot] = usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec +
                    usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
  p->minflt[slot] = (double)usage.ru_minflt;
}

static int compare_doubles(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* The q-quantile of n values (sorted in place), interpolated. */
static double quantile(double *v, int n, double q) {
  qsort(v, (size_t)n, sizeof *v, compare_doubles);
  double at = q * (n - 1);
  int i = (int)at;
  return i + 1 < n ? v[i] + (at - i) * (v[i + 1] - v[i]) : v[i];
}

static double median_of(const double *v, int n) {
  double *copy = malloc((size_t)n * sizeof *copy);
  if (copy == NULL) die("malloc");
  memcpy(copy, v, (size_t)n * sizeof *copy);
  double m = quantile(copy, n, 0.5);
  free(copy);
  return m;
}

static void print_load(const char *when) {
  char line[128] = "?";
  FILE *f = fopen("/proc/loadavg", "r");
  if (f != NULL) {
    if (fgets(line, sizeof line, f) == NULL) strcpy(line, "?\n");
    fclose(f);
  }
  printf("  load average %s: %s", when, line);
}

/* Runs a figure `repeats` times, `runs` rounds each; prints, per repeat, the
   median wall time of each program and the ratio of the first to each of the
   others, then the spread of those ratios and, over all repeats, each
   program's quartiles, page faults and CPU time. */
static void measure(struct figure *f, int runs, int repeats) {
  int total = runs * repeats;
  for (int i = 0; i < f->count; i++) {
    struct program *p = &f->programs[i];
    p->wall_us = malloc((size_t)total * sizeof(double));
    p->cpu_us = malloc((size_t)total * sizeof(double));
    p->minflt = malloc((size_t)total * sizeof(double));
    if (p->wall_us == NULL || p->cpu_us == NULL || p->minflt == NULL) die("malloc");
    p->failures = 0;
  }
  printf("\n%s%s%s\n", f->title, f->comment[0] ? "  " : "", f->comment);
  print_load("before");
  for (int round = 0; round < WARM_UP_ROUNDS; round++) {
    for (int i = 0; i < f->count; i++) run_once(&f->programs[i], 0, 0);
  }
  double ratios[MAX_PROGRAMS][64];
  for (int r = 0; r < repeats; r++) {
    for (int round = 0; round < runs; round++) {
      for (int k = 0; k < f->count; k++) {
        int i = round % 2 ? f->count - 1 - k : k;
        run_once(&f->programs[i], 1, r * runs + round);
      }
    }
    printf("  repeat %d:", r + 1);
    double first = median_of(f->programs[0].wall_us + r * runs, runs);
    printf(" %s %.0f us", f->programs[0].label, first);
    for (int i = 1; i < f->count; i++) {
      double other = median_of(f->programs[i].wall_us + r * runs, runs);
      ratios[i][r] = first / other;
      printf(", %s %.0f us (ratio %.3f)", f->programs[i].label, other, ratios[i][r]);
    }
    printf("\n");
    fflush(stdout);
  }
  for (int i = 1; i < f->count; i++) {
    /* The figure is the median of the repeats' ratios, with their range;
       the ratio of the medians pooled over all rounds is printed beside it,
       and the CPU ratio, which a wait for a core does not move. */
    double lo = ratios[i][0], hi = ratios[i][0];
    for (int r = 1; r < repeats; r++) {
      if (ratios[i][r] < lo) lo = ratios[i][r];
      if (ratios[i][r] > hi) hi = ratios[i][r];
    }
    double figure = median_of(ratios[i], repeats);
    double pooled =
        median_of(f->programs[0].wall_us, total) / median_of(f->programs[i].wall_us, total);
    double cpu = median_of(f->programs[0].cpu_us, total) / median_of(f->programs[i].cpu_us, total);
    printf("  %s / %s: wall %.3f (repeats %.3f to %.3f; pooled over %d rounds %.3f), CPU %.3f\n",
           f->programs[0].label, f->programs[i].label, figure, lo, hi, total, pooled, cpu);
  }
  for (int i = 0; i < f->count; i++) {
    struct program *p = &f->programs[i];
    double q1 = quantile(p->wall_us, total, 0.25), q2 = quantile(p->wall_us, total, 0.5),
           q3 = quantile(p->wall_us, total, 0.75);
    printf("    %-26s wall %7.0f us (quartiles %.0f-%.0f), CPU %5.0f us, %3.0f minor faults",
           p->label, q2, q1, q3, median_of(p->cpu_us, total), median_of(p->minflt, total));
    if (p->failures) printf(", %d FAILED RUNS", p->failures);
    printf("\n");
    free(p->wall_us);
    free(p->cpu_us);
    free(p->minflt);
  }
  print_load("after");
  fflush(stdout);
}

static const char *in_dir(const char *dir, const char *name) {
  char *path;
  if (asprintf(&path, "%s/%s", dir, name) < 0) die("asprintf");
  if (access(path, X_OK) != 0) die(path);
  return path;
}

/* Whether the system's Python has pyserial. */
static int has_pyserial(const char *python) {
  const char *argv[] = {python, "-c", "import serial", NULL};
  pid_t pid;
  int status;
  if (posix_spawn(&pid, python, &all_to_null, NULL, (char *const *)argv, child_env) != 0) return 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Splits a command line at its spaces into at most MAX_ARGS - 1 words. */
static void split_words(const char *line, const char **words) {
  char *copy = strdup(line);
  if (copy == NULL) die("strdup");
  int n = 0;
  for (char *word = strtok(copy, " "); word != NULL && n < MAX_ARGS - 1; word = strtok(NULL, " ")) {
    words[n++] = word;
  }
  words[n] = NULL;
}

static void usage(const char *self) {
  fprintf(stderr,
          "usage: %s --bin DIR [--runs N] [--repeats R] [--locale LANG] [--pyserial SCRIPT]\n"
          "          [--only TEXT]\n"
          "       %s --compare \"PROGRAM [ARG...]\" \"PROGRAM [ARG...]\" [--runs N] ...\n"
          "  DIR       the Linux programs (kestrova_lph330t_1 and the bench references)\n"
          "  N         alternating rounds per repeat (400)\n"
          "  R         repeats of every figure, to show its spread (3)\n"
          "  LANG      LANG of every run; LC_* are removed (fr_FR.UTF-8)\n"
          "  SCRIPT    the pyserial reading, run by /usr/bin/python3 if it has pyserial\n"
          "  TEXT      only the figures whose title holds it\n"
          "  --compare two programs of your own, run as the pairs are (no meter)\n",
          self, self);
  exit(2);
}

int main(int argc, char **argv) {
  const char *compare[2] = {NULL, NULL};
  const char *bin = NULL, *lang = "fr_FR.UTF-8", *pyserial = NULL, *only = NULL;
  int runs = 400, repeats = 3;
  for (int i = 1; i < argc; i++) {
    if (i + 1 >= argc) usage(argv[0]);
    if (strcmp(argv[i], "--bin") == 0) {
      bin = argv[++i];
    } else if (strcmp(argv[i], "--runs") == 0) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--repeats") == 0) {
      repeats = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--locale") == 0) {
      lang = argv[++i];
    } else if (strcmp(argv[i], "--pyserial") == 0) {
      pyserial = argv[++i];
    } else if (strcmp(argv[i], "--only") == 0) {
      only = argv[++i];
    } else if (strcmp(argv[i], "--compare") == 0) {
      if (i + 2 >= argc) usage(argv[0]);
      compare[0] = argv[++i];
      compare[1] = argv[++i];
    } else {
      usage(argv[0]);
    }
  }
  if ((bin == NULL && compare[0] == NULL) || runs < 1 || repeats < 1 || repeats > 64)
    usage(argv[0]);

  open_meter();
  build_env(lang);
  posix_spawn_file_actions_init(&to_null);
  posix_spawn_file_actions_addopen(&to_null, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_init(&all_to_null);
  posix_spawn_file_actions_addopen(&all_to_null, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&all_to_null, 2, "/dev/null", O_WRONLY, 0);

  if (compare[0] != NULL) {
    struct figure f = {.title = "wall(first) / wall(second)", .comment = "", .count = 2};
    for (int k = 0; k < 2; k++) {
      f.programs[k].label = compare[k];
      split_words(compare[k], f.programs[k].argv);
    }
    measure(&f, runs, repeats);
    return 0;
  }
  const char *driver = in_dir(bin, "kestrova_lph330t_1");
  const char *empty = in_dir(bin, "kestrova_bench_empty");
  const char *empty_linked = in_dir(bin, "kestrova_bench_empty_linked");
  const char *empty_cxx = in_dir(bin, "kestrova_bench_empty_cxx");
  const char *reader = in_dir(bin, "kestrova_bench_reader");
  const char *quiet = in_dir(bin, "kestrova_bench_reader_quiet");
  const char *locale = in_dir(bin, "kestrova_bench_locale");
  const char *python = "/usr/bin/python3";

  struct figure figures[] = {
      {.title = "wall(titre) / wall(empty static C program)",
       .comment = "",
       .count = 2,
       .programs = {{.label = "titre", .argv = {driver, "titre"}},
                    {.label = "empty", .argv = {empty}}}},
      {.title = "wall(titre) / wall(empty static C program linked as the driver)",
       .comment = "(the same link options on both sides)",
       .count = 2,
       .programs = {{.label = "titre", .argv = {driver, "titre"}},
                    {.label = "empty, linked so", .argv = {empty_linked}}}},
      {.title = "wall(empty C++ program) / wall(empty C program), both linked as the driver",
       .comment = "(the C++ run-time's own start-up)",
       .count = 2,
       .programs = {{.label = "empty C++", .argv = {empty_cxx}},
                    {.label = "empty, linked so", .argv = {empty_linked}}}},
      {.title = "wall(ea 0) / wall(minimal C reader, same quiet rule; minimal C reader)",
       .comment =
           "(the goal is against the reader with the quiet rule; the other is the rule's cost)",
       .count = 3,
       .programs = {{.label = "ea 0", .argv = {driver, "ea", "0"}, .reads = 1},
                    {.label = "reader, quiet rule", .argv = {quiet}, .reads = 1},
                    {.label = "minimal reader", .argv = {reader}, .reads = 1}}},
      {.title = "wall(pyserial reading) / wall(ea 0)",
       .comment = "(what a lab would otherwise write)",
       .count = 2,
       .programs = {{.label = "pyserial", .argv = {python, pyserial}, .reads = 1},
                    {.label = "ea 0", .argv = {driver, "ea", "0"}, .reads = 1}}},
      {.title = "wall(setlocale + localeconv) / wall(empty static C program)",
       .comment = "(the C library's lookup of the mark)",
       .count = 2,
       .programs = {{.label = "setlocale", .argv = {locale}, .any_exit = 1},
                    {.label = "empty", .argv = {empty}}}},
      {.title = "wall(nea 1e0) / wall(nea 1)",
       .comment = "(the driver's own lookup of the mark)",
       .count = 2,
       .programs = {{.label = "nea 1e0", .argv = {driver, "nea", "1e0"}},
                    {.label = "nea 1", .argv = {driver, "nea", "1"}}}},
      {.title = "wall(titre) / wall(/bin/true)",
       .comment = "(a dynamic C program of the system)",
       .count = 2,
       .programs = {{.label = "titre", .argv = {driver, "titre"}},
                    {.label = "/bin/true", .argv = {"/bin/true"}}}},
  };
  printf(
      "LANG=%s; medians of %d alternating rounds, %d repeats of each figure; wall from\n"
      "posix_spawn to wait4's return, CPU and minor page faults from the child's rusage\n",
      lang, runs, repeats);
  for (size_t i = 0; i < sizeof figures / sizeof figures[0]; i++) {
    if (only != NULL && strstr(figures[i].title, only) == NULL) continue;
    if (figures[i].programs[0].argv[0] == python && (pyserial == NULL || !has_pyserial(python))) {
      printf("\n(no pyserial figure: %s)\n",
             pyserial == NULL ? "no --pyserial script" : "python3-serial is not installed");
      continue;
    }
    measure(&figures[i], runs, repeats);
  }
  return 0;
}
