/*
 * hvadmin_store.h - the administration stand-in's policy store: where it
 * lives, its messages, and what the store's own admin command (policystore)
 * needs beyond the administration library's calls (zqadminapi.h).
 *
 * The store
 *   One SQLite database file holds the policy: administrators (name and a
 *   salted slow password hash, never the password), groups (name, registry
 *   DN, description, members), objectspaces, protected objects (type code,
 *   description, attached ACL), ACLs (description; user, group, any-other
 *   and unauthenticated entries with action strings, in the order they were
 *   first set), the server tasks received with their attribute entries, and
 *   the junctions that "import" tasks brought to each server (below).
 *
 *   Location: $ZQ_POLICY_STORE when set and not empty (a file path, or a
 *   postgresql:// or postgres:// URI: the store is then the tables of a
 *   PostgreSQL database, see pgstore.cpp); otherwise
 *   $XDG_STATE_HOME/quorvex/policy-store.db when XDG_STATE_HOME is an
 *   absolute path; otherwise $HOME/.local/state/quorvex/policy-store.db.
 *   "policystore init" creates it (mode 0600, parent folders 0700); the
 *   library never creates a store, it fails with a clear message instead.
 *
 *   Several processes may use one store at once: the file runs in WAL mode,
 *   every connection waits for a busy store (ZQ_POLICY_STORE_WAIT_MS
 *   milliseconds, default 15000; a wait past a second is said once per
 *   process on standard error: "<program>: waiting for the policy store
 *   <path>, locked by another program"), and each call is one
 *   transaction (writes take the write lock at their start), so a call
 *   either happens whole or not at all.  A store whose file mode has no write bit is treated as
 *   read-only and one with no read bit as unreadable, for every user root
 *   included, so that marking a store read-only protects it.
 *
 *   Passwords are hashed with libsodium's crypto_pwhash_str (Argon2id) at
 *   opslimit 2 and memlimit 19 MiB: the smallest setting commonly advised
 *   for interactive logins, cheap enough that sixteen simultaneous logins
 *   stay quick.  The parameters travel in the stored hash, so a store made
 *   with other parameters keeps working.
 *
 * Server tasks
 *   A server is known once its server object exists: a protected object of
 *   type 5 named "/Quorvex/<host>" or "/Quorvex/<host>-<instance>", as
 *   "policyseed_tool -c" creates it.  zqadmin_server_performtask takes the
 *   server by the object's name or by the server's own name: "quorvexd-web1"
 *   is "/Quorvex/web1"; "i2-quorvexd-web1" (instance first, as in the
 *   principal) and "quorvexd-web1-i2" are "/Quorvex/web1-i2".  A task for
 *   any other server fails with reason HVADMIN_REASON_NOT_FOUND and the
 *   message HVADMIN_MSG_SERVER_UNKNOWN naming it.  Every task is recorded
 *   with its input entries.  For "import" the store also keeps each junction
 *   for the server object: the input list must read "version" (with a
 *   value), then "junction data" (the record text) and "junction points" (the
 *   junction point, or absent) for each junction; otherwise the task fails
 *   with HVADMIN_REASON_INVALID and HVADMIN_MSG_TASK_MALFORMED and nothing is
 *   kept.  A junction whose junction point the server already holds replaces
 *   the stored one unless the two are the same (data and version), which
 *   leaves the stored one alone; of a junction point sent twice the last
 *   counts; a junction without one is always added.  "policystore
 *   show" lists the tasks with their entries and the junctions by server.
 *
 * Errors
 *   A failed call gives a result other than 1 and a response whose reason is
 *   one of HVADMIN_REASON_* and whose messages are numbered in the stand-in's
 *   own component (0x38a2c096 upwards, installed into the message catalog
 *   before the first response), so zq_i18n_msg finds their texts.  For a
 *   store or login failure the first message is a general one without
 *   conversions and the second names the path or the administrator; a store
 *   that stayed busy, and a store that cannot be opened, give one message
 *   that names the store and the reason.
 */
#ifndef HVADMIN_STORE_H
#define HVADMIN_STORE_H

#include "zqadminapi.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Response reasons. */
#define HVADMIN_REASON_EXISTS 1ul      /* object or membership already there */
#define HVADMIN_REASON_NOT_FOUND 2ul   /* object, membership or server missing */
#define HVADMIN_REASON_INVALID 3ul     /* an argument is missing or not valid */
#define HVADMIN_REASON_STORE 4ul       /* the store cannot be used */
#define HVADMIN_REASON_LOGIN 5ul       /* user or password not accepted */
#define HVADMIN_REASON_IN_USE 6ul      /* an ACL still attached somewhere */
#define HVADMIN_REASON_CHANGED 7ul     /* a host's objects differ from what was expected */

/* Message numbers of the stand-in's component. */
#define HVADMIN_MSG_LOGIN_FAILED      0x38a2c096u
#define HVADMIN_MSG_ADMIN_UNKNOWN     0x38a2c097u
#define HVADMIN_MSG_PASSWORD_WRONG    0x38a2c098u
#define HVADMIN_MSG_STORE_UNUSABLE    0x38a2c099u
#define HVADMIN_MSG_STORE_MISSING     0x38a2c09au
#define HVADMIN_MSG_STORE_NOT_STORE   0x38a2c09bu
#define HVADMIN_MSG_STORE_UNREADABLE  0x38a2c09cu
#define HVADMIN_MSG_STORE_READ_ONLY   0x38a2c09du
#define HVADMIN_MSG_STORE_BUSY        0x38a2c09eu
#define HVADMIN_MSG_STORE_FAILED      0x38a2c09fu
#define HVADMIN_MSG_STORE_EXISTS      0x38a2c0a0u
#define HVADMIN_MSG_BAD_CONTEXT       0x38a2c0a1u
#define HVADMIN_MSG_BAD_ARGUMENT      0x38a2c0a2u
#define HVADMIN_MSG_GROUP_EXISTS      0x38a2c0a3u
#define HVADMIN_MSG_GROUP_MISSING     0x38a2c0a4u
#define HVADMIN_MSG_MEMBER_EXISTS     0x38a2c0a5u
#define HVADMIN_MSG_MEMBER_MISSING    0x38a2c0a6u
#define HVADMIN_MSG_OBJSPACE_EXISTS   0x38a2c0a7u
#define HVADMIN_MSG_OBJSPACE_MISSING  0x38a2c0a8u
#define HVADMIN_MSG_PROTOBJ_EXISTS    0x38a2c0a9u
#define HVADMIN_MSG_PROTOBJ_MISSING   0x38a2c0aau
#define HVADMIN_MSG_PROTOBJ_NO_ACL    0x38a2c0abu
#define HVADMIN_MSG_ACL_EXISTS        0x38a2c0acu
#define HVADMIN_MSG_ACL_MISSING       0x38a2c0adu
#define HVADMIN_MSG_ACL_IN_USE        0x38a2c0aeu
#define HVADMIN_MSG_SERVER_UNKNOWN    0x38a2c0afu
#define HVADMIN_MSG_OUT_OF_MEMORY     0x38a2c0b0u
#define HVADMIN_MSG_TASK_MALFORMED    0x38a2c0b1u
#define HVADMIN_MSG_STORE_UNCREATABLE 0x38a2c0b2u
#define HVADMIN_MSG_STORE_UNREACHABLE 0x38a2c0b3u
#define HVADMIN_MSG_STORE_CONFLICT    0x38a2c0b4u
#define HVADMIN_MSG_DB_NOT_STORE      0x38a2c0b5u
#define HVADMIN_MSG_HOST_CHANGED      0x38a2c0b6u
#define HVADMIN_MSG_HOST_COPY_BAD     0x38a2c0b7u

/* The store's path or URI as described above (a URI's password as ****),
 * in a new string the caller frees with free(); null when no path can be
 * made (no HOME). */
char *hvadmin_store_path(void);

/* Creates a store at the path in use holding the standard groups and the
 * administrator with the password.  1 on success; otherwise *rsp says why
 * (an existing store is never touched) and nothing is left behind. */
int hvadmin_store_init(const char *admin, const char *password, zqadmin_response_t **rsp);

/* A context over the store at the path in use without a login: for the
 * store's own admin command, whose user already holds the file.  Release it
 * with hvadmin_context_close. */
int hvadmin_context_local(zqadmin_context_t **ctx, zqadmin_response_t **rsp);
/* Releases a context (a login context too); null does nothing. */
void hvadmin_context_close(zqadmin_context_t *ctx);

/* Groups the following calls on the context into one transaction, ended by
 * hvadmin_batch_end with commit 1 (keep) or 0 (undo).  Each call inside
 * still happens whole or not at all. */
int hvadmin_batch_begin(zqadmin_context_t *ctx, zqadmin_response_t **rsp);
int hvadmin_batch_end(zqadmin_context_t *ctx, int commit, zqadmin_response_t **rsp);

/* Store operations that the administration library does not offer. */
int hvadmin_objectspace_delete(zqadmin_context_t *ctx, const char *name, zqadmin_response_t **rsp);
int hvadmin_group_delete(zqadmin_context_t *ctx, const char *group, zqadmin_response_t **rsp);
/* Sets the group's registry DN; null removes it. */
int hvadmin_group_setdn(zqadmin_context_t *ctx, const char *group, const char *dn,
                        zqadmin_response_t **rsp);
/* Adds the administrator or changes its password. */
int hvadmin_admin_setpassword(zqadmin_context_t *ctx, const char *admin, const char *password,
                              zqadmin_response_t **rsp);

/* Writes the whole store readably to `out`, sorted by name (ACL entries in
 * their own order); no password hash is written.  1 on success. */
int hvadmin_store_show(zqadmin_context_t *ctx, FILE *out, zqadmin_response_t **rsp);

/* One host's own objects (hostcopy.cpp): its principal's memberships
 * ("quorvexd/HOST" or "quorvexd-HOST"), its server object "/Quorvex/HOST",
 * the tasks sent to SERVER or to that object, and the object's junctions,
 * for a store that a fleet shares, where no whole copy may be put back.
 * hvadmin_host_export writes them to `out` as a host copy, read in one
 * transaction.  hvadmin_host_restore puts a copy's rows in place of the
 * host's rows in one transaction and touches nothing else (objectspaces,
 * ACLs and groups are the fleet's); when `expected` is a copy too, the
 * host's rows must be those first, else nothing changes and the call fails
 * with HVADMIN_REASON_CHANGED, its message naming the rows that differ.
 * Rows are compared by content: the numbers the store gives tasks and
 * junctions count only as their order, since a restore renumbers them.  A
 * damaged copy fails with HVADMIN_REASON_INVALID. */
int hvadmin_host_export(zqadmin_context_t *ctx, const char *host, const char *server, FILE *out,
                        zqadmin_response_t **rsp);
int hvadmin_host_restore(zqadmin_context_t *ctx, FILE *copy, FILE *expected,
                         zqadmin_response_t **rsp);

#ifdef __cplusplus
}
#endif

#endif /* HVADMIN_STORE_H */
