/* The native shim: the only code that loads and calls the host library liblinkcfg.so. It keeps
 * process-wide, unsynchronised state: `dlhandle` (the loaded library) and `logfile` (its own append
 * stream on /var/log/boxyard/netweave.log, close-on-exec, flushed after every line).
 * Shim lines read "<local time %Y-%m-%dT%H:%M:%S> [netweave-cdriver] <text>\n". */
#ifndef NETWEAVE_DRIVERS_HALDEN_CDRIVER_H
#define NETWEAVE_DRIVERS_HALDEN_CDRIVER_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

extern void* dlhandle; /* NULL before cdriver_init and after cdriver_exit */
extern FILE* logfile;  /* NULL likewise */

/* Opens the stream and loads the library. On failure: the stderr line (stream) or one shim line
 * with the loader's description (library), then exit(1). */
void cdriver_init(void);

/* Unloads the library and closes the stream; a second call does nothing. */
void cdriver_exit(void);

/* Writes one shim line: the prefix, `text` and a line feed; flushes. No-op without a stream.
 * Control characters, characters that are not printable and invalid UTF-8 in `text` are written
 * as the log's backslash escapes (text_escape_line), so every shim line stays one line. */
void cdriver_log(const char* text);

/* cdriver_log with a printf-style text. */
void cdriver_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Resolves host entry point `name` in the loaded library (the loader's pending error cleared
 * first). If the loader reports an error, writes it as a shim line and ends the process with
 * status 1; otherwise returns the address. */
void* cdriver_symbol(const char* name);

#ifdef __cplusplus
}
#endif

#endif
