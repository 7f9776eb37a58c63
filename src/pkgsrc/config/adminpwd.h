/*
 * adminpwd.h - what policyseed_tool and backfill_tool share: their options
 * copied, and the administrator's password as both take it: from -p, or
 * else from the environment variable
 * ZQ_ADMIN_PASSWORD, which a driver program sets so that the password is
 * on no command line.  A process's environment can be read only by its own
 * user and root, its command line by everyone.
 */
#ifndef ZQ_ADMINPWD_H
#define ZQ_ADMINPWD_H

#define ADMIN_PASSWORD_VARIABLE "ZQ_ADMIN_PASSWORD"

/*
 * Takes the password out of the environment: returns a newly allocated
 * copy (null when the variable is not set or empty), and wipes the
 * environment's own bytes (those that /proc/<pid>/environ shows) and
 * removes the variable, whether or not a copy is wanted.  Ends the run with
 * status 1 after "Out of memory." when no copy can be made.
 */
char *admin_password_from_environment(void);

/* Wipes and frees a password copy and sets the pointer to null. */
void admin_password_forget(char **password);

/* Replaces a setting with a private copy of an option's argument, freeing
 * the one it held (a repeated option wins).  Ends the run with status 1
 * after "Out of memory." when no copy can be made. */
void admin_option_copy(char **setting, const char *argument);

#endif /* ZQ_ADMINPWD_H */
