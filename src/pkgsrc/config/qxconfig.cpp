/*
 * qxconfig.cpp - configure, unconfigure and upgrade a Quorvex server's
 * objects in the policy server; see qxconfig.h.
 */
#include "qxconfig.h"

#include "adminowner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

/* The groups that a server's principal joins. */
const char *const kQuorvexGroups[] = {
    "securitygroup",
    "quorvex-servers",
    "viduviv-servers",
};

/* The objectspaces configure creates. */
const char *const kQuorvexObjectspaces[] = {
    "/Quorvex",
};

// Configure and upgrade share this name: upgrade copies this ACL's entries and deletes it, and
// configure then creates it again and fills it from the step table.
const char kDefaultAcl[] = "default-quorvex";
// Written only by upgrade; configure and unconfigure never touch this ACL, so the copied entries
// stay as upgrade left them.
const char kBackupAcl[] = "default-quorvex-bak";
// Serves as the prefix of server object names, the object the default ACL is attached to, and the
// name upgrade looks for in the objectspace list. The objectspace table above spells the same
// string out separately, so the two must be changed together.
const char kQuorvexRoot[] = "/Quorvex";
// Used both to look the group up and as the text replaced inside its DN, so one spelling has to
// suit both uses.
const char kRegistryGroup[] = "zqacld-servers";

const int kObjectspaceType = 10;
const int kServerObjectType = 5;

const char kSuAdminsDescription[] =
    "USE WITH CAUTION - Members of this group can impersonate other users via the "
    "Switch User operation.";
const char kSuExcludedDescription[] =
    "Members of this group cannot be impersonated using the Switch User operation.";

using Response = AdminOwned<zqadmin_response_t>;

/* Reports a failed call; gives its result back. */
int reportFailure(int result, const char *format, const char *arg, const Response &response)
{
    // Does not clear or release the response; it stays with the caller's owner object, which must
    // outlive this call.
    qxazn_log_error2(format, arg, response.get());
    return result;
}

/* The steps that fill the new default ACL and attach it, in order, each
 * reported on failure as its call with the object named. */
enum class AclStep { Description, Group, User, AnyOther, Unauthenticated, Attach };
// Row order matters: Attach comes last, so a failure in an earlier row returns before the ACL is
// put on "/Quorvex". The rows with a null name have a report without a conversion; a row whose
// report holds "%s" needs a name, because the name is what gets printed there.
const struct {
    AclStep step;
    const char *name;   /* the group, user or object */
    const char *value;  /* the description or the actions */
    const char *report; /* the report's format, with `name` as its conversion */
} kDefaultAclSteps[] = {
    {AclStep::Description, kDefaultAcl, "Default Quorvex ACL", "zqadmin_acl_setdescription(%s)"},
    {AclStep::Group, "zq-admin", "Tcmdbvarxls", "zqadmin_acl_setgroup(%s)"},
    {AclStep::Group, "quorvex-servers", "Tgmdbrxls", "zqadmin_acl_setgroup(%s)"},
    {AclStep::User, "vir_arazaz", "TcmdbBvarxls", "zqadmin_acl_setuser(%s)"},
    {AclStep::AnyOther, nullptr, "rTx", "zqadmin_acl_setanyother()"},
    /* The report as it has always read, misspelling included. */
    {AclStep::Unauthenticated, nullptr, "T", "zqadmin_acl_setunuath()"},
    {AclStep::Attach, kQuorvexRoot, nullptr, "zqadmin_protobj_attachacl(%s)"},
};

// Every step works on kDefaultAcl. The meaning of `name` depends on the step: a group, a user, or
// for Attach the object that receives the ACL. Description, AnyOther and Unauthenticated ignore
// it.
int applyAclStep(zqadmin_context_t *context, AclStep step, const char *name, const char *value,
                 zqadmin_response_t **response)
{
    switch (step) {
    case AclStep::Description:
        return zqadmin_acl_setdescription(context, kDefaultAcl, value, response);
    case AclStep::Group:
        return zqadmin_acl_setgroup(context, kDefaultAcl, name, value, response);
    case AclStep::User:
        return zqadmin_acl_setuser(context, kDefaultAcl, name, value, response);
    case AclStep::AnyOther:
        return zqadmin_acl_setanyother(context, kDefaultAcl, value, response);
    case AclStep::Unauthenticated:
        return zqadmin_acl_setunauth(context, kDefaultAcl, value, response);
    case AclStep::Attach:
        return zqadmin_protobj_attachacl(context, name, kDefaultAcl, response);
    }
    // Reached only for a value outside the enumeration; 0 is not 1, so the caller treats it as a
    // failed step.
    return 0;
}

/* The server object "/Quorvex/<host>[-<instance>]" in a new string, or
 * null. */
char *objectName(const char *host, int instFlag, const char *instance)
{
    // Same test as in qxazn_get_principal, so arguments that gave a principal fail here only when
    // memory runs out. An instance passed with instFlag 0 is ignored.
    if (host == nullptr || (instFlag && instance == nullptr))
        return nullptr;
    char *name = nullptr;
    // For host "web1" this gives "/Quorvex/web1", and with instance "a" it gives
    // "/Quorvex/web1-a".
    int length = instFlag ? asprintf(&name, "%s/%s-%s", kQuorvexRoot, host, instance)
                          : asprintf(&name, "%s/%s", kQuorvexRoot, host);
    // The length decides, not the pointer, because asprintf does not promise a usable pointer
    // value after a failure.
    return length < 0 ? nullptr : name;
}

} // namespace

// The format goes to fprintf as it stands, so it must be a fixed string of the program with at
// most one "%s", never text received from outside.
void qxazn_log_error2(const char *format, const char *arg, zqadmin_response_t *response)
{
    if (format != nullptr) {
        // When the format has no conversion the extra argument is simply ignored, which is what
        // lets qxazn_log_error pass null here.
        fprintf(stderr, format, arg);
        fputs("\n", stderr);
    }
    if (response != nullptr) {
        for (unsigned long i = 0; i < zqadmin_response_getcount(response); ++i) {
            const char *message = zqadmin_response_getmessage(response, i);
            // Server messages are printed through "%s", so a percent sign inside one is plain
            // text. A null message becomes an empty line.
            fprintf(stderr, "\n%s\n", message ? message : "");
        }
    }
}

void qxazn_log_error(const char *format, zqadmin_response_t *response)
{
    qxazn_log_error2(format, nullptr, response);
}

// Configure and unconfigure both build the name here, so memberships are removed under the same
// name they were added with, provided the registry type, host and instance are the same in both
// runs.
char *qxazn_get_principal(const char *host, const char *regType, int instFlag,
                          const char *instance)
{
    if (host == nullptr || (instFlag && instance == nullptr))
        return nullptr;
    // For host "web1" and instance "a" the result is "a-quorvexd/web1", or "a-quorvexd-web1" when
    // the type is exactly "active_directory"; the comparison is case-sensitive.
    char separator = regType != nullptr && strcmp(regType, "active_directory") == 0 ? '-' : '/';
    char *principal = nullptr;
    int length = instFlag ? asprintf(&principal, "%s-%s%c%s", instance, "quorvexd", separator, host)
                          : asprintf(&principal, "%s%c%s", "quorvexd", separator, host);
    return length < 0 ? nullptr : principal;
}

// Stops at the first group that fails for a reason other than an existing membership; groups
// already joined stay joined.
int qxazn_add_to_groups(zqadmin_context_t *context, const char *principal)
{
    for (const char *group : kQuorvexGroups) {
        Response response;
        int result = zqadmin_group_addmember(context, group, principal, response.out());
        // On a repeated configure the call may fail with the "exists" reason; that counts as done
        // and the loop goes on to the next group. The reason is read only when the result is not
        // 1.
        if (result != 1 && zqadmin_response_getreason(response.get()) != ZQADMIN_REASON_EXISTS)
            return reportFailure(result, "zqadmin_group_addmember(%s)", group, response);
    }
    return 1;
}

// Has to run before qxazn_create_acls, whose last step attaches the ACL to the "/Quorvex" made
// here.
int qxazn_create_objectspaces(zqadmin_context_t *context)
{
    for (const char *name : kQuorvexObjectspaces) {
        Response response;
        int result = zqadmin_objectspace_create(context, name, kObjectspaceType,
                                                "Quorvex Objectspace", response.out());
        // An objectspace left by an earlier run is accepted as it is; its type and description are
        // not compared.
        if (result != 1 && zqadmin_response_getreason(response.get()) != ZQADMIN_REASON_EXISTS)
            return reportFailure(result, "zqadmin_objectspace_create(%s)", name, response);
    }
    return 1;
}

// The step table is applied only to an ACL created in this very call, so entries an administrator
// has changed survive another configure. This is also why upgrade deletes the old ACL: otherwise
// the creation here would find it and leave its old entries in place.
int qxazn_create_acls(zqadmin_context_t *context)
{
    Response response;
    int result = zqadmin_acl_create(context, kDefaultAcl, response.out());
    if (result != 1) {
        /* An ACL that is there already is left as it is: not reset, not attached. */
        if (zqadmin_response_getreason(response.get()) == ZQADMIN_REASON_EXISTS)
            return 1;
        return reportFailure(result, "zqadmin_acl_create(%s)", kDefaultAcl, response);
    }
    for (const auto &step : kDefaultAclSteps) {
        result = applyAclStep(context, step.step, step.name, step.value, response.out());
        if (result != 1)
            return reportFailure(result, step.report, step.name, response);
    }
    return 1;
}

// Takes the full object path as built by objectName, not the bare host name.
int qxazn_create_object(zqadmin_context_t *context, const char *objectName)
{
    Response response;
    int result = zqadmin_protobj_create(context, objectName, kServerObjectType,
                                        "Quorvex Server Object", response.out());
    if (result != 1 && zqadmin_response_getreason(response.get()) != ZQADMIN_REASON_EXISTS)
        return reportFailure(result, "zqadmin_protobj_create(%s)", objectName, response);
    return 1;
}

// *dn is set to null before anything can fail, so a caller may free it whatever the result.
int qxazn_get_group_dn(zqadmin_context_t *context, const char *group, char **dn)
{
    *dn = nullptr;
    AdminOwned<zqadmin_group_t> registryGroup;
    Response response;
    if (zqadmin_group_get(context, kRegistryGroup, registryGroup.out(), response.out()) != 1) {
        qxazn_log_error2("zqadmin_group_get(%s)", kRegistryGroup, response.get());
        return 0;
    }

    // The DN is used only inside this function while registryGroup still holds the group; the
    // result is always built as a separate string.
    const char *registryDn = zqadmin_group_getdn(registryGroup.get());
    // Finds the first, case-sensitive occurrence of the name; a DN that spells it in other letter
    // case takes the empty-string branch.
    const char *found = registryDn ? strstr(registryDn, kRegistryGroup) : nullptr;
    if (found == nullptr) {
        *dn = strdup("");
    } else {
        /* The new group sits beside zqacld-servers: same DN, its own name. */
        int before = static_cast<int>(found - registryDn);
        // With the DN "cn=zqacld-servers,o=x" and the group "su-admins", `before` is 3: "cn=" is
        // copied, then "su-admins", then the rest ",o=x", giving "cn=su-admins,o=x".
        if (asprintf(dn, "%.*s%s%s", before, registryDn, group, found + strlen(kRegistryGroup)) < 0)
            *dn = nullptr;
    }
    // Catches a failed strdup as well as a failed asprintf, which was turned into null above.
    if (*dn == nullptr) {
        qxazn_log_error("Out of memory.", nullptr);
        return 0;
    }
    return 1;
}

// Looks the group up first, then derives its DN, creates it and sets the description, so a group
// found by the lookup costs no DN work and keeps its description.
int qxazn_group_create(zqadmin_context_t *context, const char *group, const char *description)
{
    if (group == nullptr)
        return 1;

    {
        // The block ends the lifetime of the lookup's group and response before the creation
        // starts with a response of its own.
        AdminOwned<zqadmin_group_t> existing;
        Response response;
        // A failed lookup is not reported, since a missing group is the normal case on a first
        // run. Any other trouble goes the same way, on to the calls below, which report their own
        // failures.
        if (zqadmin_group_get(context, group, existing.out(), response.out()) == 1)
            return 1; /* there already; its description is its own */
    }

    char *dn = nullptr;
    int result = qxazn_get_group_dn(context, group, &dn);
    // Takes over the string at once, so every return below frees it, including the one for a
    // failed lookup, where it is null.
    std::unique_ptr<char, decltype(&free)> dnOwner(dn, free);
    if (result != 1) {
        // qxazn_get_group_dn has already reported the cause; this line adds which group was being
        // made.
        qxazn_log_error2("qxazn_get_group_dn(%s) failed.", group, nullptr);
        return result;
    }

    Response response;
    result = zqadmin_group_create2(context, group, dn, group, nullptr, response.out());
    if (result != 1) {
        /* Another configure run made the group since the lookup above: it is
         * there, as after the lookup's success. */
        if (zqadmin_response_getreason(response.get()) == ZQADMIN_REASON_EXISTS)
            return 1;
        return reportFailure(result, "zqadmin_group_create2(%s)", group, response);
    }

    result = zqadmin_group_setdescription(context, group, description, response.out());
    if (result == 0)
        qxazn_log_error2("zqadmin_group_setdescription(%s)", group, response.get());
    return result;
}

// Runs the steps in a fixed order and returns at the first result other than 1. The objectspace
// must precede the ACL, which is attached to it, and the server object, whose path lies below it.
// The principal is only given memberships here, not created.
int qxazn_config(zqadmin_context_t *context, const char *host, const char *regType,
                 int instFlag, const char *instance)
{
    char *principal = qxazn_get_principal(host, regType, instFlag, instance);
    if (principal == nullptr) {
        qxazn_log_error("qxazn_get_principal failed.", nullptr);
        return 0;
    }
    int result = qxazn_add_to_groups(context, principal);
    // Freed before the result is tested, so the early return leaks nothing; the server object's
    // name below is handled the same way.
    free(principal);
    if (result != 1)
        return result;

    result = qxazn_create_objectspaces(context);
    if (result != 1)
        return result;

    result = qxazn_create_acls(context);
    if (result != 1)
        return result;

    char *name = objectName(host, instFlag, instance);
    if (name == nullptr) {
        // A missing host or instance was already refused when the principal was built, so only an
        // allocation failure is left to report.
        qxazn_log_error("Out of memory.", nullptr);
        return 0;
    }
    result = qxazn_create_object(context, name);
    free(name);
    if (result != 1)
        return result;

    result = qxazn_group_create(context, "su-admins", kSuAdminsDescription);
    if (result != 1)
        return result;
    return qxazn_group_create(context, "su-excluded", kSuExcludedDescription);
}

// Unlike qxazn_add_to_groups, goes on after a failure: one group that cannot be left must not keep
// the principal in the others. The result falls to 0 once and is never raised again.
int qxazn_remove_from_groups(zqadmin_context_t *context, const char *principal)
{
    int result = 1;
    for (const char *group : kQuorvexGroups) {
        Response response;
        if (zqadmin_group_removemember(context, group, principal, response.out()) != 1) {
            qxazn_log_error2("zqadmin_group_removemember(%s)", group, response.get());
            result = 0;
        }
    }
    return result;
}

// No failure reason is excused here, in contrast to the creating steps, so whatever makes the
// deletion fail is reported.
int qxazn_delete_object(zqadmin_context_t *context, const char *objectName)
{
    Response response;
    int result = zqadmin_protobj_delete(context, objectName, response.out());
    if (result != 1)
        return reportFailure(result, "zqadmin_protobj_delete(%s)", objectName, response);
    return 1;
}

int qxazn_unconfig(zqadmin_context_t *context, const char *host, const char *regType,
                   int instFlag, const char *instance)
{
    char *principal = qxazn_get_principal(host, regType, instFlag, instance);
    if (principal == nullptr) {
        qxazn_log_error("qxazn_get_principal() failed.", nullptr);
        return 0;
    }
    // The result is dropped on purpose: the server object is still to be deleted when a membership
    // could not be removed, and the failure has already been reported.
    qxazn_remove_from_groups(context, principal);
    free(principal);

    char *name = objectName(host, instFlag, instance);
    if (name == nullptr) {
        qxazn_log_error("Out of memory.", nullptr);
        return 1;
    }
    qxazn_delete_object(context, name);
    free(name);
    return 1;
}

namespace {

/* Copies the user (all but cell_admin) or group entries of `acl` into the
 * backup ACL.  1, or the failing result after its report. */
int copyEntries(zqadmin_context_t *context, zqadmin_acl_t *acl, bool users)
{
    AdminNames list;
    int listed = users ? zqadmin_acl_listusers(acl, &list.count, &list.names)
                       : zqadmin_acl_listgroups(acl, &list.count, &list.names);
    // The listing calls give no response object, so the report carries just the call and the ACL's
    // name.
    if (listed == 0) {
        qxazn_log_error2(users ? "zqadmin_acl_listusers(%s)" : "zqadmin_acl_listgroups(%s)",
                         kDefaultAcl, nullptr);
        return 0;
    }
    for (unsigned long i = 0; i < list.count; ++i) {
        const char *name = list.names[i];
        if (users && strcmp(name, "cell_admin") == 0)
            continue;
        AdminOwned<char> actions;
        *actions.out() = users ? zqadmin_acl_getuser(acl, name) : zqadmin_acl_getgroup(acl, name);
        // An entry without an action string is skipped, not treated as an error, and the copy
        // continues.
        if (actions.get() == nullptr)
            continue;
        Response response;
        int result =
            users ? zqadmin_acl_setuser(context, kBackupAcl, name, actions.get(), response.out())
                  : zqadmin_acl_setgroup(context, kBackupAcl, name, actions.get(), response.out());
        if (result != 1) {
            qxazn_log_error2(users ? "zqadmin_acl_setuser(%s)" : "zqadmin_acl_setgroup(%s)", name,
                             response.get());
            // Entries copied so far stay in the backup ACL. The result other than 1 makes upgrade
            // stop before it deletes the original.
            return result;
        }
    }
    return 1;
}

/* Copies the unauthenticated or any-other entry, when there is one. */
int copySpecial(zqadmin_context_t *context, zqadmin_acl_t *acl, bool unauth)
{
    AdminOwned<char> actions;
    *actions.out() = unauth ? zqadmin_acl_getunauth(acl) : zqadmin_acl_getanyother(acl);
    // Null means the ACL has no such entry; the backup then gets none either, and the copy counts
    // as successful.
    if (actions.get() == nullptr)
        return 1;
    Response response;
    int result = unauth ? zqadmin_acl_setunauth(context, kBackupAcl, actions.get(), response.out())
                        : zqadmin_acl_setanyother(context, kBackupAcl, actions.get(),
                                                  response.out());
    if (result != 1)
        qxazn_log_error2(unauth ? "zqadmin_acl_setunauth(%s)" : "zqadmin_acl_setanyother(%s)",
                         kBackupAcl, response.get());
    return result;
}

/* Whether the objectspace list names "/Quorvex"; the list call's failing
 * result after its report otherwise. */
int quorvexObjectspaceExists(zqadmin_context_t *context, bool *found)
{
    *found = false;
    AdminNames list;
    Response response;
    // The result and `found` are separate answers: a failed list call returns its own result, so
    // it cannot be mistaken for "/Quorvex" being absent, which would start the migration.
    int result = zqadmin_objectspace_list(context, &list.count, &list.names, response.out());
    if (result != 1) {
        qxazn_log_error("zqadmin_objectspace_list()", response.get());
        return result;
    }
    // Stops at the first match; only the exact name counts, so "/Quorvex/web1" would not.
    for (unsigned long i = 0; i < list.count && !*found; ++i)
        *found = list.names[i] != nullptr && strcmp(list.names[i], kQuorvexRoot) == 0;
    return 1;
}

} // namespace

// Works in the order check, fetch, back up, delete. Nothing is removed until all four kinds of
// entry have been copied, so any earlier failure leaves "default-quorvex" and its attachment as
// they were.
int qxazn_upgrade(zqadmin_context_t *context, const char *host)
{
    (void)host;
    bool found = false;
    int result = quorvexObjectspaceExists(context, &found);
    if (result != 1)
        return result;
    // The objectspace is what marks the policy as already current; upgrade then changes nothing,
    // and the tool goes straight on to configure.
    if (found)
        return 1;

    AdminOwned<zqadmin_acl_t> acl;
    Response response;
    result = zqadmin_acl_get(context, kDefaultAcl, acl.out(), response.out());
    // A policy with neither the objectspace nor the default ACL fails here, and the tool then ends
    // without configuring; a first installation therefore goes through -c.
    if (result != 1)
        return reportFailure(result, "zqadmin_acl_get(%s)", kDefaultAcl, response);

    result = zqadmin_acl_create(context, kBackupAcl, response.out());
    // An existing backup ACL is a failure here, unlike in configure's steps, so entries are never
    // mixed into a backup made earlier.
    if (result != 1)
        return reportFailure(result, "zqadmin_acl_create(%s)", kBackupAcl, response);

    // Users, groups, unauthenticated, any-other: each copy runs only if the one before returned 1,
    // so `result` keeps the first failure. The copy functions have reported it already, hence the
    // plain return below.
    result = copyEntries(context, acl.get(), true);
    if (result == 1)
        result = copyEntries(context, acl.get(), false);
    if (result == 1)
        result = copySpecial(context, acl.get(), true);
    if (result == 1)
        result = copySpecial(context, acl.get(), false);
    if (result != 1)
        return result;
    // The fetched ACL is needed only for the copying, so it is let go before the ACL itself is
    // deleted from the policy server.
    acl.reset();

    /* Neither result matters: configure makes what it needs afresh. */
    zqadmin_protobj_detachacl(context, kQuorvexRoot, response.out());
    // Follows the detach, so that "/Quorvex" no longer refers to the ACL when it is deleted.
    zqadmin_acl_delete(context, kDefaultAcl, response.out());
    return 1;
}
