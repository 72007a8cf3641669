/* ps as the NAS's busybox has it: every process, "PID USER VSZ STAT COMMAND", with the whole
 * command line (never cut to a terminal's width), or [name] for a process without one. */
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hostsim/hs.h"
#include "tools.h"

/* qsort comparator for process numbers; (x > y) - (x < y) gives -1, 0 or 1 without subtracting two
   longs, so a large difference cannot overflow the int result. */
static int by_number(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return (x > y) - (x < y);
}

/* Copies the rest of the line that begins with `name` (leading blanks skipped, cut to size - 1
   bytes), or leaves out empty when no line begins with it; a match in the middle of a line is
   skipped and the search goes on. */
static void field(const char* status, const char* name, char* out, size_t size) {
  out[0] = 0;
  const char* p = strstr(status, name);
  while (p && p != status && p[-1] != '\n') p = strstr(p + 1, name);
  if (!p) return;
  p += strlen(name);
  while (*p == ' ' || *p == '\t') p++;
  size_t n = strcspn(p, "\n");
  if (n >= size) n = size - 1;
  memcpy(out, p, n);
  out[n] = 0;
}

/* Prints one row; a process whose status cannot be read or is empty, for example one that ended
   after /proc was listed, prints nothing. */
static void show(long pid) {
  char path[64];
  hs_buf status = {0}, cmd = {0};
  snprintf(path, sizeof path, "/proc/%ld/status", pid);
  if (hs_read_file(path, &status) != 0 || !status.len) {
    hs_buf_free(&status);
    return;
  }
  snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
  hs_read_file(path, &cmd);
  char name[64], state[32], uid[64], vsz[64], user[72];
  field(status.p, "Name:", name, sizeof name);
  field(status.p, "State:", state, sizeof state);
  field(status.p, "Uid:", uid, sizeof uid);
  field(status.p, "VmSize:", vsz, sizeof vsz);
  /* The Uid line lists several ids separated by tabs; strtoul stops at the first, the real uid,
     which also stands as the user when it has no passwd entry. */
  uid_t id = (uid_t)strtoul(uid, NULL, 10);
  struct passwd* pw = getpwuid(id);
  snprintf(user, sizeof user, "%s", pw ? pw->pw_name : uid);
  long kb = strtol(vsz, NULL, 10);
  char size[24];
  /* VmSize is in kB; from 100000 up it is shown in megabytes, so 150000 becomes "146m". */
  if (kb >= 100000)
    snprintf(size, sizeof size, "%ldm", kb / 1024);
  else
    snprintf(size, sizeof size, "%ld", kb);
  while (cmd.len && cmd.p[cmd.len - 1] == 0) cmd.len--;
  /* cmdline separates arguments with NUL bytes; once trailing NULs are trimmed, each separator or
     unprintable byte becomes a space, so "ls\0-l\0" prints as "ls -l". */
  for (size_t i = 0; i < cmd.len; i++)
    if (cmd.p[i] == 0 || !isprint((unsigned char)cmd.p[i])) cmd.p[i] = ' ';
  if (cmd.len) cmd.p[cmd.len] = 0;
  /* Only the state letter is kept: "S (sleeping)" becomes "S". */
  state[1] = 0; /* "S (sleeping)" */
  printf("%5ld %-8.8s %6s %-4.4s ", pid, user, size, state);
  if (cmd.len)
    printf("%s\n", cmd.p);
  else
    printf("[%s]\n", name);
  hs_buf_free(&status);
  hs_buf_free(&cmd);
}

int ps_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  /* Lists every all-digit entry of /proc, sorts the numbers so rows come in ascending process
     order, then prints one row each; if memory runs out the listing goes on with the numbers
     already gathered. */
  DIR* d = opendir("/proc");
  if (!d) {
    perror("ps: /proc");
    return 1;
  }
  long* pids = NULL;
  size_t n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (!isdigit((unsigned char)e->d_name[0])) continue;
    long* grown = realloc(pids, (n + 1) * sizeof *pids);
    if (!grown) break;
    pids = grown;
    pids[n++] = strtol(e->d_name, NULL, 10);
  }
  closedir(d);
  qsort(pids, n, sizeof *pids, by_number);
  printf("  PID USER        VSZ STAT COMMAND\n");
  for (size_t i = 0; i < n; i++) show(pids[i]);
  free(pids);
  return 0;
}
