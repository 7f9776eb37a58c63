/*
 * webmisc_msgtable.cpp - the webmisc component's message catalog, in ascending
 * order of number: the texts the programs use and the subcomponent names.
 */
#include "zqmsgtables.h"

// Supplies the message texts that webmsg_init hands to hv_msg_define_msg_table for the component
// with code "wwm"; the rows from 0x38cfce10 on must keep the numbers and full names that
// webmisc_svc_table gives its subcomponents.
extern "C" const dce_msg_table_s_t webmisc_svc_g_table[] = {
    {0x38cfc193u, "Could not open stanza file"},
    {0x38cfc194u, "Stanza file is not open"},
    {0x38cfc195u, "NULL argument"},
    {0x38cfc196u, "Could not read from file"},
    {0x38cfc197u, "Could not replace text in file"},
    {0x38cfc198u, "No separator between entry name and value"},
    {0x38cfc199u, "No terminating bracket on stanza name"},
    {0x38cfc19au, "Cannot acquire a lock on stanza file"},
    {0x38cfc19bu, "File was opened in read-only mode"},
    {0x38cfc19cu, "Invalid argument"},
    {0x38cfc19du, "Requested operation would block"},
    {0x38cfc19eu, "Permissions on stanza file prevent opening"},
    {0x38cfc19fu, "No memory"},
    {0x38cfc1a0u, "Unknown internal exception"},
    {0x38cfce10u, "vodez.wms.zqcore"},
    {0x38cfce11u, "vodez.wms.ferolin"},
    {0x38cfce12u, "vodez.wms.drel"},
    {0x38cfce13u, "vodez.wms.zqmgrd"},
    {0x38cfce14u, "vodez.wms.zqacld"},
    {0x38cfce15u, "vodez.wms.libzqacl"},
    {0x38cfce16u, "vodez.wms.zqpolicy"},
    {0x38cfce17u, "vodez.wms.object"},
    {0x38cfce18u, "vodez.wms.zqadmin"},
};

// The table has no all-zero end row, so its length travels separately: 14 error texts and 9
// subcomponent names give 23. Taken from the array's own size, it follows added or removed rows.
extern "C" const unsigned32 webmisc_svc_g_table_rows = sizeof webmisc_svc_g_table / sizeof webmisc_svc_g_table[0];
