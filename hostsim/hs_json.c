/* A small JSON tree for the stand-in library: enough to check and keep what callers send.
 * Numbers keep their source text, so a stored object is returned exactly as it was given. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "hs.h"

/* A cursor over a text that need not be zero-terminated. p advances toward end, and depth counts
   the containers currently open. */
typedef struct {
  const char *p, *end;
  int depth;
} parser;

static void ws(parser* ps) {
  while (ps->p < ps->end && (*ps->p == ' ' || *ps->p == '\t' || *ps->p == '\n' || *ps->p == '\r'))
    ps->p++;
}

/* calloc leaves n, items, keys and s zero. Allocation failure aborts rather than returning null,
   so callers never check the result. */
hs_json* hs_json_new(hs_jtype t) {
  hs_json* j = calloc(1, sizeof *j);
  if (!j) abort();
  j->t = t;
  return j;
}

/* slen comes from strlen, so a string made here cannot hold an embedded zero, unlike a parsed one. */
hs_json* hs_json_new_str(const char* s) {
  hs_json* j = hs_json_new(HS_JSTR);
  j->slen = strlen(s);
  j->s = strdup(s);
  return j;
}

/* Encodes a code point in 1 to 4 bytes. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3 and
   0x80|(0xE9&0x3F) = 0xA9. */
static void append_utf8(hs_buf* b, uint32_t c) {
  char u[4];
  size_t n;
  if (c < 0x80) {
    u[0] = (char)c;
    n = 1;
  } else if (c < 0x800) {
    u[0] = (char)(0xc0 | (c >> 6));
    u[1] = (char)(0x80 | (c & 0x3f));
    n = 2;
  } else if (c < 0x10000) {
    u[0] = (char)(0xe0 | (c >> 12));
    u[1] = (char)(0x80 | ((c >> 6) & 0x3f));
    u[2] = (char)(0x80 | (c & 0x3f));
    n = 3;
  } else {
    u[0] = (char)(0xf0 | (c >> 18));
    u[1] = (char)(0x80 | ((c >> 12) & 0x3f));
    u[2] = (char)(0x80 | ((c >> 6) & 0x3f));
    u[3] = (char)(0x80 | (c & 0x3f));
    n = 4;
  }
  hs_buf_add(b, u, n);
}

/* Reads exactly four hex digits of either case. p advances only on success. */
static int hex4(parser* ps, uint32_t* out) {
  if (ps->end - ps->p < 4) return -1;
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    char c = ps->p[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= (uint32_t)(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= (uint32_t)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= (uint32_t)(c - 'A' + 10);
    else
      return -1;
  }
  ps->p += 4;
  *out = v;
  return 0;
}

/* Entered with p on the opening quote. It appends the decoded bytes to out and leaves p just past
   the closing quote. A raw byte below 0x20, an unknown escape or a missing closing quote fails. */
static int parse_string(parser* ps, hs_buf* out) {
  ps->p++; /* opening quote */
  while (ps->p < ps->end) {
    unsigned char c = (unsigned char)*ps->p++;
    if (c == '"') {
      /* The empty add terminates out and allocates it even for "", so a successful result is
         always a zero-terminated text. */
      hs_buf_add(out, "", 0);
      return 0;
    }
    if (c < 0x20) return -1;
    if (c != '\\') {
      hs_buf_add(out, (const char*)&c, 1);
      continue;
    }
    if (ps->p >= ps->end) return -1;
    char e = *ps->p++;
    switch (e) {
      case '"':
        hs_buf_adds(out, "\"");
        break;
      case '\\':
        hs_buf_adds(out, "\\");
        break;
      case '/':
        hs_buf_adds(out, "/");
        break;
      case 'b':
        hs_buf_adds(out, "\b");
        break;
      case 'f':
        hs_buf_adds(out, "\f");
        break;
      case 'n':
        hs_buf_adds(out, "\n");
        break;
      case 'r':
        hs_buf_adds(out, "\r");
        break;
      case 't':
        hs_buf_adds(out, "\t");
        break;
      case 'u': {
        uint32_t c1, c2;
        if (hex4(ps, &c1)) return -1;
        if (c1 >= 0xd800 && c1 < 0xdc00 && ps->end - ps->p >= 6 && ps->p[0] == '\\' &&
            ps->p[1] == 'u') {
          const char* back = ps->p;
          ps->p += 2;
          if (hex4(ps, &c2) == 0 && c2 >= 0xdc00 && c2 < 0xe000) {
            c1 = 0x10000 + ((c1 - 0xd800) << 10) + (c2 - 0xdc00);
          } else {
            /* Otherwise p goes back, so the next escape is read on its own, and the unpaired high
               surrogate becomes U+FFFD. */
            ps->p = back;
            c1 = 0xfffd;
          }
        } else if (c1 >= 0xd800 && c1 < 0xe000) {
          c1 = 0xfffd;
        }
        append_utf8(out, c1);
        break;
      }
      default:
        return -1;
    }
  }
  return -1;
}

static hs_json* parse_value(parser* ps);

/* Follows the JSON number grammar: an optional minus, then 0 or a digit run without a leading
   zero, then an optional fraction and exponent that each need a digit. "1." and "-" fail here.
   "01" stops after the 0 and fails later on the leftover 1. */
static hs_json* parse_number(parser* ps) {
  const char* start = ps->p;
  if (ps->p < ps->end && *ps->p == '-') ps->p++;
  if (ps->p >= ps->end) return NULL;
  if (*ps->p == '0')
    ps->p++;
  else if (*ps->p >= '1' && *ps->p <= '9')
    while (ps->p < ps->end && *ps->p >= '0' && *ps->p <= '9') ps->p++;
  else
    return NULL;
  if (ps->p < ps->end && *ps->p == '.') {
    ps->p++;
    if (ps->p >= ps->end || *ps->p < '0' || *ps->p > '9') return NULL;
    while (ps->p < ps->end && *ps->p >= '0' && *ps->p <= '9') ps->p++;
  }
  if (ps->p < ps->end && (*ps->p == 'e' || *ps->p == 'E')) {
    ps->p++;
    if (ps->p < ps->end && (*ps->p == '+' || *ps->p == '-')) ps->p++;
    if (ps->p >= ps->end || *ps->p < '0' || *ps->p > '9') return NULL;
    while (ps->p < ps->end && *ps->p >= '0' && *ps->p <= '9') ps->p++;
  }
  /* The source text is kept and never converted, so 1.0, 2e1 and 30-digit integers are written
     back exactly as given. */
  hs_json* j = hs_json_new(HS_JNUM);
  j->slen = (size_t)(ps->p - start);
  j->s = strndup(start, j->slen);
  return j;
}

/* Matches the whole word: "tru" or "nul" fails. Extra characters after a matched word fail later,
   in the caller. */
static int literal(parser* ps, const char* word) {
  size_t n = strlen(word);
  if ((size_t)(ps->end - ps->p) < n || memcmp(ps->p, word, n) != 0) return 0;
  ps->p += n;
  return 1;
}

/* Entered with p on the opening bracket. More than 64 open containers fails, so 64 nested arrays
   parse and 65 do not. The check comes before allocation, so a refused level allocates nothing. */
static hs_json* parse_container(parser* ps, int object) {
  if (++ps->depth > 64) return NULL;
  hs_json* j = hs_json_new(object ? HS_JOBJ : HS_JARR);
  ps->p++;
  ws(ps);
  if (ps->p < ps->end && *ps->p == (object ? '}' : ']')) {
    ps->p++;
    ps->depth--;
    return j;
  }
  for (;;) {
    hs_buf key = {0};
    if (object) {
      ws(ps);
      if (ps->p >= ps->end || *ps->p != '"' || parse_string(ps, &key) != 0 ||
          strlen(key.p) != key.len)
        goto fail_key;
      ws(ps);
      if (ps->p >= ps->end || *ps->p != ':') goto fail_key;
      ps->p++;
    }
    hs_json* v = parse_value(ps);
    if (!v) goto fail_key;
    if (object) {
      /* A repeated name keeps its last value, as readers of these objects do. */
      hs_json_put(j, key.p, v);
    } else {
      hs_json_push(j, v);
    }
    hs_buf_free(&key);
    ws(ps);
    /* Text that ends inside a container fails. The partly built j is freed together with every
       member already added. */
    if (ps->p >= ps->end) goto fail;
    if (*ps->p == ',') {
      ps->p++;
      continue;
    }
    if (*ps->p == (object ? '}' : ']')) {
      ps->p++;
      break;
    }
    goto fail;
  /* Reached from inside the loop, so the key buffer of the current member is freed before the
     shared cleanup. */
  fail_key:
    hs_buf_free(&key);
    goto fail;
  }
  ps->depth--;
  return j;
fail:
  hs_json_free(j);
  return NULL;
}

/* Skips leading blanks and dispatches on the first character. Any other character goes to
   parse_number, which refuses anything that cannot start a number. */
static hs_json* parse_value(parser* ps) {
  ws(ps);
  if (ps->p >= ps->end) return NULL;
  switch (*ps->p) {
    case '{':
      return parse_container(ps, 1);
    case '[':
      return parse_container(ps, 0);
    case '"': {
      hs_buf s = {0};
      if (parse_string(ps, &s) != 0) {
        hs_buf_free(&s);
        return NULL;
      }
      hs_json* j = hs_json_new(HS_JSTR);
      /* The node takes ownership of the decoded buffer, and slen may count embedded zero bytes. */
      j->s = s.p ? s.p : strdup("");
      j->slen = s.len;
      return j;
    }
    case 't':
      return literal(ps, "true") ? hs_json_new(HS_JTRUE) : NULL;
    case 'f':
      return literal(ps, "false") ? hs_json_new(HS_JFALSE) : NULL;
    case 'n':
      return literal(ps, "null") ? hs_json_new(HS_JNULL) : NULL;
    default:
      return parse_number(ps);
  }
}

/* The text must be exactly one value, followed only by blanks, so "{} x" is refused. Any failure
   returns null, with everything already parsed freed. */
hs_json* hs_json_parse(const char* text, size_t len) {
  parser ps = {text, text + len, 0};
  hs_json* j = parse_value(&ps);
  if (!j) return NULL;
  ws(&ps);
  if (ps.p != ps.end) {
    hs_json_free(j);
    return NULL;
  }
  return j;
}

/* Accepts null, so null items inside a container are skipped the same way. Keys exist only for
   objects. */
void hs_json_free(hs_json* j) {
  if (!j) return;
  for (size_t i = 0; i < j->n; i++) {
    if (j->keys) free(j->keys[i]);
    hs_json_free(j->items[i]);
  }
  free(j->keys);
  free(j->items);
  free(j->s);
  free(j);
}

void hs_json_write_str(hs_buf* out, const char* s, size_t n) {
  hs_buf_adds(out, "\"");
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"')
      hs_buf_adds(out, "\\\"");
    else if (c == '\\')
      hs_buf_adds(out, "\\\\");
    else if (c == '\n')
      hs_buf_adds(out, "\\n");
    else if (c == '\r')
      hs_buf_adds(out, "\\r");
    else if (c == '\t')
      hs_buf_adds(out, "\\t");
    else if (c < 0x20)
      hs_buf_addf(out, "\\u%04x", c);
    else
      hs_buf_add(out, (const char*)&c, 1);
  }
  hs_buf_adds(out, "\"");
}

/* Writes compactly with no blanks, keeping members in their stored order. */
void hs_json_write(const hs_json* j, hs_buf* out) {
  switch (j->t) {
    case HS_JNULL:
      hs_buf_adds(out, "null");
      break;
    case HS_JFALSE:
      hs_buf_adds(out, "false");
      break;
    case HS_JTRUE:
      hs_buf_adds(out, "true");
      break;
    case HS_JNUM:
      hs_buf_add(out, j->s, j->slen);
      break;
    case HS_JSTR:
      hs_json_write_str(out, j->s, j->slen);
      break;
    case HS_JARR:
    case HS_JOBJ:
      hs_buf_adds(out, j->t == HS_JOBJ ? "{" : "[");
      for (size_t i = 0; i < j->n; i++) {
        if (i) hs_buf_adds(out, ",");
        if (j->t == HS_JOBJ) {
          hs_json_write_str(out, j->keys[i], strlen(j->keys[i]));
          hs_buf_adds(out, ":");
        }
        hs_json_write(j->items[i], out);
      }
      hs_buf_adds(out, j->t == HS_JOBJ ? "}" : "]");
      break;
  }
}

/* Returns the first member with that name, or null when obj is null or not an object. Because
   hs_json_put replaces an existing member, names in an object are unique. */
hs_json* hs_json_get(const hs_json* obj, const char* key) {
  if (!obj || obj->t != HS_JOBJ) return NULL;
  for (size_t i = 0; i < obj->n; i++)
    if (strcmp(obj->keys[i], key) == 0) return obj->items[i];
  return NULL;
}

/* Makes room for exactly one more item, and for objects one more key, with a realloc per addition;
   failure aborts. */
static void grow(hs_json* j) {
  hs_json** items = realloc(j->items, (j->n + 1) * sizeof *items);
  if (!items) abort();
  j->items = items;
  if (j->t == HS_JOBJ) {
    char** keys = realloc(j->keys, (j->n + 1) * sizeof *keys);
    if (!keys) abort();
    j->keys = keys;
  }
}

/* Takes ownership of value. An existing member's old value is freed and its position kept. A new
   name is copied and appended at the end. */
void hs_json_put(hs_json* obj, const char* key, hs_json* value) {
  for (size_t i = 0; i < obj->n; i++) {
    if (strcmp(obj->keys[i], key) == 0) {
      hs_json_free(obj->items[i]);
      obj->items[i] = value;
      return;
    }
  }
  grow(obj);
  obj->keys[obj->n] = strdup(key);
  obj->items[obj->n++] = value;
}

/* Appends at the end and takes ownership of value. */
void hs_json_push(hs_json* arr, hs_json* value) {
  grow(arr);
  arr->items[arr->n++] = value;
}
