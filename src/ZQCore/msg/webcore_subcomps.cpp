/*
 * webcore_subcomps.cpp - the webcore component's subcomponents: short name, full
 * name and the message whose catalog text is the full name.
 */
#include "zqmsgtables.h"

extern "C" const dce_svc_subcomp_s_t webcore_svc_table[] = {
    {"general", "vodez.wco.general", 0x38ad5708u, 0},
    {"login", "vodez.wco.login", 0x38ad5709u, 0},
    {"pthread", "vodez.wco.pthread", 0x38ad570au, 0},
    {"rpc", "vodez.wco.rpc", 0x38ad570bu, 0},
    {"file", "vodez.wco.file", 0x38ad570cu, 0},
    {"stream", "vodez.wco.stream", 0x38ad570du, 0},
    {"socket", "vodez.wco.socket", 0x38ad570eu, 0},
    {"ssl", "vodez.wco.ssl", 0x38ad570fu, 0},
    {nullptr, nullptr, 0, 0},
};
