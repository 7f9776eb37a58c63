/*
 * envtools.cpp - setting and reading process environment variables.
 *
 * putenv keeps the very string it is given, so each composed text belongs
 * to the environment from then on and is never freed, even when a later
 * call replaces the variable: a caller may still hold the old value.
 */
#include "envtools.h"
#include "envtools_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

void *(*zq_env_malloc)(size_t size) = malloc;

/* Hands a composed "name=value" text to the environment for good; 0 on
 * success.  On failure the environment did not take it, so it is released. */
static int zkeep(char *text)
{
    int rc = putenv(text);
    if (rc != 0) {
        free(text); /* the environment did not take it */
        return rc;
    }
#if defined(__SANITIZE_ADDRESS__)
    /* A replaced value is deliberately kept alive, unreferenced. */
    __lsan_ignore_object(text);
#endif
    return 0;
}

/* Formats into a fresh buffer of exactly the text's length plus the
 * terminator; null when it cannot be had. */
__attribute__((format(printf, 1, 2))) static char *zcompose(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0)
        return nullptr;
    char *text = static_cast<char *>(zq_env_malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr)
        return nullptr;
    va_start(args, format);
    vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    va_end(args);
    return text;
}

extern "C" int envtools_prepend_path(const char *name, const char *value)
{
    if (name == nullptr || value == nullptr)
        return 1;
    const char *current = getenv(name);
    char *text = (current != nullptr && *current != '\0')
                     ? zcompose("%s=%s%s%s", name, value, ":", current)
                     : zcompose("%s=%s", name, value);
    if (text == nullptr)
        return 1;
    return zkeep(text);
}

extern "C" int envtools_putenv(const char *name, const char *value)
{
    if (name == nullptr || value == nullptr)
        return 1;
    char *text = zcompose("%s=%s", name, value);
    if (text == nullptr)
        return 1;
    return zkeep(text);
}

extern "C" const char *envtools_getenv(const char *name)
{
    return name == nullptr ? nullptr : getenv(name);
}
