/* The call journal and the failure switches that every stand-in consults on entry. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hs.h"

/* Escapes backslash, tab, newline and carriage return, so a field can never split the
   tab-separated line or the line itself. For example, a field holding a tab is written as a
   backslash followed by t. Escaping the backslash too keeps each escape readable back
   unambiguously. */
static void add_field(hs_buf* line, const char* s) {
  for (; *s; s++) {
    switch (*s) {
      case '\\':
        hs_buf_adds(line, "\\\\");
        break;
      case '\t':
        hs_buf_adds(line, "\\t");
        break;
      case '\n':
        hs_buf_adds(line, "\\n");
        break;
      case '\r':
        hs_buf_adds(line, "\\r");
        break;
      default:
        hs_buf_add(line, s, 1);
    }
  }
}

/* Builds one line from the name and then each argument, each preceded by a tab, with a null
   argument written as an empty field, and appends it to the journal. */
void hs_journal(const char* name, int argc, const char* const* argv) {
  hs_buf line = {0};
  add_field(&line, name);
  for (int i = 0; i < argc; i++) {
    hs_buf_adds(&line, "\t");
    add_field(&line, argv[i] ? argv[i] : "");
  }
  hs_buf_adds(&line, "\n");
  /* Outside a sandbox there is no journal directory, and the call is simply not recorded. */
  int fd = open(HS_JOURNAL, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t w =
        write(fd, line.p, line.len); /* one write per line keeps writers from interleaving */
    (void)w;
    close(fd);
  }
  hs_buf_free(&line);
}

/* Builds the switch file's path as name.operand when an operand is given, else as name alone, and
   returns 0 only if that file exists. An operand that is empty, contains '/' or begins with '.' is
   refused, so it cannot reach outside the switch directory or name a dotted file. */
static int switch_path(const char* name, const char* operand, char* path, size_t size) {
  if (operand) {
    if (!*operand || strchr(operand, '/') || operand[0] == '.') return -1;
    snprintf(path, size, "%s/%s.%s", HS_FAIL_DIR, name, operand);
  } else {
    snprintf(path, size, "%s/%s", HS_FAIL_DIR, name);
  }
  return access(path, F_OK) == 0 ? 0 : -1;
}

/* Words: code=N empty exit=N silent times=N, and print=TEXT, which takes the rest of its line. */
static void parse_switch(char* text, hs_fail* f, long* times) {
  /* strtok_r skips empty lines, and each line is scanned word by word. */
  char* save = NULL;
  for (char* line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
    char* p = line;
    while (*p) {
      while (*p == ' ' || *p == '\t') p++;
      if (!*p) break;
      /* print= takes the rest of its line, blanks included. A later print= replaces an earlier
         one, which is freed first. */
      if (strncmp(p, "print=", 6) == 0) {
        free(f->print);
        f->print = strdup(p + 6);
        break;
      }
      char* end = p + strcspn(p, " \t");
      /* Each word is cut by writing a zero at its end, then the character is put back, so the scan
         can continue past it. */
      char saved = *end;
      *end = 0;
      if (strncmp(p, "code=", 5) == 0) {
        f->has_code = 1;
        /* strtol with base 0 accepts hex and octal: code=0x10 gives 16 and code=010 gives 8. Words
           that are not recognised are ignored. */
        f->code = (int)strtol(p + 5, NULL, 0);
      } else if (strncmp(p, "exit=", 5) == 0) {
        f->has_exit = 1;
        f->exit = (int)strtol(p + 5, NULL, 0);
      } else if (strncmp(p, "times=", 6) == 0) {
        *times = strtol(p + 6, NULL, 0);
      } else if (strcmp(p, "empty") == 0) {
        f->empty = 1;
      } else if (strcmp(p, "silent") == 0) {
        f->silent = 1;
      } else if (strcmp(p, "exit") == 0) {
        f->has_exit = 1;
        f->exit = 1;
      }
      *end = saved;
      p = end;
    }
  }
}

/* times=N: the switch applies N more times; the file is rewritten with N-1, removed at zero. */
static void count_down(const char* path, const char* text, long times) {
  /* Called once per use of the switch with its current count. At 1 this was the last use, so the
     file is removed; at 0 it is removed as well. */
  if (times <= 1) {
    unlink(path);
    return;
  }
  hs_buf rest = {0};
  const char* p = text;
  while (*p) {
    /* Each times= that begins a word is copied with the count less one, and its old sign and
       digits are skipped. For example, "code=5 times=3" is written back as "code=5 times=2". */
    const char* t = strstr(p, "times=");
    if (!t || (t != text && t[-1] != ' ' && t[-1] != '\t' && t[-1] != '\n')) {
      hs_buf_adds(&rest, p);
      break;
    }
    hs_buf_add(&rest, p, (size_t)(t - p));
    hs_buf_addf(&rest, "times=%ld", times - 1);
    p = t + 6;
    while (*p == '-' || (*p >= '0' && *p <= '9')) p++;
  }
  FILE* fp = fopen(path, "w");
  if (fp) {
    fwrite(rest.p, 1, rest.len, fp);
    fclose(fp);
  }
  hs_buf_free(&rest);
}

/* Clears f first, so when neither the operand's nor the name's switch file exists, active stays 0.
   The operand's file takes precedence over the name's. */
void hs_fail_check(const char* name, const char* operand, hs_fail* f) {
  memset(f, 0, sizeof *f);
  char path[512];
  if (switch_path(name, operand, path, sizeof path) != 0 &&
      switch_path(name, NULL, path, sizeof path) != 0)
    return;
  hs_buf text = {0};
  if (hs_read_file(path, &text) != 0) return;
  /* Guarantees an allocated, zero-terminated text even for an empty file. */
  hs_buf_add(&text, "", 0);
  /* Parsing writes into its input, so it works on a copy; count_down still needs the original
     text. */
  char* copy = strdup(text.p ? text.p : "");
  /* -1 means no times= word. A negative count, whether written or absent, leaves the file in place
     and the switch active on every call. */
  long times = -1;
  parse_switch(copy, f, &times);
  free(copy);
  f->active = 1;
  if (times >= 0) count_down(path, text.p ? text.p : "", times);
  /* times=0 means the switch is already used up: its file is removed and this call is not
     affected. */
  if (times == 0) f->active = 0;
  hs_buf_free(&text);
}

void hs_fail_free(hs_fail* f) {
  free(f->print);
  f->print = NULL;
}
