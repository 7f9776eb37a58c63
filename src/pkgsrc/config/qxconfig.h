/*
 * qxconfig.h - what policyseed_tool does in the policy server for one
 * Quorvex server: configure, unconfigure and upgrade, and the error reports
 * they share.
 *
 * Configure gives the server's principal ("quorvexd/<host>", or
 * "<instance>-quorvexd/<host>"; '-' in place of '/' for an
 * "active_directory" registry) its memberships of "securitygroup",
 * "quorvex-servers" and "viduviv-servers"; creates the objectspace
 * "/Quorvex", the default ACL "default-quorvex" attached to it, the server
 * object "/Quorvex/<host>[-<instance>]" and the switch-user groups
 * "su-admins" and "su-excluded".  Each step accepts what an earlier run
 * left, so configure may be run again.  Unconfigure takes back the
 * memberships and the server object; upgrade prepares an earlier release's
 * policy for configure (see qxazn_upgrade).
 *
 * Results: the operations return 1 for success, otherwise the result of the
 * administration call that failed (a value other than 1) or 0.  Every
 * failure is written to standard error as the call's name with its object,
 * then each message of the call's response as "\n<message>\n".  Nothing done
 * before a failure is undone.
 *
 * A null registry type counts as one other than "active_directory".
 */
#ifndef QXCONFIG_H
#define QXCONFIG_H

#include "zqadminapi.h"

/* The whole configure operation. */
int qxazn_config(zqadmin_context_t *context, const char *host, const char *regType,
                 int instFlag, const char *instance);

/* The server's principal name in a new string the caller frees with
 * free(); null when the host (or, with instFlag, the instance) is absent or
 * memory runs out. */
char *qxazn_get_principal(const char *host, const char *regType, int instFlag,
                          const char *instance);

/* Configure's steps. */
int qxazn_add_to_groups(zqadmin_context_t *context, const char *principal);
int qxazn_create_objectspaces(zqadmin_context_t *context);
int qxazn_create_acls(zqadmin_context_t *context);
int qxazn_create_object(zqadmin_context_t *context, const char *objectName);

/* Creates one switch-user group beside "zqacld-servers" unless it exists;
 * a null group is success with nothing done. */
int qxazn_group_create(zqadmin_context_t *context, const char *group, const char *description);

/* The registry DN for a new group: the DN of "zqacld-servers" with that
 * name replaced by the group's, or "" when it has no DN or the DN does not
 * hold the name.  *dn is a new string the caller frees with free() (null on
 * failure).  Returns 1 or 0. */
int qxazn_get_group_dn(zqadmin_context_t *context, const char *group, char **dn);

/* Writes format (with arg as its one conversion) and a newline, when a
 * format is given, then each message of the response.  Releases nothing. */
void qxazn_log_error2(const char *format, const char *arg, zqadmin_response_t *response);
/* qxazn_log_error2 without an argument; the format has no conversion. */
void qxazn_log_error(const char *format, zqadmin_response_t *response);

/* Takes back the server's memberships and object; the objectspace, the
 * default ACL and the switch-user groups stay.  Returns 0 when no principal
 * name can be made, otherwise 1 whatever the steps met (each failure is
 * reported). */
int qxazn_unconfig(zqadmin_context_t *context, const char *host, const char *regType,
                   int instFlag, const char *instance);
/* 1 when every removal succeeded, else 0; every group is tried. */
int qxazn_remove_from_groups(zqadmin_context_t *context, const char *principal);
int qxazn_delete_object(zqadmin_context_t *context, const char *objectName);

/*
 * When the objectspace "/Quorvex" does not exist yet, copies the entries of
 * "default-quorvex" (all but the user "cell_admin") into a new ACL
 * "default-quorvex-bak", detaches the ACL of "/Quorvex" and deletes
 * "default-quorvex", so that configure can make them afresh.  Returns 1
 * when configure may follow.  The host is not used.
 */
int qxazn_upgrade(zqadmin_context_t *context, const char *host);

#endif /* QXCONFIG_H */
