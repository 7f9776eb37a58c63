/*
 * adm_msgtable.cpp - the adm component's message catalog, in ascending
 * order of number: the texts the programs use and the subcomponent names.
 */
#include "zqmsgtables.h"

extern "C" const dce_msg_table_s_t adm_svc_g_table[] = {
    {0x38983096u, "vodez.adm.general"},
    {0x38983097u, "vodez.adm.config"},
};

extern "C" const unsigned32 adm_svc_g_table_rows = sizeof adm_svc_g_table / sizeof adm_svc_g_table[0];
