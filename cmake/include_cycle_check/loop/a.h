// Fixture of the include-cycle check: a.cc includes b.h, b.cc includes a.h.
#pragma once

int a(void);
