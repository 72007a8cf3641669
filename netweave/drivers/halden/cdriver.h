/* The native shim: the only code that loads and calls the host library liblinkcfg.so. All its
 * state for a run lives in one context, struct cdriver, that the caller owns and hands to every
 * shim function: the loaded library and the shim's own append stream on the log file
 * (close-on-exec, flushed after every line). cdriver_init fills it (or, in tests, cdriver_attach)
 * and cdriver_exit empties it; only the shim writes its members. One flow of control.
 * Shim lines read "<local time %Y-%m-%dT%H:%M:%S> [netweave-cdriver] <text>\n". */
#ifndef NETWEAVE_DRIVERS_HALDEN_CDRIVER_H
#define NETWEAVE_DRIVERS_HALDEN_CDRIVER_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The tool's log file. The shim's stream and the driver's own descriptor both append to it. */
#define NETWEAVE_LOG_PATH "/var/log/boxyard/netweave.log"

/* The shim's state for one run; zero-initialised it holds neither a library nor a stream. */
struct cdriver {
  void* library; /* the dlopen handle of the host library, NULL when none is loaded */
  FILE* stream;  /* the shim's stream on the log file, NULL when closed */
};

/* Opens the stream and loads the library into `shim`; 0 on success. On failure, -1 after the
 * stderr line (stream) or one shim line with the loader's description (library): the run ends
 * with status 1. */
int cdriver_init(struct cdriver* shim);

/* Unloads the library and closes the stream; a second call does nothing. */
void cdriver_exit(struct cdriver* shim);

/* The seam through which tests put a host in place of the one cdriver_init loads: the shim calls
 * `library` (a dlopen handle) and writes its lines to `stream` from now on. Both become the
 * shim's, released by cdriver_exit as after cdriver_init; whatever was in place is released
 * first. */
void cdriver_attach(struct cdriver* shim, void* library, FILE* stream);

/* Writes one shim line: the prefix, `text` and a line feed; flushes. No-op without a stream.
 * Control characters, characters that are not printable and invalid UTF-8 in `text` are written
 * as the log's backslash escapes (text_escape_line), so every shim line stays one line. */
void cdriver_log(const struct cdriver* shim, const char* text);

/* cdriver_log with a printf-style text. */
void cdriver_logf(const struct cdriver* shim, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* Starts a shim call: resolves host entry point `name` in the loaded library (the loader's
 * pending error cleared first) into *address; 0 on success. If the loader reports an error: -1
 * after a shim line with it, and the call is not made. */
int cdriver_symbol(const struct cdriver* shim, const char* name, void** address);

#ifdef __cplusplus
}
#endif

#endif
