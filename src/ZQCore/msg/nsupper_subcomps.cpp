/*
 * nsupper_subcomps.cpp - the nsupper component's subcomponents: short name, full
 * name and the message whose catalog text is the full name.
 */
#include "zqmsgtables.h"

extern "C" const dce_svc_subcomp_s_t nsupper_svc_table[] = {
    {"general", "vodez.nsu.general", 0x38b9a708u, 0},
    {"io", "vodez.nsu.io", 0x38b9a709u, 0},
    {nullptr, nullptr, 0, 0},
};
