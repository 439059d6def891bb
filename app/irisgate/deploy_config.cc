// The camera register blocks of this SoC and how each IP block's protection is switched.
#include "app/irisgate/deploy_config.h"

#include "app/irisgate/plat/qv/plat.h"

#define KB(n) ((n)*1024u)

reg_block reg_block_table[REG_BLOCK_COUNT] = {
    {0x14, "CSI", 0, 0, KB(64)},  {0x15, "PDP", 0, 0, KB(192)}, {0x16, "IPP", 0, 0, KB(192)},
    {0x18, "DNS", 0, 0, KB(64)},  {0x19, "ITSC", 0, 0, KB(64)}, {0x1a, "MCSC", 0, 0, KB(64)},
    {0x1b, "SCSC", 0, 0, KB(64)}, {0x1d, "G3AA", 0, 0, KB(64)}, {0x1e, "GDC", 0, 0, KB(256)},
    {0x1c, "VRA", 0, 0, KB(64)},  {0x1f, "TNR", 0, 0, KB(64)},  {0x20, "TNR_ALIGN", 0, 0, KB(64)},
};

// clang-format off
ip_prot_entry ip_prot_table[IP_PROT_COUNT] = {
    // name        id  handler             state nregs offs                            disable ldfw blk single
    {"CSIS",       1,  _config_csis,       0,    0,    {0, 0, 0, 0},                   0,      14,  0,  false},
    {"PDP",        2,  _config_tzinfo,     0,    3,    {0x210, 0x10210, 0x20210, 0},   0,      0,   1,  true},
    {"IPP",        3,  _config_tzinfo,     0,    3,    {0x3b10, 0x13b10, 0x23b10, 0},  0xb,    15,  2,  false},
    {"DNS",        8,  _config_tzinfo,     0,    1,    {0xb10, 0, 0, 0},               0x7,    20,  3,  false},
    {"MCSC",       6,  _config_tzinfo,     0,    1,    {0xb10, 0, 0, 0},               0x7f,   18,  5,  false},
    {"SCSC",       9,  _config_tzinfo,     0,    1,    {0xb10, 0, 0, 0},               0xf,    23,  6,  false},
    {"G3AA",       4,  _config_ldfw_only,  0,    0,    {0, 0, 0, 0},                   0,      16,  7,  false},
    {"GDC",        7,  _config_tzinfo,     0,    2,    {0xb10, 0x20b10, 0, 0},         0x7f,   19,  8,  false},
    {"VRA",        10, _config_tzinfo,     0,    1,    {0x9910, 0, 0, 0},              0,      0,   9,  true},
    {"TNR",        5,  _config_tzinfo,     0,    1,    {0x1a0, 0, 0, 0},               0,      0,   10, true},
    {"TNR_ALIGN",  13, _config_tzinfo,     0,    1,    {0x90, 0, 0, 0},                0,      0,   11, true},
    {"ITSC",       12, _config_tzinfo,     0,    1,    {0xb10, 0, 0, 0},               0xf,    22,  4,  false},
};
// clang-format on
