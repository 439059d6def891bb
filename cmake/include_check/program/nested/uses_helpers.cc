// Fixture of the layer check: program code that reaches into the tests and the tools, both
// includes must be reported.
// clang-format off
#include <cstdint>
#include "tests/common/bytes.h"
#include "lib/cdt/cdt.h"
#include "../../tools/velkactl/run_dir.h"
