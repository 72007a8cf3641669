/* The native shim: the only code that loads and calls the host library liblinkcfg.so. It keeps
 * process-wide, unsynchronised state of its own: the loaded library and its own append stream on
 * the log file (close-on-exec, flushed after every line), set by cdriver_init (or, in tests,
 * cdriver_attach) and released by cdriver_exit; nothing outside the shim writes them.
 * Shim lines read "<local time %Y-%m-%dT%H:%M:%S> [netweave-cdriver] <text>\n". */
#ifndef NETWEAVE_DRIVERS_HALDEN_CDRIVER_H
#define NETWEAVE_DRIVERS_HALDEN_CDRIVER_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The tool's log file. The shim's stream and the driver's own descriptor both append to it. */
#define NETWEAVE_LOG_PATH "/var/log/boxyard/netweave.log"

/* Opens the stream and loads the library; 0 on success. On failure, -1 after the stderr line
 * (stream) or one shim line with the loader's description (library): the run ends with status 1. */
int cdriver_init(void);

/* Unloads the library and closes the stream; a second call does nothing. */
void cdriver_exit(void);

/* The seam through which tests put a host in place of the one cdriver_init loads: the shim calls
 * `library` (a dlopen handle) and writes its lines to `stream` from now on. Both become the
 * shim's, released by cdriver_exit as after cdriver_init; whatever was in place is released
 * first. */
void cdriver_attach(void* library, FILE* stream);

/* The loaded library and the shim's stream: NULL before cdriver_init and after cdriver_exit. */
void* cdriver_library(void);
FILE* cdriver_stream(void);

/* Writes one shim line: the prefix, `text` and a line feed; flushes. No-op without a stream.
 * Control characters, characters that are not printable and invalid UTF-8 in `text` are written
 * as the log's backslash escapes (text_escape_line), so every shim line stays one line. */
void cdriver_log(const char* text);

/* cdriver_log with a printf-style text. */
void cdriver_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Starts a shim call: resolves host entry point `name` in the loaded library (the loader's
 * pending error cleared first) into *address; 0 on success. If the loader reports an error: -1
 * after a shim line with it, and the call is stopped. */
int cdriver_symbol(const char* name, void** address);

/* A shim call that cannot be made (an entry point the library lacks, no memory for a result
 * buffer) is stopped after its shim line: it returns without calling the host, and the run must
 * end with status 1 without another line. cdriver_stopped tells whether the last call was. */
void cdriver_stop(void);
int cdriver_stopped(void);

#ifdef __cplusplus
}
#endif

#endif
