/* INI files of the host: "[section]" headers and "key = value" lines; '#' and ';' start comments.
 * Keys and values are trimmed; a key may hold spaces ("IP Security"). Saving drops comments. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "hs.h"

/* Trims blanks and CR from both ends and a trailing newline, in place; returns a pointer into s. */
static char* trim(char* s) {
  while (*s == ' ' || *s == '\t' || *s == '\r') s++;
  char* e = s + strlen(s);
  while (e > s && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) *--e = 0;
  return s;
}

int hs_ini_load(const char* path, hs_ini* ini) {
  memset(ini, 0, sizeof *ini);
  FILE* fp = fopen(path, "re");
  /* fopen failing on an existing file means it exists but cannot be read (-1); otherwise it is
     missing and loads as empty (1). */
  if (!fp) return access(path, F_OK) == 0 ? -1 : 1;
  char* line = NULL;
  size_t cap = 0;
  hs_section* cur = NULL;
  while (getline(&line, &cap, fp) >= 0) {
    char* t = trim(line);
    if (!*t || *t == '#' || *t == ';') continue;
    if (*t == '[') {
      /* The last ']' closes the header; a '[' line without one is ignored. */
      char* end = strrchr(t, ']');
      if (!end) continue;
      *end = 0;
      cur = hs_ini_add_section(ini, trim(t + 1));
      continue;
    }
    char* eq = strchr(t, '=');
    /* A key line before any section header has no section to go to and is dropped. */
    if (!eq || !cur) continue;
    *eq = 0;
    hs_ini_set(cur, trim(t), trim(eq + 1));
  }
  free(line);
  fclose(fp);
  return 0;
}

int hs_ini_save(const char* path, const hs_ini* ini) {
  char tmp[512];
  /* The temporary file sits beside the target and is named by the process number, so the rename
     replaces the target in one step. */
  snprintf(tmp, sizeof tmp, "%s.hostsim-%d", path, (int)getpid());
  FILE* fp = fopen(tmp, "we");
  if (!fp) return -1;
  for (size_t i = 0; i < ini->n; i++) {
    const hs_section* s = &ini->sec[i];
    fprintf(fp, "%s[%s]\n", i ? "\n" : "", s->name);
    for (size_t k = 0; k < s->n; k++)
      fprintf(fp, "%s =%s%s\n", s->kv[k].key, *s->kv[k].value ? " " : "", s->kv[k].value);
  }
  /* On a failed write or rename the temporary file is removed and the old table stays as it was. */
  if (fclose(fp) != 0 || rename(tmp, path) != 0) {
    unlink(tmp);
    return -1;
  }
  return 0;
}

/* Takes the exclusive lock on fd, waiting at most `seconds` (for ever when negative). */
static int wait_lock(int fd, int seconds) {
  if (seconds < 0) {
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) continue;
    return rc;
  }
  /* A bounded wait: try, then retry every 10 ms until the time is up. */
  struct timespec start, now, pause = {0, 10 * 1000 * 1000};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* The time is compared in whole seconds, so with seconds 0 exactly one attempt is made before
       giving up. */
    if (now.tv_sec - start.tv_sec >= seconds) break;
    nanosleep(&pause, NULL);
  }
  errno = EWOULDBLOCK;
  return -1;
}

int hs_lock(const char* path, int seconds) {
  char name[512];
  if ((size_t)snprintf(name, sizeof name, "%s.lock", path) >= sizeof name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  /* O_CREAT makes the first lock of a path create its lock file; the file outlives the lock. */
  int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  /* close may change errno, so the reason from wait_lock is kept and restored. */
  if (wait_lock(fd, seconds) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void hs_unlock(int fd) {
  if (fd >= 0) close(fd); /* closing the only descriptor of the open file releases its lock */
}

hs_section* hs_ini_find(const hs_ini* ini, const char* section) {
  for (size_t i = 0; i < ini->n; i++)
    if (strcmp(ini->sec[i].name, section) == 0) return &ini->sec[i];
  return NULL;
}

const char* hs_ini_get(const hs_ini* ini, const char* section, const char* key) {
  hs_section* s = hs_ini_find(ini, section);
  if (!s) return NULL;
  for (size_t k = 0; k < s->n; k++)
    if (strcmp(s->kv[k].key, key) == 0) return s->kv[k].value;
  return NULL;
}

/* Returns the existing section of that name, so names stay unique. The realloc may move the array,
   so hs_section pointers taken earlier must not be used after an add. */
hs_section* hs_ini_add_section(hs_ini* ini, const char* section) {
  hs_section* s = hs_ini_find(ini, section);
  if (s) return s;
  hs_section* grown = realloc(ini->sec, (ini->n + 1) * sizeof *grown);
  /* Out of memory ends the process rather than leave a half-built table. */
  if (!grown) abort();
  ini->sec = grown;
  s = &ini->sec[ini->n++];
  memset(s, 0, sizeof *s);
  s->name = strdup(section);
  return s;
}

/* An existing key keeps its position and gets the new value; a new key is appended. */
void hs_ini_set(hs_section* s, const char* key, const char* value) {
  for (size_t k = 0; k < s->n; k++) {
    if (strcmp(s->kv[k].key, key) == 0) {
      free(s->kv[k].value);
      s->kv[k].value = strdup(value);
      return;
    }
  }
  hs_kv* grown = realloc(s->kv, (s->n + 1) * sizeof *grown);
  if (!grown) abort();
  s->kv = grown;
  s->kv[s->n].key = strdup(key);
  s->kv[s->n].value = strdup(value);
  s->n++;
}

static void free_section(hs_section* s) {
  for (size_t k = 0; k < s->n; k++) {
    free(s->kv[k].key);
    free(s->kv[k].value);
  }
  free(s->kv);
  free(s->name);
}

void hs_ini_del_section(hs_ini* ini, const char* section) {
  hs_section* s = hs_ini_find(ini, section);
  if (!s) return;
  free_section(s);
  size_t i = (size_t)(s - ini->sec);
  /* Later sections shift down one place, so a pointer to one of them now refers to its neighbour. */
  memmove(&ini->sec[i], &ini->sec[i + 1], (ini->n - i - 1) * sizeof *s);
  ini->n--;
}

void hs_ini_free(hs_ini* ini) {
  for (size_t i = 0; i < ini->n; i++) free_section(&ini->sec[i]);
  free(ini->sec);
  /* Zeroed, the table is empty and can be loaded or freed again. */
  memset(ini, 0, sizeof *ini);
}
