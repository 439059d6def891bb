// Fixture of the include-cycle check: the other half of the circle.
#pragma once

int b(void);
