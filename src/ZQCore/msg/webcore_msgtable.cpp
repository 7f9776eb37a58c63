/*
 * webcore_msgtable.cpp - the webcore component's message catalog, in ascending
 * order of number: the texts the programs use and the subcomponent names.
 */
#include "zqmsgtables.h"

extern "C" const dce_msg_table_s_t webcore_svc_g_table[] = {
    {0x38ad5097u, "Could not initialize serviceability component (%s, 0x%8.8lx)"},
    {0x38ad5098u, "Could not register serviceability message table (%s, 0x%8.8lx)"},
    {0x38ad509au, "Could not open configuration file (%s, %d)"},
    {0x38ad509cu, "Configuration item missing (%s, %s)"},
    {0x38ad51d1u, "Error msg returned from stanza function: (%s).\nFor entry: %s/%s."},
    {0x38ad51d2u, "Unsupported configuration item type (%d)"},
    {0x38ad5708u, "vodez.wco.general"},
    {0x38ad5709u, "vodez.wco.login"},
    {0x38ad570au, "vodez.wco.pthread"},
    {0x38ad570bu, "vodez.wco.rpc"},
    {0x38ad570cu, "vodez.wco.file"},
    {0x38ad570du, "vodez.wco.stream"},
    {0x38ad570eu, "vodez.wco.socket"},
    {0x38ad570fu, "vodez.wco.ssl"},
};

extern "C" const unsigned32 webcore_svc_g_table_rows = sizeof webcore_svc_g_table / sizeof webcore_svc_g_table[0];
