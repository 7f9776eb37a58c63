/*
 * webmisc_subcomps.cpp - the webmisc component's subcomponents: short name, full
 * name and the message whose catalog text is the full name.
 */
#include "zqmsgtables.h"

extern "C" const dce_svc_subcomp_s_t webmisc_svc_table[] = {
    {"zqcore", "vodez.wms.zqcore", 0x38cfce10u, 0},
    {"ferolin", "vodez.wms.ferolin", 0x38cfce11u, 0},
    {"drel", "vodez.wms.drel", 0x38cfce12u, 0},
    {"zqmgrd", "vodez.wms.zqmgrd", 0x38cfce13u, 0},
    {"zqacld", "vodez.wms.zqacld", 0x38cfce14u, 0},
    {"libzqacl", "vodez.wms.libzqacl", 0x38cfce15u, 0},
    {"zqpolicy", "vodez.wms.zqpolicy", 0x38cfce16u, 0},
    {"object", "vodez.wms.object", 0x38cfce17u, 0},
    {"zqadmin", "vodez.wms.zqadmin", 0x38cfce18u, 0},
    {nullptr, nullptr, 0, 0},
};
