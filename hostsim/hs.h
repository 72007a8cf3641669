/* Shared pieces of the stand-in NAS host: the call journal, the failure switches, INI files,
 * a small JSON tree and a command runner. Everything here is process-local and single-threaded;
 * strings handed back are owned by the structure they come from unless a function says "caller
 * frees". */
#ifndef HOSTSIM_HS_H
#define HOSTSIM_HS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HS_JOURNAL "/var/log/hostsim/journal"
#define HS_FAIL_DIR "/etc/hostsim/fail"

/* ---- growable text buffer ---- */
typedef struct {
  char* p;
  size_t len, cap;
} hs_buf;
void hs_buf_add(hs_buf* b, const char* s, size_t n);
void hs_buf_adds(hs_buf* b, const char* s);
void hs_buf_addf(hs_buf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void hs_buf_free(hs_buf* b);

/* ---- journal: one line per call, fields separated by TAB, \\ \t \n \r escaped ---- */
void hs_journal(const char* name, int argc, const char* const* argv);

/* ---- failure switches: /etc/hostsim/fail/<name>.<operand>, else /etc/hostsim/fail/<name> ---- */
typedef struct {
  int active;
  int has_code, code; /* code=N   library: return N */
  int empty;          /* empty    library: leave the result buffer empty */
  int has_exit, exit; /* exit=N   command: exit with N */
  int silent;         /* silent   command: print nothing */
  char* print;        /* print=.. command: print this line instead of its output */
} hs_fail;
/* Reads the switch that applies (operand may be NULL) and counts down its times=N. */
void hs_fail_check(const char* name, const char* operand, hs_fail* f);
void hs_fail_free(hs_fail* f);

/* ---- INI files: [section] and "key = value" lines ---- */
typedef struct {
  char *key, *value;
} hs_kv;
typedef struct {
  char* name;
  hs_kv* kv;
  size_t n;
} hs_section;
typedef struct {
  hs_section* sec;
  size_t n;
} hs_ini;
/* A missing file loads as empty and returns 1; an unreadable one returns -1; else 0. */
int hs_ini_load(const char* path, hs_ini* ini);
int hs_ini_save(const char* path, const hs_ini* ini); /* atomic: temporary file and rename */
hs_section* hs_ini_find(const hs_ini* ini, const char* section);
/* The host serialises every read-modify-write of one of its files, as its own services do: an
 * exclusive advisory lock (flock) on "<path>.lock" beside the file, taken before the load and
 * released after the save. (The file itself is replaced by rename, so it cannot carry the lock.)
 * A reader that only loads needs none: a save is atomic. Waits at most `seconds` (for ever when
 * negative); returns the lock's descriptor (close-on-exec) for hs_unlock, or -1 with errno set
 * (EWOULDBLOCK after the wait, or the reason the lock file cannot be opened). */
int hs_lock(const char* path, int seconds);
void hs_unlock(int fd);
const char* hs_ini_get(const hs_ini* ini, const char* section, const char* key);
hs_section* hs_ini_add_section(hs_ini* ini, const char* section);
void hs_ini_set(hs_section* s, const char* key, const char* value);
void hs_ini_del_section(hs_ini* ini, const char* section);
void hs_ini_free(hs_ini* ini);

/* ---- JSON tree: numbers keep their source text, objects keep member order ---- */
typedef enum { HS_JNULL, HS_JFALSE, HS_JTRUE, HS_JNUM, HS_JSTR, HS_JARR, HS_JOBJ } hs_jtype;
typedef struct hs_json {
  hs_jtype t;
  char* s; /* number text, or string bytes (may hold NUL bytes) */
  size_t slen;
  size_t n;
  char** keys; /* objects: member names (NUL-free) */
  struct hs_json** items;
} hs_json;
hs_json* hs_json_parse(const char* text, size_t len); /* NULL unless the whole text is one value */
void hs_json_free(hs_json* j);
void hs_json_write(const hs_json* j, hs_buf* out);
void hs_json_write_str(hs_buf* out, const char* s, size_t n);
hs_json* hs_json_get(const hs_json* obj, const char* key);
hs_json* hs_json_new(hs_jtype t);
hs_json* hs_json_new_str(const char* s);
void hs_json_put(hs_json* obj, const char* key,
                 hs_json* value); /* replaces a member of that name */
void hs_json_push(hs_json* arr, hs_json* value);

/* ---- commands ---- */
/* Runs argv (searched on PATH) with standard input from /dev/null and no inherited descriptors,
 * so daemons it starts hold none of the caller's pipes. Standard output and error are captured
 * into out and err when given, else discarded. Returns the exit status, 128+signal, or -1 when
 * the program could not be started. */
int hs_run(const char* const* argv, hs_buf* out, hs_buf* err);
/* hs_run of the program `file` (searched on PATH) under the name argv[0], which is what ps shows.
 */
int hs_run_as(const char* file, const char* const* argv, hs_buf* out, hs_buf* err);

/* ---- small helpers ---- */
int hs_valid_ifname(const char* name);
int hs_valid_ipv4(const char* s);
int hs_mask_bits(const char* dotted);            /* -1 when not a contiguous dotted mask */
int hs_read_file(const char* path, hs_buf* out); /* 0 on success */
int hs_iface_exists(const char* name);

#ifdef __cplusplus
}
#endif

#endif
