/* iniquery SECTION KEY -f FILE [-d DEFAULT]: prints the value of KEY in [SECTION].
 * Without a value it prints DEFAULT when one is given; otherwise it prints nothing and fails. */
#include <stdio.h>
#include <string.h>

#include "hostsim/hs.h"
#include "tools.h"

int iniquery_main(int argc, char** argv) {
  const char *pos[2] = {NULL, NULL}, *file = NULL, *def = NULL;
  int npos = 0;
  for (int i = 1; i < argc; i++) {
    if (i <= 2) /* SECTION and KEY by position, so a name beginning with "-" is still a name */
      pos[npos++] = argv[i];
    else if (!strcmp(argv[i], "-f") && i + 1 < argc)
      file = argv[++i];
    else if (!strcmp(argv[i], "-d") && i + 1 < argc)
      def = argv[++i];
    else if (argv[i][0] != '-' && npos < 2)
      pos[npos++] = argv[i];
    else
      npos = 3;
  }
  if (npos != 2 || !file) {
    fprintf(stderr, "usage: iniquery SECTION KEY -f FILE [-d DEFAULT]\n");
    return 2;
  }
  hs_ini ini;
  int loaded = hs_ini_load(file, &ini);
  const char* value = loaded == 0 ? hs_ini_get(&ini, pos[0], pos[1]) : NULL;
  int status = 0;
  if (value) {
    printf("%s\n", value);
  } else if (def) {
    printf("%s\n", def);
  } else {
    if (loaded != 0) fprintf(stderr, "iniquery: cannot read %s\n", file);
    status = 1;
  }
  hs_ini_free(&ini);
  return status;
}
