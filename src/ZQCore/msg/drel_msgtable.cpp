/*
 * drel_msgtable.cpp - the drel component's message catalog, in ascending
 * order of number: the texts the programs use and the subcomponent names.
 */
#include "zqmsgtables.h"

extern "C" const dce_msg_table_s_t drel_svc_g_table[] = {
    {0x38cf0708u, "vodez.drn.general"},
    {0x38cf0709u, "vodez.drn.server"},
    {0x38cf070au, "vodez.drn.lock"},
    {0x38cf070bu, "vodez.drn.mgmt"},
    {0x38cf070cu, "vodez.drn.http"},
    {0x38cf070du, "vodez.drn.jct"},
    {0x38cf070eu, "vodez.drn.ssl"},
    {0x38cf070fu, "vodez.drn.idmap"},
    {0x38cf0710u, "vodez.drn.isv"},
    {0x38cf0711u, "vodez.drn.cache"},
    {0x38cf0712u, "vodez.drn.sso"},
    {0x38cf0713u, "vodez.drn.cdsso"},
    {0x38cf0714u, "vodez.drn.brynt"},
    {0x38cf0715u, "vodez.drn.fsso"},
    {0x38cf0716u, "vodez.drn.su"},
};

extern "C" const unsigned32 drel_svc_g_table_rows = sizeof drel_svc_g_table / sizeof drel_svc_g_table[0];
