// irisgate deployment configuration: the SoC's camera register blocks and the table of
// protectable IP blocks (reg_block_table and ip_prot_table, declared in irisgate.h).
#pragma once

#include "app/irisgate/irisgate.h"
