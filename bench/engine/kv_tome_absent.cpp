// Built instead of kv_tome.cpp while the tree has no tome engine: the benchmark then
// compares only the other engines.
#include "bench/engine/kv.h"

namespace bench {
std::unique_ptr<Engine> MakeTome() {
  return nullptr;
}
}  // namespace bench
