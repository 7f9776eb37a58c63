/*
 * location.cpp - what a program that names a policy store may ask of its
 * location without opening it (hvadmin_backup.h): whether it is a
 * PostgreSQL URI, whether that URI carries a password, and how it is shown.
 * The masking follows the store's own messages: a password as ****.
 */
#include "hvadmin_backup.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

bool isUri(const std::string &location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

/* Where the password of user:password@ lies in the authority: [begin, end),
 * or begin == npos when there is none. */
void authorityPassword(const std::string &uri, size_t *begin, size_t *end)
{
    *begin = std::string::npos;
    size_t authority = uri.find("://") + 3;
    size_t stop = uri.find_first_of("/?", authority);
    size_t at = uri.rfind('@', stop == std::string::npos ? uri.size() : stop);
    if (at == std::string::npos || at < authority)
        return;
    size_t colon = uri.find(':', authority);
    if (colon != std::string::npos && colon < at) {
        *begin = colon + 1;
        *end = at;
    }
}

/* The start of each password=... value among the parameters. */
template <typename Each> void parameterPasswords(const std::string &uri, Each each)
{
    for (size_t p = uri.find('?'); p != std::string::npos; p = uri.find('&', p + 1))
        if (uri.compare(p + 1, 9, "password=") == 0) {
            size_t value = p + 10;
            size_t stop = uri.find('&', value);
            each(value, (stop == std::string::npos ? uri.size() : stop) - value);
        }
}

} // namespace

extern "C" int hvstore_is_server(const char *location)
{
    return location != nullptr && isUri(location);
}

extern "C" int hvstore_has_password(const char *location)
{
    if (!hvstore_is_server(location))
        return 0;
    std::string uri = location;
    size_t begin, end;
    authorityPassword(uri, &begin, &end);
    bool found = begin != std::string::npos;
    parameterPasswords(uri, [&](size_t, size_t) { found = true; });
    return found ? 1 : 0;
}

extern "C" int hvstore_shown(const char *location, char *shown, size_t size)
{
    std::string text = location ? location : "";
    if (isUri(text)) {
        size_t begin, end;
        authorityPassword(text, &begin, &end);
        if (begin != std::string::npos)
            text.replace(begin, end - begin, "****");
        /* Replaced from the last, so that earlier places stay where they are. */
        std::string copy = text;
        std::vector<std::pair<size_t, size_t>> values;
        parameterPasswords(copy, [&](size_t at, size_t length) { values.emplace_back(at, length); });
        for (auto it = values.rbegin(); it != values.rend(); ++it)
            text.replace(it->first, it->second, "****");
    }
    int n = snprintf(shown, size, "%s", text.c_str());
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}
