/* Text buffers, the command runner and small address helpers shared by the stand-ins. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hs.h"

/* Capacity starts at 64 and doubles until len+n+1 fits; for example, adding 100 bytes to an empty
   buffer gives a capacity of 128. The extra byte keeps the text zero-terminated after every call,
   even when n is 0. */
void hs_buf_add(hs_buf* b, const char* s, size_t n) {
  if (b->len + n + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 64;
    while (cap < b->len + n + 1) cap *= 2;
    char* p = realloc(b->p, cap);
    if (!p) abort();
    b->p = p;
    b->cap = cap;
  }
  if (n) memcpy(b->p + b->len, s, n);
  b->len += n;
  b->p[b->len] = 0;
}

void hs_buf_adds(hs_buf* b, const char* s) {
  hs_buf_add(b, s, strlen(s));
}

/* vasprintf sizes the text itself, and a formatting failure aborts. */
void hs_buf_addf(hs_buf* b, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* s = NULL;
  int n = vasprintf(&s, fmt, ap);
  va_end(ap);
  if (n < 0) abort();
  hs_buf_add(b, s, (size_t)n);
  free(s);
}

/* Leaves the buffer empty, in the same state as a zero-initialised one, so it can be reused. */
void hs_buf_free(hs_buf* b) {
  free(b->p);
  b->p = NULL;
  b->len = b->cap = 0;
}

/* Appends to out rather than replacing it, and terminates it even for an empty file. An open or
   read error returns -1, keeping whatever was read before the error. */
int hs_read_file(const char* path, hs_buf* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) hs_buf_add(out, chunk, (size_t)n);
  close(fd);
  hs_buf_add(out, "", 0);
  return n < 0 ? -1 : 0;
}

int hs_run(const char* const* argv, hs_buf* out, hs_buf* err) {
  return hs_run_as(argv[0], argv, out, err);
}

/* Creates a pipe only for a non-null buffer. The child gets /dev/null as stdin and for any stream
   that is not captured. dup2 does not copy close-on-exec, so only the duplicated ends on 1 and 2
   survive exec. */
int hs_run_as(const char* file, const char* const* argv, hs_buf* out, hs_buf* err) {
  int po[2] = {-1, -1}, pe[2] = {-1, -1};
  if (out && pipe2(po, O_CLOEXEC) != 0) return -1;
  if (err && pipe2(pe, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out ? po[1] : null, 1);
    dup2(err ? pe[1] : null, 2);
    /* Daemons started from here must not hold the caller's pipes or files open. */
    for (int fd = 3; fd < 1024; fd++) close(fd);
    execvp(file, (char* const*)argv);
    _exit(127);
  }
  if (out) close(po[1]);
  if (err) close(pe[1]);
  struct pollfd fds[2];
  int open_fds = (out != NULL) + (err != NULL);
  /* Reads both pipes as data arrives until each reaches its end, so a child filling one pipe is
     never blocked while the parent waits on the other. */
  while (open_fds > 0) {
    int k = 0;
    if (po[0] >= 0) fds[k++] = (struct pollfd){.fd = po[0], .events = POLLIN};
    if (pe[0] >= 0) fds[k++] = (struct pollfd){.fd = pe[0], .events = POLLIN};
    if (poll(fds, (nfds_t)k, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < k; i++) {
      if (!fds[i].revents) continue;
      char chunk[4096];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      hs_buf* into = fds[i].fd == po[0] ? out : err;
      if (n > 0) {
        hs_buf_add(into, chunk, (size_t)n);
      } else {
        if (fds[i].fd == po[0])
          po[0] = -1;
        else
          pe[0] = -1;
        close(fds[i].fd);
        open_fds--;
      }
    }
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  /* 127, which is what the child exits with after a failed exec, is reported as -1, and so is a
     real exit 127. A signal gives 128 plus its number; for example, SIGKILL (9) gives 137. */
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

/* Accepts 1 to 15 letters, digits, '-', '_' or '.', except '.' and '..', so a valid name is always
   a single plain path component. */
int hs_valid_ifname(const char* name) {
  size_t n = strlen(name);
  if (n == 0 || n > 15) return 0;
  for (const char* p = name; *p; p++) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.'))
      return 0;
  }
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

int hs_valid_ipv4(const char* s) {
  struct in_addr a;
  return inet_pton(AF_INET, s, &a) == 1;
}

int hs_mask_bits(const char* dotted) {
  struct in_addr a;
  if (inet_pton(AF_INET, dotted, &a) != 1) return -1;
  unsigned long m = ntohl(a.s_addr);
  int bits = 0;
  while (bits < 32 && (m & (0x80000000UL >> bits))) bits++;
  /* The bits < 32 guard avoids a 32-bit shift, so an all-ones mask returns 32. */
  if (bits < 32 && (m & (0xffffffffUL >> bits))) return -1;
  return bits;
}

int hs_iface_exists(const char* name) {
  /* The name is validated first, so it cannot make the path leave /sys/class/net. */
  if (!hs_valid_ifname(name)) return 0;
  char path[64];
  snprintf(path, sizeof path, "/sys/class/net/%s", name);
  struct stat st;
  return stat(path, &st) == 0;
}
