/*
 * webmsg.cpp - message text lookup with its process-wide cache.
 *
 * The cache is a sorted array of (number, text) pairs searched by bisection.
 * It never owns the catalog's texts and never frees anything: callers keep
 * the pointers it hands out for the life of the process (the stanza
 * library's error table does), so neither a text nor, after a growth, the
 * old texts may move.  Growth is always by 1024 entries.
 */
#include "webmsg.h"
#include "webmsg_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
dce_svc_handle_s_t *webcore_svc_handle = nullptr;
dce_svc_handle_s_t *drl_svc_handle = nullptr;
dce_svc_handle_s_t *webmisc_svc_handle = nullptr;
dce_svc_handle_s_t *nsupper_svc_handle = nullptr;
dce_svc_handle_s_t *adm_svc_handle = nullptr;

char i18nfailure[35] = "Unknown message number (0x%8.8lx).";
}

void *(*zq_i18n_calloc)(size_t count, size_t size) = calloc;

namespace {

struct zq_cache_entry_t {
    unsigned32 number;
    const char *text;
};

constexpr int kCacheGrowth = 1024;
constexpr size_t kFallbackSize = 256;

zq_cache_entry_t *cache = nullptr;
int cachesize = 0;
int cacheused = 0;

/* Orders two entries by number, compared as unsigned values. */
int mycomp(const void *left, const void *right)
{
    unsigned32 a = static_cast<const zq_cache_entry_t *>(left)->number;
    unsigned32 b = static_cast<const zq_cache_entry_t *>(right)->number;
    return a < b ? -1 : (a > b ? 1 : 0);
}

const char *match(unsigned32 number)
{
    if (cache == nullptr)
        return nullptr;
    zq_cache_entry_t key = {number, nullptr};
    auto *hit = static_cast<const zq_cache_entry_t *>(
        bsearch(&key, cache, static_cast<size_t>(cacheused), sizeof *cache, mycomp));
    return hit ? hit->text : nullptr;
}

/* Stores a text under its number; when the array cannot grow, nothing is
 * stored and the caller still hands the text out. */
void insert(unsigned32 number, const char *text)
{
    if (cacheused == cachesize) {
        auto *grown = static_cast<zq_cache_entry_t *>(
            zq_i18n_calloc(static_cast<size_t>(cachesize) + kCacheGrowth, sizeof(zq_cache_entry_t)));
        if (grown == nullptr)
            return;
        if (cache != nullptr)
            memcpy(grown, cache, static_cast<size_t>(cachesize) * sizeof *cache);
        free(cache);
        cache = grown;
        cachesize += kCacheGrowth;
    }
    int pos = 0;
    while (pos < cacheused && cache[pos].number <= number)
        ++pos;
    memmove(&cache[pos + 1], &cache[pos], static_cast<size_t>(cacheused - pos) * sizeof *cache);
    cache[pos].number = number;
    cache[pos].text = text;
    ++cacheused;
}

/* When even the fallback's buffer cannot be had, this unformatted text
 * stands in: still a usable, never-freed text. */
const char kNoMemoryFallback[] = "Unknown message number.";

const char *msgNotFound(unsigned32 number)
{
    if (const char *known = match(number))
        return known;
    char *text = static_cast<char *>(zq_i18n_calloc(1, kFallbackSize));
    if (text == nullptr)
        return kNoMemoryFallback;
    snprintf(text, kFallbackSize, i18nfailure, static_cast<unsigned long>(number));
    insert(number, text);
    return text;
}

} // namespace

extern "C" const char *zq_i18n_msg(unsigned32 number)
{
    if (const char *known = match(number))
        return known;
    error_status_t status = 0;
    if (const char *text = hv_msg_get_msg(number, &status)) {
        insert(number, text);
        return text;
    }
    return msgNotFound(number);
}

extern "C" const char *zq_i18n_msgC(unsigned32 number)
{
    error_status_t status = 0;
    if (const char *text = hv_msg_get_default_msg(number, &status))
        return text;
    return msgNotFound(number);
}

extern "C" void dump_zq_i18n_cache(void)
{
    printf("Cache is %d entries, %d used.\n", cachesize, cacheused);
    for (int i = 0; i < cacheused; ++i)
        printf("Key %d, text <%s>\n", static_cast<int>(cache[i].number), cache[i].text);
}

int zq_i18n_cache_size(void) { return cachesize; }
int zq_i18n_cache_used(void) { return cacheused; }
