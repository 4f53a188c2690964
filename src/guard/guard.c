/* The process guard: runs one program as its child and makes sure the child's
 * whole tree ends with it.
 *
 *   program ── guard (leads its process group, child subreaper)
 *                └─ child (parent-death signal: ends with the guard) ── its own children
 *
 * The guard ends every descendant and every member of its process group, then
 * exits, when
 *   - the program's lifeline reads end of file (the program has gone, however),
 *   - it receives a signal whose default action would end it (it then ends by
 *     that signal), or
 *   - its direct child ends (it then exits with the child's status).
 * Orphans of the tree are re-parented to the guard, so none escape by a new
 * session or a new group; the guard waits until none of its children is left.
 *
 * Kept small and plain: the program starts one per server and proxy. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/guard_protocol.h"

/* How long the guard waits for a killed tree before it exits anyway (a process
 * stuck in the kernel cannot be waited for forever). */
#define END_LIMIT_MS 5000
/* A fresh scan of the tree at least this often while it ends, for a process
 * started by one that was killed in the same scan. */
#define RESCAN_MS 100

extern char** environ;

static void report(int kind, int value) {
  struct kw_guard_report message = {kind, value};
  ssize_t written = write(KW_GUARD_REPORT_FD, &message, sizeof message);
  (void)written;
}

static void fail_setup(int err) {
  report(KW_GUARD_FAILURE, err);
  _exit(KW_GUARD_SETUP_FAILED);
}

static int relayed_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return KW_GUARD_SETUP_FAILED;
}

static long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

struct proc {
  pid_t pid, ppid, pgrp, session;
  int doomed;
};

/* The parent, group and session of a process from /proc/<pid>/stat ("pid (comm) state
 * ppid pgrp ...", where comm may hold spaces and parentheses). */
static int read_stat(pid_t pid, struct proc* out) {
  char path[64], text[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* close_paren = strrchr(text, ')');
  if (!close_paren) return 0;
  char state;
  int ppid, pgrp, session;
  if (sscanf(close_paren + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) return 0;
  out->pid = pid;
  out->ppid = ppid;
  out->pgrp = pgrp;
  out->session = session;
  out->doomed = 0;
  return 1;
}

/* One pass over /proc: SIGKILL to every descendant of this guard and every
 * other member of its process group. A descendant in a session other than the
 * guard's is in one that a member of the tree made, which only the tree can
 * have joined: its whole group goes at once, so that a process forking at
 * that moment leaves no child unseen. */
static void kill_tree_once(void) {
  const pid_t self = getpid();
  const pid_t own_session = getsid(0);
  DIR* dir = opendir("/proc");
  if (!dir) return;
  size_t count = 0, capacity = 256;
  struct proc* procs = malloc(capacity * sizeof *procs);
  struct dirent* entry;
  while (procs && (entry = readdir(dir)) != NULL) {
    char* end;
    long pid = strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (count == capacity) {
      struct proc* grown = realloc(procs, 2 * capacity * sizeof *procs);
      if (!grown) break;
      procs = grown;
      capacity *= 2;
    }
    if (read_stat((pid_t)pid, &procs[count])) ++count;
  }
  closedir(dir);
  if (!procs) return;
  /* Descendants: whatever has a doomed parent, until nothing changes. */
  for (size_t i = 0; i < count; ++i) procs[i].doomed = procs[i].ppid == self || procs[i].pgrp == self;
  for (int grew = 1; grew;) {
    grew = 0;
    for (size_t i = 0; i < count; ++i) {
      if (procs[i].doomed) continue;
      for (size_t j = 0; j < count; ++j) {
        if (procs[j].doomed && procs[j].pid == procs[i].ppid) {
          procs[i].doomed = grew = 1;
          break;
        }
      }
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (!procs[i].doomed || procs[i].pid == self) continue;
    if (procs[i].session != own_session && procs[i].pgrp > 1) kill(-procs[i].pgrp, SIGKILL);
    kill(procs[i].pid, SIGKILL);
  }
  free(procs);
}

/* Reaps every child that has ended; the direct child's status goes to
 * `child_status`. Answers whether any child is left. */
static int reap(pid_t child, int* child_status) {
  for (;;) {
    int raw = 0;
    pid_t ended = waitpid(-1, &raw, WNOHANG);
    if (ended > 0) {
      if (ended == child) *child_status = relayed_status(raw);
      continue;
    }
    if (ended < 0 && errno == EINTR) continue;
    return ended == 0;
  }
}

/* Kills the whole tree and waits, woken by SIGCHLD, until no child is left. */
static void end_tree(int child_ended_fd, pid_t child, int* child_status) {
  const long deadline = now_ms() + END_LIMIT_MS;
  for (;;) {
    kill_tree_once();
    if (!reap(child, child_status)) return;
    long left = deadline - now_ms();
    if (left <= 0) return;
    struct pollfd ended = {child_ended_fd, POLLIN, 0};
    poll(&ended, 1, left < RESCAN_MS ? (int)left : RESCAN_MS);
    struct signalfd_siginfo drained;
    while (read(child_ended_fd, &drained, sizeof drained) > 0) {
    }
  }
}

static void run_child(pid_t guard, const char* cwd, char** argv, const sigset_t* none) {
  /* Ends with the guard; a guard already gone before this took effect means the same. */
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_setup(errno);
  if (getppid() != guard) _exit(KW_GUARD_SETUP_FAILED);
  sigprocmask(SIG_SETMASK, none, NULL);
  if (cwd && chdir(cwd) != 0) fail_setup(errno);
  execve(argv[0], argv, environ);
  fail_setup(errno);
}

/* Descriptors 0 to 2 that were not given are filled with /dev/null before
 * anything else opens one, so that none of the guard's own lands there. */
static void fill_standard_streams(void) {
  for (int stream = 0; stream < 3; ++stream) {
    if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != stream) {
      dup2(null, stream);
      close(null);
    }
  }
}

/* Every signal whose default action ends the process and that can be caught.
 * A fault the guard itself causes (SIGSEGV and the like) still ends it at once,
 * blocked or not; the program then ends what it left. */
static void add_ending_signals(sigset_t* set) {
  static const int ending[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                               SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                               SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS};
  for (size_t i = 0; i < sizeof ending / sizeof ending[0]; ++i) sigaddset(set, ending[i]);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(set, sig);
}

int main(int argc, char** argv) {
  fill_standard_streams();
  const char* cwd = NULL;
  int at = 1;
  if (at + 1 < argc && strcmp(argv[at], "--cwd") == 0) {
    cwd = argv[at + 1];
    at += 2;
  }
  if (at >= argc || strcmp(argv[at], "--") != 0 || at + 1 >= argc) fail_setup(EINVAL);
  char** command = argv + at + 1;

  /* Neither the lifeline nor the report pipe reaches the child's program;
   * nothing else of the program's stays open here. */
  if (fcntl(KW_GUARD_LIFELINE_FD, F_SETFD, FD_CLOEXEC) != 0 || fcntl(KW_GUARD_REPORT_FD, F_SETFD, FD_CLOEXEC) != 0)
    fail_setup(errno);
  if (syscall(SYS_close_range, KW_GUARD_REPORT_FD + 1, ~0U, 0) != 0)
    for (int fd = KW_GUARD_REPORT_FD + 1; fd < 1024; ++fd) close(fd);

  sigset_t watched, none;
  sigemptyset(&none);
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  add_ending_signals(&watched);
  if (sigprocmask(SIG_SETMASK, &watched, NULL) != 0) fail_setup(errno);
  const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) fail_setup(errno);
  if (getpgid(0) != getpid() && setpgid(0, 0) != 0) fail_setup(errno);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_setup(errno);

  const pid_t guard = getpid();
  const pid_t child = fork();
  if (child == 0) run_child(guard, cwd, command, &none);
  if (child < 0) fail_setup(errno);
  report(KW_GUARD_CHILD_PID, child);
  close(KW_GUARD_REPORT_FD);
  /* The child's streams stay the child's: a child that closes its output
   * gives its reader end of file. */
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream < 3; ++stream) {
    if (null >= 0)
      dup2(null, stream);
    else
      close(stream);
  }
  if (null > 2) close(null);

  int child_status = KW_GUARD_SETUP_FAILED;
  int child_done = 0;
  for (;;) {
    struct pollfd fds[2] = {{KW_GUARD_LIFELINE_FD, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) {
      end_tree(signals, child, &child_status);
      _exit(128 + SIGKILL);
    }
    struct signalfd_siginfo info;
    int stop_signal = 0;
    while (read(signals, &info, sizeof info) == (ssize_t)sizeof info)
      if (info.ssi_signo != SIGCHLD) stop_signal = (int)info.ssi_signo;
    if (stop_signal) {
      end_tree(signals, child, &child_status);
      /* End by the same signal, as the child would have. */
      signal(stop_signal, SIG_DFL);
      sigprocmask(SIG_SETMASK, &none, NULL);
      raise(stop_signal);
      _exit(128 + stop_signal);
    }
    for (;;) {
      int raw = 0;
      pid_t ended = waitpid(-1, &raw, WNOHANG);
      if (ended <= 0) break;
      if (ended == child) {
        child_status = relayed_status(raw);
        child_done = 1;
      }
    }
    if (child_done) {
      end_tree(signals, child, &child_status);
      _exit(child_status);
    }
  }
}
