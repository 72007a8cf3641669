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

void cdriver_log(const struct cdriver* shim, const char* text) {
  FILE* logfile = shim->stream;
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

void cdriver_logf(const struct cdriver* shim, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = NULL;
  int n = vasprintf(&text, format, args);
  va_end(args);
  if (n < 0) return;
  cdriver_log(shim, text);
  free(text);
}

int cdriver_init(struct cdriver* shim) {
  shim->stream = fopen(NETWEAVE_LOG_PATH, "a");
  if (shim->stream == NULL) {
    fputs("open logging file " NETWEAVE_LOG_PATH " failed!\n", stderr);
    return -1;
  }
  int fd = fileno(shim->stream);
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);

  shim->library = dlopen("liblinkcfg.so", RTLD_LAZY);
  if (shim->library == NULL) {
    const char* reason = dlerror();
    cdriver_log(shim, reason != NULL ? reason : "dlopen liblinkcfg.so failed");
    return -1;
  }
  return 0;
}

void cdriver_exit(struct cdriver* shim) {
  if (shim->library != NULL) dlclose(shim->library);
  shim->library = NULL;
  if (shim->stream != NULL) fclose(shim->stream);
  shim->stream = NULL;
}

void cdriver_attach(struct cdriver* shim, void* library, FILE* stream) {
  cdriver_exit(shim);
  shim->library = library;
  shim->stream = stream;
}

int cdriver_symbol(const struct cdriver* shim, const char* name, void** address) {
  /* With no library, dlsym would search the whole process and could hand back any function of
   * that name: no entry point is called before the library is loaded or after it is unloaded. */
  if (shim->library == NULL) {
    *address = NULL;
    cdriver_logf(shim, "%s: liblinkcfg.so is not loaded", name);
    return -1;
  }
  dlerror();
  *address = dlsym(shim->library, name);
  const char* reason = dlerror();
  if (reason != NULL) {
    cdriver_log(shim, reason);
    return -1;
  }
  return 0;
}
