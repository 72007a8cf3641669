/* The host's packet-filter reload and init scripts. In the sandbox they have nothing to restart:
 * what they are asked is in the journal, and an unknown request fails as the real scripts do. */
#include <stdio.h>
#include <string.h>

#include "tools.h"

struct script {
  const char* name;
  const char* verbs[6];
};

static const struct script scripts[] = {
    {"network.sh", {"start", "stop", "restart", "reload", NULL}},
    {"thttpd.sh", {"start", "stop", "restart", "reload", NULL}},
    {"stunnel.sh", {"start", "stop", "restart", "reload", NULL}},
    {"Webvane.sh", {"start", "stop", "restart", "reload", "reload_apache", NULL}},
};

int initscript_main(int argc, char** argv) {
  for (size_t i = 0; i < sizeof scripts / sizeof scripts[0]; i++) {
    if (strcmp(scripts[i].name, argv[0]) != 0) continue;
    for (const char* const* v = scripts[i].verbs; argc == 2 && *v; v++)
      if (strcmp(*v, argv[1]) == 0) return 0;
    fprintf(stderr, "Usage: %s {", argv[0]);
    for (const char* const* v = scripts[i].verbs; *v; v++)
      fprintf(stderr, "%s%s", v == scripts[i].verbs ? "" : "|", *v);
    fprintf(stderr, "}\n");
    return 1;
  }
  return 1;
}

int pktwall_main(int argc, char** argv) {
  if (argc != 1) {
    fprintf(stderr, "usage: %s\n", argv[0]);
    return 1;
  }
  return 0;
}
