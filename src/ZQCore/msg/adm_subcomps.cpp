/*
 * adm_subcomps.cpp - the adm component's subcomponents: short name, full
 * name and the message whose catalog text is the full name.
 */
#include "zqmsgtables.h"

extern "C" const dce_svc_subcomp_s_t adm_svc_table[] = {
    {"general", "vodez.adm.general", 0x38983096u, 0},
    {"config", "vodez.adm.config", 0x38983097u, 0},
    {nullptr, nullptr, 0, 0},
};
