/*
 * zqadminapi.h - the suite's administration library (libhvadminapi), as
 * policyseed_tool and backfill_tool call it.
 *
 * Calling sequence
 *     zqadmin_context_t *ctx; zqadmin_response_t *rsp;
 *     if (zqadmin_context_createdefault("vir_arazaz", pwd, &ctx, &rsp) != 1) ...
 *     zqadmin_free(rsp);
 *     if (zqadmin_group_addmember(ctx, group, principal, &rsp) != 1
 *         && zqadmin_response_getreason(rsp) != ZQADMIN_REASON_EXISTS) ... report ...
 *     zqadmin_free(rsp);
 *
 * Results: calls give 1 on success unless their comment says otherwise.  A
 * failed call describes itself in its response: a reason code (1 when the
 * object or membership is already there) and one or more messages, each
 * with its message number and text.
 *
 * Ownership: the caller releases with zqadmin_free every response once
 * read, each name array and every name in it, each action string and each
 * group or ACL object; not the DN of zqadmin_group_getdn, which belongs to
 * its group object.  zqadmin_free(NULL) does nothing.
 */
#ifndef ZQ_ADMINAPI_H
#define ZQ_ADMINAPI_H

#include "aznapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zqadmin_context_s zqadmin_context_t;
typedef struct zqadmin_response_s zqadmin_response_t;
typedef struct zqadmin_group_s zqadmin_group_t;
typedef struct zqadmin_acl_s zqadmin_acl_t;

/* The reason of a failed create or add-member call whose object is there. */
#define ZQADMIN_REASON_EXISTS 1ul

int zqadmin_context_createdefault(const char *user, const char *password,
                                  zqadmin_context_t **ctx, zqadmin_response_t **rsp);

/* 1 when the group exists; *group receives it. */
int zqadmin_group_get(zqadmin_context_t *ctx, const char *group, zqadmin_group_t **object,
                      zqadmin_response_t **rsp);
/* The group's registry DN, or null; owned by the group object. */
const char *zqadmin_group_getdn(zqadmin_group_t *group);
int zqadmin_group_create2(zqadmin_context_t *ctx, const char *group, const char *dn,
                          const char *cn, const char *container, zqadmin_response_t **rsp);
/* 0 is failure. */
int zqadmin_group_setdescription(zqadmin_context_t *ctx, const char *group,
                                 const char *description, zqadmin_response_t **rsp);
int zqadmin_group_addmember(zqadmin_context_t *ctx, const char *group, const char *principal,
                            zqadmin_response_t **rsp);
int zqadmin_group_removemember(zqadmin_context_t *ctx, const char *group,
                               const char *principal, zqadmin_response_t **rsp);

int zqadmin_objectspace_create(zqadmin_context_t *ctx, const char *name, int type,
                               const char *description, zqadmin_response_t **rsp);
int zqadmin_objectspace_list(zqadmin_context_t *ctx, unsigned long *count, char ***names,
                             zqadmin_response_t **rsp);

int zqadmin_protobj_create(zqadmin_context_t *ctx, const char *object, int type,
                           const char *description, zqadmin_response_t **rsp);
int zqadmin_protobj_delete(zqadmin_context_t *ctx, const char *object, zqadmin_response_t **rsp);
int zqadmin_protobj_attachacl(zqadmin_context_t *ctx, const char *object, const char *acl,
                              zqadmin_response_t **rsp);
int zqadmin_protobj_detachacl(zqadmin_context_t *ctx, const char *object,
                              zqadmin_response_t **rsp);

int zqadmin_acl_create(zqadmin_context_t *ctx, const char *acl, zqadmin_response_t **rsp);
int zqadmin_acl_delete(zqadmin_context_t *ctx, const char *acl, zqadmin_response_t **rsp);
int zqadmin_acl_get(zqadmin_context_t *ctx, const char *acl, zqadmin_acl_t **object,
                    zqadmin_response_t **rsp);
int zqadmin_acl_setdescription(zqadmin_context_t *ctx, const char *acl,
                               const char *description, zqadmin_response_t **rsp);
int zqadmin_acl_setuser(zqadmin_context_t *ctx, const char *acl, const char *user,
                        const char *actions, zqadmin_response_t **rsp);
int zqadmin_acl_setgroup(zqadmin_context_t *ctx, const char *acl, const char *group,
                         const char *actions, zqadmin_response_t **rsp);
int zqadmin_acl_setanyother(zqadmin_context_t *ctx, const char *acl, const char *actions,
                            zqadmin_response_t **rsp);
int zqadmin_acl_setunauth(zqadmin_context_t *ctx, const char *acl, const char *actions,
                          zqadmin_response_t **rsp);
/* Non-zero is success. */
int zqadmin_acl_listusers(zqadmin_acl_t *acl, unsigned long *count, char ***names);
int zqadmin_acl_listgroups(zqadmin_acl_t *acl, unsigned long *count, char ***names);
/* The entry's action string (released by the caller), or null. */
char *zqadmin_acl_getuser(zqadmin_acl_t *acl, const char *user);
char *zqadmin_acl_getgroup(zqadmin_acl_t *acl, const char *group);
char *zqadmin_acl_getunauth(zqadmin_acl_t *acl);
char *zqadmin_acl_getanyother(zqadmin_acl_t *acl);

/* Sends a task to a server.  The three last out-parameters receive the
 * number of the server's reply lines, the lines (released by the caller),
 * and the response. */
int zqadmin_server_performtask(zqadmin_context_t *ctx, const char *server, const char *task,
                               azn_attrlist_h_t *input, azn_attrlist_h_t *output,
                               unsigned long *replyCount, char ***replies,
                               zqadmin_response_t **rsp);

unsigned long zqadmin_response_getreason(zqadmin_response_t *rsp);
unsigned long zqadmin_response_getcount(zqadmin_response_t *rsp);
const char *zqadmin_response_getmessage(zqadmin_response_t *rsp, unsigned long index);
/* The message number of a message, for zq_i18n_msg. */
unsigned long zqadmin_response_getcode(zqadmin_response_t *rsp, unsigned long index);

void zqadmin_free(void *object);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_ADMINAPI_H */
