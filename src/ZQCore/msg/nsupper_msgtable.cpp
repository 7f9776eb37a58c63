/*
 * nsupper_msgtable.cpp - the nsupper component's message catalog, in ascending
 * order of number: the texts the programs use and the subcomponent names.
 */
#include "zqmsgtables.h"

extern "C" const dce_msg_table_s_t nsupper_svc_g_table[] = {
    {0x38b9a708u, "vodez.nsu.general"},
    {0x38b9a709u, "vodez.nsu.io"},
};

extern "C" const unsigned32 nsupper_svc_g_table_rows = sizeof nsupper_svc_g_table / sizeof nsupper_svc_g_table[0];
