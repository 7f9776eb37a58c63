/*
 * envtools.h - setting and reading process environment variables.
 *
 * Every string these functions hand to the environment becomes part of it
 * and is never freed: it lives until the process ends, and so does every
 * pointer that envtools_getenv gives out.  The functions change
 * process-wide state without a lock; they are meant for the start of a
 * single-threaded program.
 *
 * Error channel: 0 for success, non-zero for failure (1 for a null
 * argument or a failed allocation, else what the environment call gave);
 * a failure leaves the variable as it was.
 */
#ifndef ZQ_ENVTOOLS_H
#define ZQ_ENVTOOLS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Puts `value` in front of the variable's list: "value:old" when it holds
 * a non-empty text, else just "value" (so no stray ":" is left). */
int envtools_prepend_path(const char *name, const char *value);

/* Sets the variable to `value`, replacing any earlier value. */
int envtools_putenv(const char *name, const char *value);

/* The variable's value (owned by the environment), or null when it is
 * unset or the name is null. */
const char *envtools_getenv(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_ENVTOOLS_H */
