// Assertions: print "Assert fail: <cond> (<file>: <function>: <line>)" and end the
// program with exit status 127.
#pragma once

[[noreturn]] void velka_assert_fail(const char *cond, const char *file, const char *func, int line);

#define VASSERT(cond)                                                    \
    do {                                                                 \
        if (!(cond)) {                                                   \
            velka_assert_fail(#cond, __FILE_NAME__, __func__, __LINE__); \
        }                                                                \
    } while (0)
