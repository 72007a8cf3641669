/* hostsim-cmd: one program for the host's commands, chosen by the name it is run as
 * (/sbin/iniquery, svcsh, /etc/init.d/network.sh, ...), or by its first argument.
 * Each run is journaled and obeys its failure switch before the command does anything. */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>

#include "hostsim/hs.h"
#include "tools.h"

struct tool {
  const char* name;
  int (*run)(int argc, char** argv);
};

static const struct tool tools[] = {
    {"iniquery", iniquery_main},
    {"svcsh", svcsh_main},
    {"ps", ps_main},
    {"Aegix", aegix_main},
    {"pktwall", pktwall_main},
    {"network.sh", initscript_main},
    {"thttpd.sh", initscript_main},
    {"stunnel.sh", initscript_main},
    {"Webvane.sh", initscript_main},
};

static const struct tool* find(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  for (size_t i = 0; i < sizeof tools / sizeof tools[0]; i++)
    if (strcmp(tools[i].name, base) == 0) return &tools[i];
  return NULL;
}

/* The first argument that is not an option or an option's value names the operation. */
static const char* operand(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] != '-') return argv[i];
    if (!strcmp(argv[i], "-w") || !strcmp(argv[i], "-f") || !strcmp(argv[i], "-d")) i++;
  }
  return NULL;
}

int main(int argc, char** argv) {
  const struct tool* t = argc > 0 ? find(argv[0]) : NULL;
  if (!t && argc > 1 && (t = find(argv[1])) != NULL) {
    argv++;
    argc--;
  }
  if (!t) {
    fprintf(stderr, "hostsim-cmd: run me as one of:");
    for (size_t i = 0; i < sizeof tools / sizeof tools[0]; i++)
      fprintf(stderr, " %s", tools[i].name);
    fprintf(stderr, "\n");
    return 2;
  }
  argv[0] = (char*)t->name;
  /* The security daemon records its reloads itself; starting it is not a host call. */
  if (t->run == aegix_main) return t->run(argc, argv);
  hs_journal(t->name, argc - 1, (const char* const*)argv + 1);
  hs_fail f;
  /* iniquery's section is its first argument, whatever it begins with. */
  const char* op = t->run == iniquery_main ? (argc > 1 ? argv[1] : NULL) : operand(argc, argv);
  hs_fail_check(t->name, op, &f);
  if (f.active) {
    int status = f.has_exit ? f.exit : (f.silent || f.print ? 0 : 1);
    if (f.print)
      printf("%s\n", f.print);
    else if (!f.silent && status != 0)
      fprintf(stderr, "%s: failing as its switch in %s says\n", t->name, HS_FAIL_DIR);
    hs_fail_free(&f);
    return status;
  }
  return t->run(argc, argv);
}
