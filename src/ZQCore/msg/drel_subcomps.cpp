/*
 * drel_subcomps.cpp - the drel component's subcomponents: short name, full
 * name and the message whose catalog text is the full name.
 */
#include "zqmsgtables.h"

extern "C" const dce_svc_subcomp_s_t drl_svc_table[] = {
    {"general", "vodez.drn.general", 0x38cf0708u, 0},
    {"server", "vodez.drn.server", 0x38cf0709u, 0},
    {"mgmt", "vodez.drn.mgmt", 0x38cf070bu, 0},
    {"locks", "vodez.drn.lock", 0x38cf070au, 0},
    {"http", "vodez.drn.http", 0x38cf070cu, 0},
    {"jct", "vodez.drn.jct", 0x38cf070du, 0},
    {"ssl", "vodez.drn.ssl", 0x38cf070eu, 0},
    {"idmap", "vodez.drn.idmap", 0x38cf070fu, 0},
    {"isv", "vodez.drn.isv", 0x38cf0710u, 0},
    {"cache", "vodez.drn.cache", 0x38cf0711u, 0},
    {"sso", "vodez.drn.sso", 0x38cf0712u, 0},
    {"cdsso", "vodez.drn.cdsso", 0x38cf0713u, 0},
    {"brynt", "vodez.drn.brynt", 0x38cf0714u, 0},
    {"fsso", "vodez.drn.fsso", 0x38cf0715u, 0},
    {"su", "vodez.drn.su", 0x38cf0716u, 0},
    {nullptr, nullptr, 0, 0},
};
