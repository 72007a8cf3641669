// netmender: reads and repairs the Docker engine's network store, one command per run.
#include "netmender/run.h"

int main(int argc, char** argv) {
  return netmender::Main(argc, argv);
}
