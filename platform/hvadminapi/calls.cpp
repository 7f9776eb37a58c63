/*
 * calls.cpp - the administration library's calls over the policy store
 * (zqadminapi.h): the login, groups, objectspaces, protected objects and
 * ACLs; the store operations the library does not offer (hvadmin_store.h);
 * and the record of what the calls hand out, which zqadmin_free reads.
 */
#include "hvadmin_internal.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

struct zqadmin_group_s {
    std::string name;
    std::optional<std::string> dn;
};

namespace hvadmin {
namespace {

struct AclEntry {
    std::string kind; /* "user", "group", "any-other", "unauthenticated" */
    std::string name; /* empty for any-other and unauthenticated */
    std::string actions;
};

} // namespace
} // namespace hvadmin

struct zqadmin_acl_s {
    std::string name;
    std::vector<hvadmin::AclEntry> entries;
};

namespace hvadmin {
namespace {

/* ---- what the calls hand out ---- */

std::mutex gLiveLock;
std::unordered_map<void *, Kind> &live()
{
    static auto *objects = new std::unordered_map<void *, Kind>; /* process lifetime */
    return *objects;
}

/* Hands out a new group or ACL through *object when the call succeeded and
 * the caller wants it, and frees it otherwise.  When no memory is left to
 * record it, the call fails after all, saying so in its response. */
template <typename T>
int handOutObject(std::unique_ptr<T> found, int result, Kind kind, T **object,
                  zqadmin_response_t **rsp) noexcept
{
    if (!found || result != 1 || object == nullptr)
        return result;
    try {
        handOut(found.get(), kind);
    } catch (const std::bad_alloc &) {
        if (rsp && *rsp)
            outOfMemory(*rsp);
        return 0;
    }
    *object = found.release();
    return result;
}

/* ---- argument and row checks ---- */

/* True when the named row exists; otherwise the response says it is missing. */
bool needRow(const Op &op, const char *sql, const char *name, unsigned long missingMessage)
{
    bool ok = false;
    if (exists(op, sql, {Value(name)}, &ok))
        return true;
    if (ok)
        say(op.r, HVADMIN_REASON_NOT_FOUND, missingMessage, {name});
    return false;
}

bool needGroup(const Op &op, const char *group)
{
    return needArgument(op, group, "group") &&
           needRow(op, "SELECT 1 FROM groups WHERE name = ?", group, HVADMIN_MSG_GROUP_MISSING);
}

bool needAcl(const Op &op, const char *acl)
{
    return needArgument(op, acl, "ACL") &&
           needRow(op, "SELECT 1 FROM acls WHERE name = ?", acl, HVADMIN_MSG_ACL_MISSING);
}

bool needObject(const Op &op, const char *object)
{
    return needArgument(op, object, "protected object") &&
           needRow(op, "SELECT 1 FROM protected_objects WHERE name = ?", object,
                   HVADMIN_MSG_PROTOBJ_MISSING);
}

/* Sets (or replaces) one entry of an ACL, keeping its place. */
bool setEntry(const Op &op, const char *acl, const char *kind, const char *name,
              const char *actions)
{
    if (!needAcl(op, acl) || !needArgument(op, actions, "actions"))
        return false;
    return query(op,
                 "INSERT INTO acl_entries(acl, kind, name, actions) VALUES(?, ?, ?, ?)"
                 " ON CONFLICT(acl, kind, name) DO UPDATE SET actions = excluded.actions",
                 {Value(acl), Value(kind), Value(name), Value(actions)});
}

/* What every object named by a path goes through before it is made: a
 * name given, rooted at "/", and no such object yet (existsSql finds one
 * by its name).  False, said in the response, when it may not be made. */
bool mayCreate(const Op &op, const char *name, const char *what, const char *existsSql,
               unsigned long existsMessage)
{
    if (!needArgument(op, name, what))
        return false;
    if (name[0] != '/') {
        say(op.r, HVADMIN_REASON_INVALID, HVADMIN_MSG_BAD_ARGUMENT, {name});
        return false;
    }
    bool ok = false;
    if (exists(op, existsSql, {Value(name)}, &ok)) {
        say(op.r, HVADMIN_REASON_EXISTS, existsMessage, {name});
        return false;
    }
    return ok;
}

/* ---- what the caller frees with zqadmin_free: malloc'd copies ---- */

/* A null-terminated array of copies; null when memory runs out. */
char **copyNames(const std::vector<std::string> &names)
{
    char **array = static_cast<char **>(calloc(names.size() + 1, sizeof(char *)));
    if (array == nullptr)
        return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        array[i] = strdup(names[i].c_str());
        if (array[i] == nullptr) {
            for (size_t j = 0; j < i; ++j)
                free(array[j]);
            free(array);
            return nullptr;
        }
    }
    return array;
}

void freeNames(char **array, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        free(array[i]);
    free(array);
}

/* The names of the ACL's entries of one kind, in a new array. */
int listKind(zqadmin_acl_t *acl, const char *kind, unsigned long *count, char ***names)
{
    if (count)
        *count = 0;
    if (names)
        *names = nullptr;
    if (acl == nullptr || count == nullptr || names == nullptr)
        return 0;
    try {
        std::vector<std::string> list;
        for (const AclEntry &e : acl->entries)
            if (e.kind == kind)
                list.push_back(e.name);
        char **array = copyNames(list);
        if (array == nullptr)
            return 0;
        *count = list.size();
        *names = array;
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

/* The actions of one entry of the ACL in a new string; null when there is
 * no such entry. */
char *entryActions(zqadmin_acl_t *acl, const char *kind, const char *name)
{
    if (acl == nullptr || name == nullptr)
        return nullptr;
    for (const AclEntry &e : acl->entries)
        if (e.kind == kind && e.name == name)
            return strdup(e.actions.c_str());
    return nullptr;
}

} // namespace

int logIn(const Op &op, const char *user, const char *password)
{
    std::vector<Row> rows;
    if (!query(op, "SELECT pwhash FROM administrators WHERE name = ?",
               {user ? Value(user) : Value("")}, &rows))
        return 0;
    if (rows.empty() || !rows[0][0]) {
        say(op.r, HVADMIN_REASON_LOGIN, HVADMIN_MSG_LOGIN_FAILED);
        say(op.r, 0, HVADMIN_MSG_ADMIN_UNKNOWN, {user ? user : "(none)"});
        return 0;
    }
    if (password == nullptr ||
        crypto_pwhash_str_verify(rows[0][0]->c_str(), password, strlen(password)) != 0) {
        say(op.r, HVADMIN_REASON_LOGIN, HVADMIN_MSG_LOGIN_FAILED);
        say(op.r, 0, HVADMIN_MSG_PASSWORD_WRONG, {user});
        return 0;
    }
    return 1;
}

void handOut(void *object, Kind kind)
{
    std::lock_guard<std::mutex> hold(gLiveLock);
    live()[object] = kind;
}

} // namespace hvadmin

using namespace hvadmin;

extern "C" {

/* ---- the store's own operations ---- */

int hvadmin_objectspace_delete(zqadmin_context_t *ctx, const char *name, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needArgument(op, name, "objectspace") &&
               needRow(op, "SELECT 1 FROM objectspaces WHERE name = ?", name,
                       HVADMIN_MSG_OBJSPACE_MISSING) &&
               query(op, "DELETE FROM objectspaces WHERE name = ?", {Value(name)});
    });
}

int hvadmin_group_delete(zqadmin_context_t *ctx, const char *group, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needGroup(op, group) &&
               query(op, "DELETE FROM acl_entries WHERE kind = 'group' AND name = ?",
                     {Value(group)}) &&
               query(op, "DELETE FROM groups WHERE name = ?", {Value(group)});
    });
}

int hvadmin_group_setdn(zqadmin_context_t *ctx, const char *group, const char *dn,
                        zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needGroup(op, group) &&
               query(op, "UPDATE groups SET dn = ? WHERE name = ?",
                     {dn ? Value(dn) : std::nullopt, Value(group)});
    });
}

int hvadmin_admin_setpassword(zqadmin_context_t *ctx, const char *admin, const char *password,
                              zqadmin_response_t **rsp)
{
    return guarded(rsp, [&] {
        setUp();
        std::string hash;
        bool hashed = present(password) && hashPassword(password, &hash);
        return run(ctx, rsp, true, [&](const Op &op) {
            if (!needArgument(op, admin, "administrator") ||
                !needArgument(op, password, "password"))
                return false;
            if (!hashed) {
                say(op.r, HVADMIN_REASON_STORE, HVADMIN_MSG_OUT_OF_MEMORY);
                return false;
            }
            return query(op,
                         "INSERT INTO administrators VALUES(?, ?)"
                         " ON CONFLICT(name) DO UPDATE SET pwhash = excluded.pwhash",
                         {Value(admin), hash});
        });
    });
}

/* ---- the administration library's calls ---- */

int zqadmin_context_createdefault(const char *user, const char *password,
                                  zqadmin_context_t **ctx, zqadmin_response_t **rsp)
{
    return openContext(ctx, rsp, true, user, password);
}

int zqadmin_group_get(zqadmin_context_t *ctx, const char *group, zqadmin_group_t **object,
                      zqadmin_response_t **rsp)
{
    if (object)
        *object = nullptr;
    std::unique_ptr<zqadmin_group_s> found;
    int result = run(ctx, rsp, false, [&](const Op &op) {
        std::vector<Row> rows;
        if (!needArgument(op, group, "group") ||
            !query(op, "SELECT dn FROM groups WHERE name = ?", {Value(group)}, &rows))
            return false;
        if (rows.empty()) {
            say(op.r, HVADMIN_REASON_NOT_FOUND, HVADMIN_MSG_GROUP_MISSING, {group});
            return false;
        }
        found.reset(new zqadmin_group_s{group, rows[0][0]});
        return true;
    });
    return handOutObject(std::move(found), result, Kind::Group, object, rsp);
}

const char *zqadmin_group_getdn(zqadmin_group_t *group)
{
    return group && group->dn ? group->dn->c_str() : nullptr;
}

int zqadmin_group_create2(zqadmin_context_t *ctx, const char *group, const char *dn,
                          const char *cn, const char *container, zqadmin_response_t **rsp)
{
    (void)container; /* the stand-in's registry has no containers */
    return run(ctx, rsp, true, [&](const Op &op) {
        bool ok = false;
        if (!needArgument(op, group, "group"))
            return false;
        if (exists(op, "SELECT 1 FROM groups WHERE name = ?", {Value(group)}, &ok)) {
            say(op.r, HVADMIN_REASON_EXISTS, HVADMIN_MSG_GROUP_EXISTS, {group});
            return false;
        }
        return ok && query(op, "INSERT INTO groups(name, dn, cn) VALUES(?, ?, ?)",
                           {Value(group), dn ? Value(dn) : std::nullopt,
                            cn ? Value(cn) : std::nullopt});
    });
}

int zqadmin_group_setdescription(zqadmin_context_t *ctx, const char *group,
                                 const char *description, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needGroup(op, group) &&
               query(op, "UPDATE groups SET description = ? WHERE name = ?",
                     {Value(description ? description : ""), Value(group)});
    });
}

int zqadmin_group_addmember(zqadmin_context_t *ctx, const char *group, const char *principal,
                            zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        bool ok = false;
        if (!needGroup(op, group) || !needArgument(op, principal, "principal"))
            return false;
        if (exists(op, "SELECT 1 FROM group_members WHERE grp = ? AND principal = ?",
                   {Value(group), Value(principal)}, &ok)) {
            say(op.r, HVADMIN_REASON_EXISTS, HVADMIN_MSG_MEMBER_EXISTS, {principal, group});
            return false;
        }
        return ok && query(op, "INSERT INTO group_members VALUES(?, ?)",
                           {Value(group), Value(principal)});
    });
}

int zqadmin_group_removemember(zqadmin_context_t *ctx, const char *group, const char *principal,
                               zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        bool ok = false;
        if (!needGroup(op, group) || !needArgument(op, principal, "principal"))
            return false;
        if (!exists(op, "SELECT 1 FROM group_members WHERE grp = ? AND principal = ?",
                    {Value(group), Value(principal)}, &ok)) {
            if (ok)
                say(op.r, HVADMIN_REASON_NOT_FOUND, HVADMIN_MSG_MEMBER_MISSING,
                    {principal, group});
            return false;
        }
        return query(op, "DELETE FROM group_members WHERE grp = ? AND principal = ?",
                     {Value(group), Value(principal)});
    });
}

int zqadmin_objectspace_create(zqadmin_context_t *ctx, const char *name, int type,
                               const char *description, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        if (!mayCreate(op, name, "objectspace", "SELECT 1 FROM objectspaces WHERE name = ?",
                       HVADMIN_MSG_OBJSPACE_EXISTS))
            return false;
        Value desc(description ? description : "");
        /* An objectspace is rooted in a protected object of its own name;
         * one left from an earlier release is taken over as it is. */
        return query(op, "INSERT INTO objectspaces VALUES(?, ?, ?)",
                     {Value(name), std::to_string(type), desc}) &&
               query(op,
                     "INSERT INTO protected_objects(name, type, description) VALUES(?, ?, ?)"
                     " ON CONFLICT(name) DO NOTHING",
                     {Value(name), std::to_string(type), desc});
    });
}

int zqadmin_objectspace_list(zqadmin_context_t *ctx, unsigned long *count, char ***names,
                             zqadmin_response_t **rsp)
{
    if (count)
        *count = 0;
    if (names)
        *names = nullptr;
    std::vector<std::string> list;
    int result = run(ctx, rsp, false, [&](const Op &op) {
        std::vector<Row> rows;
        list.clear(); /* a call may be run again after a conflict */
        if (!query(op, "SELECT name FROM objectspaces ORDER BY name", {}, &rows))
            return false;
        for (const Row &row : rows)
            list.push_back(row[0].value_or(""));
        return true;
    });
    if (result != 1)
        return result;
    char **array = copyNames(list);
    if (array == nullptr) {
        if (rsp)
            outOfMemory(*rsp);
        return 0;
    }
    if (count)
        *count = list.size();
    if (names)
        *names = array;
    else
        freeNames(array, list.size());
    return 1;
}

int zqadmin_protobj_create(zqadmin_context_t *ctx, const char *object, int type,
                           const char *description, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return mayCreate(op, object, "protected object",
                         "SELECT 1 FROM protected_objects WHERE name = ?",
                         HVADMIN_MSG_PROTOBJ_EXISTS) &&
               query(op,
                     "INSERT INTO protected_objects(name, type, description) VALUES(?, ?, ?)",
                     {Value(object), std::to_string(type), Value(description ? description : "")});
    });
}

int zqadmin_protobj_delete(zqadmin_context_t *ctx, const char *object, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needObject(op, object) &&
               query(op, "DELETE FROM protected_objects WHERE name = ?", {Value(object)});
    });
}

int zqadmin_protobj_attachacl(zqadmin_context_t *ctx, const char *object, const char *acl,
                              zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needObject(op, object) && needAcl(op, acl) &&
               query(op, "UPDATE protected_objects SET acl = ? WHERE name = ?",
                     {Value(acl), Value(object)});
    });
}

int zqadmin_protobj_detachacl(zqadmin_context_t *ctx, const char *object,
                              zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        bool ok = false;
        if (!needObject(op, object))
            return false;
        if (!exists(op, "SELECT 1 FROM protected_objects WHERE name = ? AND acl IS NOT NULL",
                    {Value(object)}, &ok)) {
            if (ok)
                say(op.r, HVADMIN_REASON_NOT_FOUND, HVADMIN_MSG_PROTOBJ_NO_ACL, {object});
            return false;
        }
        return query(op, "UPDATE protected_objects SET acl = NULL WHERE name = ?",
                     {Value(object)});
    });
}

int zqadmin_acl_create(zqadmin_context_t *ctx, const char *acl, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        bool ok = false;
        if (!needArgument(op, acl, "ACL"))
            return false;
        if (exists(op, "SELECT 1 FROM acls WHERE name = ?", {Value(acl)}, &ok)) {
            say(op.r, HVADMIN_REASON_EXISTS, HVADMIN_MSG_ACL_EXISTS, {acl});
            return false;
        }
        return ok && query(op, "INSERT INTO acls(name) VALUES(?)", {Value(acl)});
    });
}

int zqadmin_acl_delete(zqadmin_context_t *ctx, const char *acl, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        if (!needAcl(op, acl))
            return false;
        std::vector<Row> users;
        if (!query(op, "SELECT name FROM protected_objects WHERE acl = ? ORDER BY name LIMIT 1",
                   {Value(acl)}, &users))
            return false;
        if (!users.empty()) {
            say(op.r, HVADMIN_REASON_IN_USE, HVADMIN_MSG_ACL_IN_USE, {acl, users[0][0].value_or("")});
            return false;
        }
        return query(op, "DELETE FROM acls WHERE name = ?", {Value(acl)});
    });
}

int zqadmin_acl_get(zqadmin_context_t *ctx, const char *acl, zqadmin_acl_t **object,
                    zqadmin_response_t **rsp)
{
    if (object)
        *object = nullptr;
    std::unique_ptr<zqadmin_acl_s> found;
    int result = run(ctx, rsp, false, [&](const Op &op) {
        std::vector<Row> rows;
        if (!needAcl(op, acl) ||
            !query(op, "SELECT kind, name, actions FROM acl_entries WHERE acl = ? ORDER BY id",
                   {Value(acl)}, &rows))
            return false;
        found.reset(new zqadmin_acl_s);
        found->name = acl;
        for (const Row &row : rows)
            found->entries.push_back(
                AclEntry{row[0].value_or(""), row[1].value_or(""), row[2].value_or("")});
        return true;
    });
    return handOutObject(std::move(found), result, Kind::Acl, object, rsp);
}

int zqadmin_acl_setdescription(zqadmin_context_t *ctx, const char *acl, const char *description,
                               zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needAcl(op, acl) &&
               query(op, "UPDATE acls SET description = ? WHERE name = ?",
                     {Value(description ? description : ""), Value(acl)});
    });
}

int zqadmin_acl_setuser(zqadmin_context_t *ctx, const char *acl, const char *user,
                        const char *actions, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needArgument(op, user, "user") && setEntry(op, acl, "user", user, actions);
    });
}

int zqadmin_acl_setgroup(zqadmin_context_t *ctx, const char *acl, const char *group,
                         const char *actions, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needGroup(op, group) && setEntry(op, acl, "group", group, actions);
    });
}

int zqadmin_acl_setanyother(zqadmin_context_t *ctx, const char *acl, const char *actions,
                            zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true,
               [&](const Op &op) { return setEntry(op, acl, "any-other", "", actions); });
}

int zqadmin_acl_setunauth(zqadmin_context_t *ctx, const char *acl, const char *actions,
                          zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true,
               [&](const Op &op) { return setEntry(op, acl, "unauthenticated", "", actions); });
}

int zqadmin_acl_listusers(zqadmin_acl_t *acl, unsigned long *count, char ***names)
{
    return listKind(acl, "user", count, names);
}

int zqadmin_acl_listgroups(zqadmin_acl_t *acl, unsigned long *count, char ***names)
{
    return listKind(acl, "group", count, names);
}

char *zqadmin_acl_getuser(zqadmin_acl_t *acl, const char *user)
{
    return entryActions(acl, "user", user);
}

char *zqadmin_acl_getgroup(zqadmin_acl_t *acl, const char *group)
{
    return entryActions(acl, "group", group);
}

char *zqadmin_acl_getunauth(zqadmin_acl_t *acl)
{
    return entryActions(acl, "unauthenticated", "");
}

char *zqadmin_acl_getanyother(zqadmin_acl_t *acl)
{
    return entryActions(acl, "any-other", "");
}

void zqadmin_free(void *object)
{
    if (object == nullptr)
        return;
    Kind kind;
    {
        std::lock_guard<std::mutex> hold(gLiveLock);
        auto found = live().find(object);
        if (found == live().end()) {
            free(object); /* a name, a name array or an action string */
            return;
        }
        kind = found->second;
        live().erase(found);
    }
    switch (kind) {
    case Kind::Response: responseDelete(static_cast<zqadmin_response_t *>(object)); break;
    case Kind::Group: delete static_cast<zqadmin_group_s *>(object); break;
    case Kind::Acl: delete static_cast<zqadmin_acl_s *>(object); break;
    }
}

} // extern "C"
