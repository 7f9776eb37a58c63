/*
 * webmsg.cpp - message text lookup with its process-wide cache, and the
 * serviceability start-up (further below).
 *
 * The cache is a sorted array of (number, text) pairs searched by bisection.
 * It never owns the catalog's texts and never frees anything: callers keep
 * the pointers it hands out for the life of the process (the stanza
 * library's error table does), so neither a text nor, after a growth, the
 * old texts may move.  Growth is always by 1024 entries.
 */
#include "webmsg.h"
#include "webmsg_internal.h"

#include "envtools.h"
#include "envtools_internal.h"
#include "installutils.h"
#include "zqmsgnums.h"
#include "zqmsgtables.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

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

/*
 * Serviceability start-up.  Nothing here runs in the tools themselves; it
 * is what a long-running program of the proxy does first.
 */
namespace {

const char kUnit[] = "src/ZQCore/msg/webmsg";
const char kNlspathFailed[] = "Cannot initialize NLSPATH.";
const char kSvcFailed[] = "Cannot initialize DCE servicibility messages";

void logOpen(const char *ident, int option, int facility) { openlog(ident, option, facility); }
/* The text is never used as a format. */
void logLine(int priority, const char *text) { syslog(priority, "%s", text); }
void logClose(void) { closelog(); }

/* One component, in the order of registration; `name` is what start-up
 * reports it as (webcore has none: its failure ends start-up outright). */
struct zComponent {
    const char *code;
    const dce_svc_subcomp_s_t *subcomponents;
    const dce_msg_table_s_t *messages;
    const unsigned32 *rows;
    dce_svc_handle_s_t **handle;
    const char *name;
};

const zComponent kComponents[] = {
    {"wzq", webcore_svc_table, webcore_svc_g_table, &webcore_svc_g_table_rows,
     &webcore_svc_handle, nullptr},
    {"wdl", drl_svc_table, drel_svc_g_table, &drel_svc_g_table_rows, &drl_svc_handle, "drn"},
    {"wwm", webmisc_svc_table, webmisc_svc_g_table, &webmisc_svc_g_table_rows,
     &webmisc_svc_handle, "wms"},
    {"wns", nsupper_svc_table, nsupper_svc_g_table, &nsupper_svc_g_table_rows,
     &nsupper_svc_handle, "nsu"},
    {"wad", adm_svc_table, adm_svc_g_table, &adm_svc_g_table_rows, &adm_svc_handle, "adm"},
};

/* The catalog search entries of one directory, in the order prepended. */
const char *const kNlsPatterns[] = {"%s/nls/msg/%%L/%%N", "%s/nls/msg/%%L/%%N.cat"};

/* Serviceability could not be named or its core component registered:
 * without it no report could be routed, so say it plainly. */
int svcStartFailed(error_status_t status)
{
    zq_svc_syslog(LOG_CRIT, kSvcFailed);
    fprintf(stderr, "%s(status 0x%8x)\n", kSvcFailed, status);
    return 0;
}

} // namespace

void (*zq_svc_openlog)(const char *ident, int option, int facility) = logOpen;
void (*zq_svc_syslog)(int priority, const char *text) = logLine;
void (*zq_svc_closelog)(void) = logClose;

extern "C" {

int init_svc = 0;

int add_dir_to_nlspath(const char *directory)
{
    if (directory == nullptr)
        return 1;
    for (const char *pattern : kNlsPatterns) {
        int length = snprintf(nullptr, 0, pattern, directory);
        if (length < 0)
            return 1;
        size_t size = static_cast<size_t>(length) + 1;
        char *entry = static_cast<char *>(zq_env_malloc(size));
        if (entry == nullptr)
            return 1;
        snprintf(entry, size, pattern, directory);
        int rc = envtools_prepend_path("NLSPATH", entry);
        free(entry); /* the environment holds its own composed copy */
        if (rc != 0)
            return 1;
    }
    return 0;
}

int init_nlspath(void)
{
    nlx_set_dir(hv_get_path("/opt/Halvane/nls/NLX"));
    const char *suite = hv_get_path("/opt/Halvane");
    if (suite == nullptr)
        return 1;
    if (int rc = add_dir_to_nlspath(suite))
        return rc;
    const char *install = get_vodez_install_dir();
    if (install == nullptr)
        return 1;
    return add_dir_to_nlspath(install);
}

void webmsg_init_catalog(const char *code, const dce_svc_subcomp_s_t *subcomponents,
                         const dce_msg_table_s_t *messages, unsigned32 count,
                         dce_svc_handle_s_t **handle, error_status_t *status)
{
    *status = 0;
    *handle = hv_svc_register(subcomponents, code, status);
    if (*status != 0) {
        ZQ_REPORT(kUnit, "%s%lx", ZQ_MSG_COMPONENT_INIT_FAILED, code,
                  static_cast<unsigned long>(*status));
        return;
    }
    hv_msg_define_msg_table(messages, count, status);
    if (*status != 0)
        ZQ_REPORT(kUnit, "%s%lx", ZQ_MSG_TABLE_REGISTER_FAILED, code,
                  static_cast<unsigned long>(*status));
}

int webmsg_init(const char *progname)
{
    if (init_svc)
        return 1;

    setlocale(LC_ALL, "");
    zq_svc_openlog(progname, LOG_CONS | LOG_NDELAY, LOG_USER);

    /* Messages still reach the log by number without the search path. */
    if (init_nlspath() != 0) {
        zq_svc_syslog(LOG_CRIT, kNlspathFailed);
        fputs(kNlspathFailed, stderr);
    }

    const char *install = get_vodez_install_dir();

    /* A routing file the caller chose, even an empty one, is kept. */
    if (envtools_getenv("HV_SVC_ROUTING_FILE") == nullptr && install != nullptr) {
        size_t size = strlen(install) + 13; /* "/etc/routing" and the terminator */
        if (char *routing = static_cast<char *>(zq_env_malloc(size))) {
            snprintf(routing, size, "%s/etc/routing", install);
            envtools_putenv("HV_SVC_ROUTING_FILE", routing);
            free(routing);
        }
    }
    if (install != nullptr)
        envtools_putenv("HVWEBDIR", install);

    error_status_t status = 0;
    hv_svc_set_progname(progname, &status);
    if (status != 0)
        return svcStartFailed(status);
    init_svc = 1;

    for (const zComponent &component : kComponents) {
        webmsg_init_catalog(component.code, component.subcomponents, component.messages,
                            *component.rows, component.handle, &status);
        if (status == 0)
            continue;
        if (component.name == nullptr)
            return svcStartFailed(status);
        ZQ_REPORT(kUnit, "%s%lx", ZQ_MSG_COMPONENT_INIT_FAILED, component.name,
                  static_cast<unsigned long>(status));
        return 0;
    }
    zq_svc_closelog();
    return 1;
}

} // extern "C"
