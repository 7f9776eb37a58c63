/*
 * qxconfig.cpp - configure, unconfigure and upgrade a Quorvex server's
 * objects in the policy server; see qxconfig.h.
 */
#include "qxconfig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

/* The groups that a server's principal joins; ends with an absent entry. */
static const char *const quorvex_groups[] = {
    "securitygroup",
    "quorvex-servers",
    "viduviv-servers",
    nullptr,
};

/* The objectspaces configure creates; ends with an absent entry. */
static const char *const quorvex_objectspaces[] = {
    "/Quorvex",
    nullptr,
};

static const char kDefaultAcl[] = "default-quorvex";
static const char kBackupAcl[] = "default-quorvex-bak";
static const char kQuorvexRoot[] = "/Quorvex";
static const char kRegistryGroup[] = "zqacld-servers";

static const int kObjectspaceType = 10;
static const int kServerObjectType = 5;

static const char kSuAdminsDescription[] =
    "USE WITH CAUTION - Members of this group can impersonate other users via the "
    "Switch User operation.";
static const char kSuExcludedDescription[] =
    "Members of this group cannot be impersonated using the Switch User operation.";

/* Reports a failed call and releases its response; gives its result back. */
static int qxazn_fail(int result, const char *format, const char *arg,
                      zqadmin_response_t *response)
{
    qxazn_log_error2(format, arg, response);
    zqadmin_free(response);
    return result;
}

/* The server object "/Quorvex/<host>[-<instance>]" in an exactly sized new
 * string, or null. */
static char *qxazn_object_name(const char *host, int instFlag, const char *instance)
{
    if (host == nullptr || (instFlag && instance == nullptr))
        return nullptr;
    int length = instFlag ? snprintf(nullptr, 0, "%s/%s-%s", kQuorvexRoot, host, instance)
                          : snprintf(nullptr, 0, "%s/%s", kQuorvexRoot, host);
    if (length < 0)
        return nullptr;
    char *name = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (name == nullptr)
        return nullptr;
    if (instFlag)
        snprintf(name, static_cast<size_t>(length) + 1, "%s/%s-%s", kQuorvexRoot, host, instance);
    else
        snprintf(name, static_cast<size_t>(length) + 1, "%s/%s", kQuorvexRoot, host);
    return name;
}

void qxazn_log_error2(const char *format, const char *arg, zqadmin_response_t *response)
{
    if (format != nullptr) {
        fprintf(stderr, format, arg);
        fputs("\n", stderr);
    }
    if (response != nullptr) {
        for (unsigned long i = 0; i < zqadmin_response_getcount(response); ++i) {
            const char *message = zqadmin_response_getmessage(response, i);
            fprintf(stderr, "\n%s\n", message ? message : "");
        }
    }
}

void qxazn_log_error(const char *format, zqadmin_response_t *response)
{
    qxazn_log_error2(format, nullptr, response);
}

char *qxazn_get_principal(const char *host, const char *regType, int instFlag,
                          const char *instance)
{
    if (host == nullptr || (instFlag && instance == nullptr))
        return nullptr;
    char separator = regType != nullptr && strcmp(regType, "active_directory") == 0 ? '-' : '/';
    int length = instFlag ? snprintf(nullptr, 0, "%s-%s%c%s", instance, "quorvexd", separator, host)
                          : snprintf(nullptr, 0, "%s%c%s", "quorvexd", separator, host);
    if (length < 0)
        return nullptr;
    char *principal = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (principal == nullptr)
        return nullptr;
    if (instFlag)
        snprintf(principal, static_cast<size_t>(length) + 1, "%s-%s%c%s", instance, "quorvexd",
                 separator, host);
    else
        snprintf(principal, static_cast<size_t>(length) + 1, "%s%c%s", "quorvexd", separator,
                 host);
    return principal;
}

int qxazn_add_to_groups(zqadmin_context_t *context, const char *principal)
{
    for (const char *const *group = quorvex_groups; *group != nullptr; ++group) {
        zqadmin_response_t *response = nullptr;
        int result = zqadmin_group_addmember(context, *group, principal, &response);
        if (result != 1 && zqadmin_response_getreason(response) != ZQADMIN_REASON_EXISTS)
            return qxazn_fail(result, "zqadmin_group_addmember(%s)", *group, response);
        zqadmin_free(response);
    }
    return 1;
}

int qxazn_create_objectspaces(zqadmin_context_t *context)
{
    for (const char *const *name = quorvex_objectspaces; *name != nullptr; ++name) {
        zqadmin_response_t *response = nullptr;
        int result = zqadmin_objectspace_create(context, *name, kObjectspaceType,
                                                "Quorvex Objectspace", &response);
        if (result != 1 && zqadmin_response_getreason(response) != ZQADMIN_REASON_EXISTS)
            return qxazn_fail(result, "zqadmin_objectspace_create(%s)", *name, response);
        zqadmin_free(response);
    }
    return 1;
}

int qxazn_create_acls(zqadmin_context_t *context)
{
    zqadmin_response_t *response = nullptr;
    int result = zqadmin_acl_create(context, kDefaultAcl, &response);
    if (result != 1) {
        /* An ACL that is there already is left as it is: not reset, not attached. */
        if (zqadmin_response_getreason(response) == ZQADMIN_REASON_EXISTS) {
            zqadmin_free(response);
            return 1;
        }
        return qxazn_fail(result, "zqadmin_acl_create(%s)", kDefaultAcl, response);
    }
    zqadmin_free(response);

    result = zqadmin_acl_setdescription(context, kDefaultAcl, "Default Quorvex ACL", &response);
    if (result != 1)
        return qxazn_fail(result, "zqadmin_acl_setdescription(%s)", kDefaultAcl, response);
    zqadmin_free(response);

    result = zqadmin_acl_setgroup(context, kDefaultAcl, "zq-admin", "Tcmdbvarxls", &response);
    if (result != 1)
        return qxazn_fail(result, "zqadmin_acl_setgroup(%s)", "zq-admin", response);
    zqadmin_free(response);

    result = zqadmin_acl_setgroup(context, kDefaultAcl, "quorvex-servers", "Tgmdbrxls", &response);
    if (result != 1)
        return qxazn_fail(result, "zqadmin_acl_setgroup(%s)", "quorvex-servers", response);
    zqadmin_free(response);

    result = zqadmin_acl_setuser(context, kDefaultAcl, "vir_arazaz", "TcmdbBvarxls", &response);
    if (result != 1)
        return qxazn_fail(result, "zqadmin_acl_setuser(%s)", "vir_arazaz", response);
    zqadmin_free(response);

    result = zqadmin_acl_setanyother(context, kDefaultAcl, "rTx", &response);
    if (result != 1)
        return qxazn_fail(result, "zqadmin_acl_setanyother()", nullptr, response);
    zqadmin_free(response);

    result = zqadmin_acl_setunauth(context, kDefaultAcl, "T", &response);
    if (result != 1)
        return qxazn_fail(result, "zqadmin_acl_setunuath()", nullptr, response);
    zqadmin_free(response);

    result = zqadmin_protobj_attachacl(context, kQuorvexRoot, kDefaultAcl, &response);
    if (result != 1)
        return qxazn_fail(result, "zqadmin_protobj_attachacl(%s)", kQuorvexRoot, response);
    zqadmin_free(response);
    return 1;
}

int qxazn_create_object(zqadmin_context_t *context, const char *objectName)
{
    zqadmin_response_t *response = nullptr;
    int result = zqadmin_protobj_create(context, objectName, kServerObjectType,
                                        "Quorvex Server Object", &response);
    if (result != 1 && zqadmin_response_getreason(response) != ZQADMIN_REASON_EXISTS)
        return qxazn_fail(result, "zqadmin_protobj_create(%s)", objectName, response);
    zqadmin_free(response);
    return 1;
}

int qxazn_get_group_dn(zqadmin_context_t *context, const char *group, char **dn)
{
    *dn = nullptr;
    zqadmin_group_t *registryGroup = nullptr;
    zqadmin_response_t *response = nullptr;
    if (zqadmin_group_get(context, kRegistryGroup, &registryGroup, &response) != 1) {
        qxazn_log_error2("zqadmin_group_get(%s)", kRegistryGroup, response);
        zqadmin_free(registryGroup);
        zqadmin_free(response);
        return 0;
    }

    int result = 1;
    const char *registryDn = zqadmin_group_getdn(registryGroup);
    if (registryDn == nullptr) {
        *dn = strdup("");
    } else {
        *dn = static_cast<char *>(malloc(strlen(registryDn) + strlen(group) + 1));
        if (*dn != nullptr) {
            const char *found = strstr(registryDn, kRegistryGroup);
            if (found == nullptr) {
                (*dn)[0] = '\0';
            } else {
                /* The new group sits beside zqacld-servers: same DN, its own name. */
                size_t before = static_cast<size_t>(found - registryDn);
                memcpy(*dn, registryDn, before);
                strcpy(*dn + before, group);
                strcat(*dn, found + strlen(kRegistryGroup));
            }
        }
    }
    if (*dn == nullptr) {
        qxazn_log_error("Out of memory.", nullptr);
        result = 0;
    }
    zqadmin_free(registryGroup);
    zqadmin_free(response);
    return result;
}

int qxazn_group_create(zqadmin_context_t *context, const char *group, const char *description)
{
    if (group == nullptr)
        return 1;

    zqadmin_group_t *existing = nullptr;
    zqadmin_response_t *response = nullptr;
    int result = zqadmin_group_get(context, group, &existing, &response);
    zqadmin_free(existing);
    zqadmin_free(response);
    if (result == 1)
        return 1; /* there already; its description is its own */

    char *dn = nullptr;
    result = qxazn_get_group_dn(context, group, &dn);
    if (result != 1) {
        qxazn_log_error2("qxazn_get_group_dn(%s) failed.", group, nullptr);
        free(dn);
        return result;
    }

    result = zqadmin_group_create2(context, group, dn, group, nullptr, &response);
    if (result != 1) {
        /* Another configure run made the group since the lookup above: it is
         * there, as after the lookup's success. */
        if (zqadmin_response_getreason(response) == ZQADMIN_REASON_EXISTS) {
            zqadmin_free(response);
            free(dn);
            return 1;
        }
        qxazn_fail(result, "zqadmin_group_create2(%s)", group, response);
        free(dn);
        return result;
    }
    zqadmin_free(response);

    result = zqadmin_group_setdescription(context, group, description, &response);
    if (result == 0)
        qxazn_log_error2("zqadmin_group_setdescription(%s)", group, response);
    zqadmin_free(response);
    free(dn);
    return result;
}

int qxazn_config(zqadmin_context_t *context, const char *host, const char *regType,
                 int instFlag, const char *instance)
{
    char *principal = qxazn_get_principal(host, regType, instFlag, instance);
    if (principal == nullptr) {
        qxazn_log_error("qxazn_get_principal failed.", nullptr);
        return 0;
    }
    int result = qxazn_add_to_groups(context, principal);
    free(principal);
    if (result != 1)
        return result;

    result = qxazn_create_objectspaces(context);
    if (result != 1)
        return result;

    result = qxazn_create_acls(context);
    if (result != 1)
        return result;

    char *objectName = qxazn_object_name(host, instFlag, instance);
    if (objectName == nullptr) {
        qxazn_log_error("Out of memory.", nullptr);
        return 0;
    }
    result = qxazn_create_object(context, objectName);
    free(objectName);
    if (result != 1)
        return result;

    result = qxazn_group_create(context, "su-admins", kSuAdminsDescription);
    if (result != 1)
        return result;
    return qxazn_group_create(context, "su-excluded", kSuExcludedDescription);
}

int qxazn_remove_from_groups(zqadmin_context_t *context, const char *principal)
{
    int result = 1;
    for (const char *const *group = quorvex_groups; *group != nullptr; ++group) {
        zqadmin_response_t *response = nullptr;
        if (zqadmin_group_removemember(context, *group, principal, &response) != 1) {
            qxazn_log_error2("zqadmin_group_removemember(%s)", *group, response);
            result = 0;
        }
        zqadmin_free(response);
    }
    return result;
}

int qxazn_delete_object(zqadmin_context_t *context, const char *objectName)
{
    zqadmin_response_t *response = nullptr;
    int result = zqadmin_protobj_delete(context, objectName, &response);
    if (result != 1)
        return qxazn_fail(result, "zqadmin_protobj_delete(%s)", objectName, response);
    zqadmin_free(response);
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
    qxazn_remove_from_groups(context, principal);
    free(principal);

    char *objectName = qxazn_object_name(host, instFlag, instance);
    if (objectName == nullptr) {
        qxazn_log_error("Out of memory.", nullptr);
        return 1;
    }
    qxazn_delete_object(context, objectName);
    free(objectName);
    return 1;
}

static void qxazn_free_names(unsigned long count, char **names)
{
    if (names == nullptr)
        return;
    for (unsigned long i = 0; i < count; ++i)
        zqadmin_free(names[i]);
    zqadmin_free(names);
}

/* Copies the user (all but cell_admin) or group entries of `acl` into the
 * backup ACL.  1, or the failing result after its report. */
static int qxazn_copy_entries(zqadmin_context_t *context, zqadmin_acl_t *acl, bool users)
{
    unsigned long count = 0;
    char **names = nullptr;
    int listed = users ? zqadmin_acl_listusers(acl, &count, &names)
                       : zqadmin_acl_listgroups(acl, &count, &names);
    if (listed == 0) {
        qxazn_log_error2(users ? "zqadmin_acl_listusers(%s)" : "zqadmin_acl_listgroups(%s)",
                         kDefaultAcl, nullptr);
        return 0;
    }
    int result = 1;
    for (unsigned long i = 0; i < count && result == 1; ++i) {
        const char *name = names[i];
        if (users && strcmp(name, "cell_admin") == 0)
            continue;
        char *actions = users ? zqadmin_acl_getuser(acl, name) : zqadmin_acl_getgroup(acl, name);
        if (actions == nullptr)
            continue;
        zqadmin_response_t *response = nullptr;
        result = users ? zqadmin_acl_setuser(context, kBackupAcl, name, actions, &response)
                       : zqadmin_acl_setgroup(context, kBackupAcl, name, actions, &response);
        zqadmin_free(actions);
        if (result != 1)
            qxazn_log_error2(users ? "zqadmin_acl_setuser(%s)" : "zqadmin_acl_setgroup(%s)", name,
                             response);
        zqadmin_free(response);
    }
    qxazn_free_names(count, names);
    return result;
}

/* Copies the unauthenticated or any-other entry, when there is one. */
static int qxazn_copy_special(zqadmin_context_t *context, zqadmin_acl_t *acl, bool unauth)
{
    char *actions = unauth ? zqadmin_acl_getunauth(acl) : zqadmin_acl_getanyother(acl);
    if (actions == nullptr)
        return 1;
    zqadmin_response_t *response = nullptr;
    int result = unauth ? zqadmin_acl_setunauth(context, kBackupAcl, actions, &response)
                        : zqadmin_acl_setanyother(context, kBackupAcl, actions, &response);
    zqadmin_free(actions);
    if (result != 1)
        qxazn_log_error2(unauth ? "zqadmin_acl_setunauth(%s)" : "zqadmin_acl_setanyother(%s)",
                         kBackupAcl, response);
    zqadmin_free(response);
    return result;
}

int qxazn_upgrade(zqadmin_context_t *context, const char *host)
{
    (void)host;
    unsigned long count = 0;
    char **names = nullptr;
    zqadmin_response_t *response = nullptr;
    int result = zqadmin_objectspace_list(context, &count, &names, &response);
    if (result != 1) {
        qxazn_log_error("zqadmin_objectspace_list()", response);
        zqadmin_free(response);
        qxazn_free_names(count, names);
        return result;
    }
    zqadmin_free(response);
    bool found = false;
    for (unsigned long i = 0; i < count && !found; ++i)
        found = names[i] != nullptr && strcmp(names[i], kQuorvexRoot) == 0;
    qxazn_free_names(count, names);
    if (found)
        return 1;

    zqadmin_acl_t *acl = nullptr;
    result = zqadmin_acl_get(context, kDefaultAcl, &acl, &response);
    if (result != 1) {
        zqadmin_free(acl);
        return qxazn_fail(result, "zqadmin_acl_get(%s)", kDefaultAcl, response);
    }
    zqadmin_free(response);

    result = zqadmin_acl_create(context, kBackupAcl, &response);
    if (result != 1) {
        zqadmin_free(acl);
        return qxazn_fail(result, "zqadmin_acl_create(%s)", kBackupAcl, response);
    }
    zqadmin_free(response);

    result = qxazn_copy_entries(context, acl, true);
    if (result == 1)
        result = qxazn_copy_entries(context, acl, false);
    if (result == 1)
        result = qxazn_copy_special(context, acl, true);
    if (result == 1)
        result = qxazn_copy_special(context, acl, false);
    zqadmin_free(acl);
    if (result != 1)
        return result;

    /* Neither result matters: configure makes what it needs afresh. */
    zqadmin_protobj_detachacl(context, kQuorvexRoot, &response);
    zqadmin_free(response);
    zqadmin_acl_delete(context, kDefaultAcl, &response);
    zqadmin_free(response);
    return 1;
}
