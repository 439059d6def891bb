// A stand-in for the kernel CDT client in unit tests: answers flag 13 from these globals.
#pragma once

#include <cstdint>

extern int fake_cdt_status;  // non-zero: the query fails with it
extern uint64_t fake_cdt_flag13;
extern int fake_cdt_queries;
