// The administration calls that configure makes, as the scripted
// administration library records them, for the tests that check sequences.
#ifndef POLICYSEED_EXPECTED_CALLS_H
#define POLICYSEED_EXPECTED_CALLS_H

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

/* The DN the tests give "zqacld-servers". */
const char kDn[] = "cn=zqacld-servers,ou=groups,o=acme";
// The two descriptions are matched character for character in the recorded
// zqadmin_group_setdescription calls.
const char kSuAdmins[] =
    "USE WITH CAUTION - Members of this group can impersonate other users via the Switch User "
    "operation.";
const char kSuExcluded[] =
    "Members of this group cannot be impersonated using the Switch User operation.";

// The order matters: a failure at quorvex-servers leaves exactly the first two calls.
inline Calls memberships(const std::string &principal)
{
    return {"zqadmin_group_addmember(securitygroup, " + principal + ")",
            "zqadmin_group_addmember(quorvex-servers, " + principal + ")",
            "zqadmin_group_addmember(viduviv-servers, " + principal + ")"};
}

const Calls kObjectspace = {"zqadmin_objectspace_create(/Quorvex, 10, Quorvex Objectspace)"};

// Eight calls, creation first. Tests cut the full sequence by position, so adding or removing one
// here moves the offsets they use.
const Calls kAcl = {
    "zqadmin_acl_create(default-quorvex)",
    "zqadmin_acl_setdescription(default-quorvex, Default Quorvex ACL)",
    "zqadmin_acl_setgroup(default-quorvex, zq-admin, Tcmdbvarxls)",
    "zqadmin_acl_setgroup(default-quorvex, quorvex-servers, Tgmdbrxls)",
    "zqadmin_acl_setuser(default-quorvex, vir_arazaz, TcmdbBvarxls)",
    "zqadmin_acl_setanyother(default-quorvex, rTx)",
    "zqadmin_acl_setunauth(default-quorvex, T)",
    "zqadmin_protobj_attachacl(/Quorvex, default-quorvex)",
};

inline Calls serverObject(const std::string &name)
{
    return {"zqadmin_protobj_create(" + name + ", 5, Quorvex Server Object)"};
}

// The lookup of zqacld-servers comes between the check for the group and its creation, because the
// new DN is derived from the one found there.
inline Calls newGroup(const std::string &group, const std::string &dn, const std::string &description)
{
    return {"zqadmin_group_get(" + group + ")",
            "zqadmin_group_get(zqacld-servers)",
            "zqadmin_group_getdn(zqacld-servers)",
            "zqadmin_group_create2(" + group + ", " + dn + ", " + group + ", (null))",
            "zqadmin_group_setdescription(" + group + ", " + description + ")"};
}

inline Calls join(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const Calls &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The caller must keep n within the list, since nothing is checked here. The cast gives the
// iterator the signed offset it expects.
inline Calls first(const Calls &calls, size_t n)
{
    return Calls(calls.begin(), calls.begin() + static_cast<long>(n));
}

// Both are kDn with zqacld-servers replaced by the name of the new group.
const std::string kAdminsDn = "cn=su-admins,ou=groups,o=acme";
const std::string kExcludedDn = "cn=su-excluded,ou=groups,o=acme";

/* Configure over a policy server that holds none of it yet. */
inline Calls configureCalls(const std::string &principal, const std::string &object)
{
    // 3 memberships, 1 objectspace, 8 ACL calls, 1 server object and twice 5 group calls: 23 in
    // all.
    return join({memberships(principal), kObjectspace, kAcl, serverObject(object),
                 newGroup("su-admins", kAdminsDn, kSuAdmins),
                 newGroup("su-excluded", kExcludedDn, kSuExcluded)});
}

// Must stay below kObjectspace, kAcl and the DNs: globals of one source file are built from top to
// bottom, and this one reads them.
const Calls kFullConfigure = configureCalls("quorvexd/web1", "/Quorvex/web1");

} // namespace

#endif
