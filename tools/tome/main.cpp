// tome: maintenance of page files (run.cpp parses the command line and dispatches).
#include "tools/tome/run.h"

int main(int argc, char** argv) {
  return tometool::Main(argc, argv);
}
