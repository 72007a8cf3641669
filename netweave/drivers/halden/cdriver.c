/* The native shim's life cycle and its log lines; the host-library calls live in cdriver_linkcfg.c.
 */
#define _GNU_SOURCE /* vasprintf */
#include "netweave/drivers/halden/cdriver.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <time.h>

#include "common/text/escape_line.h"

static void* dlhandle = NULL;
static FILE* logfile = NULL;
static int stopped = 0;

void cdriver_log(const char* text) {
  if (logfile == NULL) return;
  char stamp[64] = "";
  time_t now = time(NULL);
  struct tm local;
  if (localtime_r(&now, &local) != NULL) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  /* The text may carry a name or a loader message from outside: escaped as the log's other lines
   * escape it, no line feed or other control character can forge or break a line. */
  char* escaped = text_escape_line(text);
  fprintf(logfile, "%s [netweave-cdriver] ", stamp);
  fprintf(logfile, "%s\n", escaped != NULL ? escaped : "(text not logged: out of memory)");
  free(escaped);
  /* A failing run ends without cdriver_exit; its lines must already be in the file. */
  fflush(logfile);
}

void cdriver_logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = NULL;
  int n = vasprintf(&text, format, args);
  va_end(args);
  if (n < 0) return;
  cdriver_log(text);
  free(text);
}

int cdriver_init(void) {
  logfile = fopen(NETWEAVE_LOG_PATH, "a");
  if (logfile == NULL) {
    fputs("open logging file " NETWEAVE_LOG_PATH " failed!\n", stderr);
    return -1;
  }
  int fd = fileno(logfile);
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);

  dlhandle = dlopen("liblinkcfg.so", RTLD_LAZY);
  if (dlhandle == NULL) {
    const char* reason = dlerror();
    cdriver_log(reason != NULL ? reason : "dlopen liblinkcfg.so failed");
    return -1;
  }
  return 0;
}

void cdriver_exit(void) {
  if (dlhandle != NULL) dlclose(dlhandle);
  dlhandle = NULL;
  if (logfile != NULL) fclose(logfile);
  logfile = NULL;
}

void cdriver_attach(void* library, FILE* stream) {
  cdriver_exit();
  dlhandle = library;
  logfile = stream;
}

void* cdriver_library(void) {
  return dlhandle;
}

FILE* cdriver_stream(void) {
  return logfile;
}

int cdriver_symbol(const char* name, void** address) {
  stopped = 0; /* a new call */
  dlerror();
  *address = dlsym(dlhandle, name);
  const char* reason = dlerror();
  if (reason != NULL) {
    cdriver_log(reason);
    cdriver_stop();
    return -1;
  }
  return 0;
}

void cdriver_stop(void) {
  stopped = 1;
}

int cdriver_stopped(void) {
  return stopped;
}
