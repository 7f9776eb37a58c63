/*
 * adminpwd.cpp - the administrator's password out of the environment, and
 * the admin tools' option copies.
 */
#include "adminpwd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Hands the password over as a heap copy that the caller wipes and frees through the forget call,
// and replaces heap-held settings; running out of memory ends the program.
char *admin_password_from_environment(void)
{
    char *value = getenv(ADMIN_PASSWORD_VARIABLE);
    if (value == nullptr)
        return nullptr;
    char *copy = nullptr;
    bool wanted = *value != '\0';
    if (wanted)
        copy = strdup(value);
    // Wipes the environment's own bytes, so it must follow the copy and precede unsetenv, after
    // which value may dangle.
    explicit_bzero(value, strlen(value));
    unsetenv(ADMIN_PASSWORD_VARIABLE);
    if (wanted && copy == nullptr) {
        fputs("Out of memory.\n", stderr);
        exit(1);
    }
    return copy;
}

void admin_password_forget(char **password)
{
    if (*password != nullptr) {
        explicit_bzero(*password, strlen(*password));
        free(*password);
        *password = nullptr;
    }
}

void admin_option_copy(char **setting, const char *argument)
{
    char *copy = strdup(argument);
    if (copy == nullptr) {
        fputs("Out of memory.\n", stderr);
        exit(1);
    }
    // Freed only after the copy, so argument may point into the old setting; a null setting is
    // fine.
    free(*setting);
    *setting = copy;
}
