/*
 * confcarry37lib.cpp - reads the 3.7 viduviv.conf and zq.conf into the
 * migration state and writes it into an existing 3.9 configuration file.
 *
 * Every write goes straight into the 3.9 file through the stanza library's
 * in-place editing; the output handle's cursor carries over from one write
 * to the next, which is what places list blocks and replica lines.
 */
#include "confcarry37lib.h"

#include "runjournal.h"
#include "webmsg.h"
#include "zqmsgnums.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

static const char kUnit[] = "src/pkgsrc/config/confcarry37lib";
static const char kProgram[] = "confcarry37";

/* The line that says why a run failed: the first cause met, written on
 * standard error just before the failure line. */
static std::string failureCause;

static void noteCause(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void noteCause(const char *format, ...)
{
    if (!failureCause.empty())
        return;
    char line[4096 + 512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    failureCause = line;
}

/* A read failure met while the 3.7 lists were loaded (errno, 0 for none):
 * the lists would be short, so the run must not go on. */
static int listReadError = 0;

migration_state_t migration_state;

/* Shorthand for the state in the tables below. */
static constexpr migration_state_t &MS = migration_state;

/* ---------------------------------------------------------------------
 * Reading
 * ------------------------------------------------------------------- */

/* Items 1-12: viduviv.conf, loaded in this order. */
static const config_item_t kViduvivItems[] = {
    {CFG_TYPE_INT32, "ssl", "ssl-v2-timeout", &MS.sslV2Timeout, false},                     /* 1 */
    {CFG_TYPE_INT32, "ssl", "ssl-v3-timeout", &MS.sslV3Timeout, false},                     /* 2 */
    {CFG_TYPE_TEXT, "aznapi-configuration", "logclientid", &MS.logclientid, false},         /* 3 */
    {CFG_TYPE_BOOL, "aznapi-configuration", "logaudit", &MS.aznlogaudit, false},            /* 4 */
    {CFG_TYPE_INT32, "aznapi-configuration", "logsize", &MS.aznlogsize, false},             /* 5 */
    {CFG_TYPE_INT32, "aznapi-configuration", "logflush", &MS.aznlogflush, false},           /* 6 */
    {CFG_TYPE_TEXT, "viduviv", "unix-user", &MS.unixUser, false},                           /* 7 */
    {CFG_TYPE_TEXT, "viduviv", "unix-group", &MS.unixGroup, false},                         /* 8 */
    {CFG_TYPE_INT32, "ssl", "ssl-cache-max-sessions", &MS.sslCacheMaxSessions, false},      /* 9 */
    {CFG_TYPE_INT32, "ssl", "ssl-cache-timeout", &MS.sslCacheTimeout, false},               /* 10 */
    {CFG_TYPE_INT32, "ssl", "ssl-cache-inactive-timeout", &MS.sslCacheInactiveTimeout, false}, /* 11 */
    {CFG_TYPE_BOOL, "ssl", "ssl-cookie-sessions", &MS.sslCookieSessions, false},            /* 12 */
};

/* Items 13-74: zq.conf, loaded in this order. */
static const config_item_t kZqItems[] = {
    {CFG_TYPE_INT32, "drel", "worker-threads", &MS.max_incoming, false},                    /* 13 */
    {CFG_TYPE_TEXT, "drel", "tcptimeout", &MS.tcptimeout, false},                           /* 14 */
    {CFG_TYPE_INT32, "drel", "init-connect-timeout", &MS.init_connection_timeout, false},   /* 15 */
    {CFG_TYPE_BOOL, "drel", "allow-tcp-http", &MS.allow_http, false},                       /* 16 */
    {CFG_TYPE_TEXT, "drel", "http-tcp-port", &MS.http_port, false},                         /* 17 */
    {CFG_TYPE_BOOL, "drel", "https-forms-auth", &MS.https_forms_auth, false},               /* 18 */
    {CFG_TYPE_BOOL, "drel", "enable-http-auth", &MS.enable_http_auth, false},               /* 19 */
    {CFG_TYPE_BOOL, "drel", "enable-http-auth-forms", &MS.enable_http_auth_forms, false},   /* 20 */
    {CFG_TYPE_TEXT, "drel", "verify-clients", &MS.ver_clients, false},                      /* 21 */
    {CFG_TYPE_BOOL, "drel", "enable-multiplex-proxy-agents", &MS.enable_multiplex_proxy_agents, false}, /* 22 */
    {CFG_TYPE_BOOL, "drel", "allow-ssl-http", &MS.allow_ssl, false},                        /* 23 */
    {CFG_TYPE_TEXT, "drel", "https-port", &MS.ssl_http_port, false},                        /* 24 */
    {CFG_TYPE_INT32, "drel", "post-max-read", &MS.post_max_read, false},                    /* 25 */
    {CFG_TYPE_TEXT, "drel", "vovu-logout-page", &MS.vovu_logout_page, false},               /* 26 */
    {CFG_TYPE_TEXT, "drel", "vovu-passwd-page", &MS.vovu_passwd_page, false},               /* 27 */
    {CFG_TYPE_TEXT, "drel", "vovu-passwd-exp-page", &MS.vovu_passwd_exp_page, false},       /* 28 */
    {CFG_TYPE_TEXT, "drel", "vovu-acct-locked-page", &MS.vovu_acct_locked_page, false},     /* 29 */
    {CFG_TYPE_TEXT, "drel", "vovu-passwd-rep-success-page", &MS.vovu_passwd_rep_success_page, false}, /* 30 */
    {CFG_TYPE_TEXT, "drel", "vovu-passwd-rep-failure-page", &MS.vovu_passwd_rep_failure_page, false}, /* 31 */
    {CFG_TYPE_TEXT, "drel", "vovu-help-page", &MS.vovu_help_page, false},                   /* 32 */
    {CFG_TYPE_TEXT, "drel", "vovu-next-token-page", &MS.vovu_next_token_page, false},       /* 33 */
    {CFG_TYPE_TEXT, "drel", "vovu-login-error-page", &MS.vovu_login_error_page, false},     /* 34 */
    {CFG_TYPE_TEXT, "drel", "stepup-login-error-page", &MS.stepup_login_error_page, false}, /* 35 */
    {CFG_TYPE_BOOL, "drel", "ssl-qop-mgmt", &MS.allow_qop_mgmt, false},                     /* 36 */
    {CFG_TYPE_INT32, "drel", "tcp-junction-timeout", &MS.tcp_junction_timeout, false},      /* 37 */
    {CFG_TYPE_INT32, "drel", "ssl-junction-timeout", &MS.ssl_junction_timeout, false},      /* 38 */
    {CFG_TYPE_INT32, "drel", "cgi-timeout", &MS.cgi_timeout, false},                        /* 39 */
    {CFG_TYPE_INT32, "drel", "junction-ping-time", &MS.jct_ping_time, false},               /* 40 */
    {CFG_TYPE_TEXT, "drel", "docroot", &MS.docroot, false},                                 /* 41 */
    {CFG_TYPE_TEXT, "drel", "serverroot", &MS.serverroot, false},                           /* 42 */
    {CFG_TYPE_TEXT, "drel", "errordir", &MS.errordir, false},                               /* 43 */
    {CFG_TYPE_TEXT, "drel", "basic_auth_passwd", &MS.basic_auth_passwd, false},             /* 44 */
    {CFG_TYPE_TEXT, "drel", "jctdb", &MS.jctdbname, false},                                 /* 45 */
    {CFG_TYPE_TEXT, "drel", "url-map-file", &MS.dynurl_config_file, false},                 /* 46 */
    {CFG_TYPE_TEXT, "drel", "jmt-map-file", &MS.jmt_config_file, false},                    /* 47 */
    {CFG_TYPE_BOOL, "drel", "script-filtering", &MS.script_filtering, false},               /* 48 */
    {CFG_TYPE_INT32, "drel", "logsize", &MS.logsize, false},                                /* 49 */
    {CFG_TYPE_INT32, "drel", "logflush", &MS.logflush, false},                              /* 50 */
    {CFG_TYPE_BOOL, "drel", "logreqs", &MS.logrequests, false},                             /* 51 */
    {CFG_TYPE_TEXT, "drel", "reqlog", &MS.reqlogpath, false},                               /* 52 */
    {CFG_TYPE_BOOL, "drel", "logrefs", &MS.logreferers, false},                             /* 53 */
    {CFG_TYPE_TEXT, "drel", "reflog", &MS.reflogpath, false},                               /* 54 */
    {CFG_TYPE_BOOL, "drel", "logagents", &MS.logagents, false},                             /* 55 */
    {CFG_TYPE_TEXT, "drel", "agentlog", &MS.agentlogpath, false},                           /* 56 */
    {CFG_TYPE_BOOL, "drel", "loggmttime", &MS.loggmttime, false},                           /* 57 */
    {CFG_TYPE_BOOL, "drel", "enable-failover-cookies", &MS.use_failover_cookies, false},    /* 58 */
    {CFG_TYPE_TEXT, "drel", "userdir", &MS.userdir, false},                                 /* 59 */
    {CFG_TYPE_INT32, "drel", "failover-cookie-lifetime", &MS.failover_cookie_lifetime, false}, /* 60 */
    {CFG_TYPE_INT32, "drel", "authtoken-lifetime", &MS.authtoken_lifetime, false},          /* 61 */
    {CFG_TYPE_TEXT, "drel-indexing", "dirindex", &MS.dirindexstr, false},                   /* 62 */
    {CFG_TYPE_TEXT, "drel-indexing", "diricon", &MS.diriconstr, false},                     /* 63 */
    {CFG_TYPE_TEXT, "drel-indexing", "backicon", &MS.backiconstr, false},                   /* 64 */
    {CFG_TYPE_TEXT, "drel-indexing", "unknownicon", &MS.unkiconstr, false},                 /* 65 */
    {CFG_TYPE_BOOL, "ldap", "cache-enabled", &MS.ldap_cache_enabled, false},                /* 66 */
    {CFG_TYPE_INT32, "ldap", "max-search-size", &MS.ldap_max_search, false},                /* 67 */
    {CFG_TYPE_BOOL, "ldap", "prefer-readwrite-server", &MS.ldap_prefer_rw_svr, false},      /* 68 */
    {CFG_TYPE_BOOL, "ldap", "auth-using-compare", &MS.ldap_auth_use_compare, false},        /* 69 */
    {CFG_TYPE_BOOL, "ldap", "ssl-enabled", &MS.ldap_ssl_enabled, false},                    /* 70 */
    {CFG_TYPE_TEXT, "ldap", "ssl-keyfile", &MS.ldap_keyfile, false},                        /* 71 */
    {CFG_TYPE_TEXT, "ldap", "ssl-keyfile-dn", &MS.ldap_keyfile_dn, false},                  /* 72 */
    {CFG_TYPE_TEXT, "ldap", "ssl-keyfile-pwd", &MS.ldap_keyfile_pwd, false},                /* 73 */
    {CFG_TYPE_TEXT_LIST, "ldap", "ldap-replica", &MS.ldap_replica, false},                  /* 74 */
};

/* The list stanzas of zq.conf, loaded and written in this order. */
struct list_stanza_t {
    const char *stanza37;              /* the stanza in zq.conf */
    kvlist_t *list;                    /* its list in the state */
    const char *stanza39;              /* the stanza it is written into */
    const char *const *removed;        /* keys not carried over (null-ended), or null */
};

/* Mechanisms that 3.9 no longer has. */
static const char *const kRemovedMechanisms[] = {"des-dce", "gssapi-dce", "passwd-dce",
                                                 "rpc-dce", nullptr};
/* Index settings that are carried as single values instead. */
static const char *const kIndexSingleValues[] = {"dirindex", "diricon", "backicon",
                                                 "unknownicon", nullptr};

static const list_stanza_t kListStanzas[] = {
    {"authentication-levels", &MS.authn_levels, "authentication-levels", nullptr},
    {"authentication-mechanisms", &MS.authn_mechs, "authentication-mechanisms", kRemovedMechanisms},
    {"cdsso-peers", &MS.cdsso_peers, "cdsso-peers", nullptr},
    {"drel-indexing", &MS.icons, "content-index-icons", kIndexSingleValues},
    {"drel-encodings", &MS.encodings, "content-encodings", nullptr},
    {"drel-mime-types", &MS.http_types, "content-mime-types", nullptr},
    {"ssl-qop-mgmt-default", &MS.def_qop_mgmt_lines, "ssl-qop-mgmt-default", nullptr},
    {"ssl-qop-mgmt-hosts", &MS.hosts_qop_mgmt_lines, "ssl-qop-mgmt-hosts", nullptr},
    {"ssl-qop-mgmt-networks", &MS.network_qop_mgmt_lines, "ssl-qop-mgmt-networks", nullptr},
    {"supported-schemes", &MS.supported_schemes, "filter-schemes", nullptr},
    {"url-filter", &MS.url_filter_lines, "filter-url", nullptr},
    {"inherited-env", &MS.inheritenv_lines, "cgi-environment-variables", nullptr},
    {"http-auth-headers", &MS.http_auth_headers, "auth-headers", nullptr},
};

/* What a failed open of a stanza file could not do, for the cause line. */
static const char *openVerb(int code)
{
    if (code == STZ_ERR_LOCK || code == STZ_ERR_WOULD_BLOCK)
        return "lock";
    return code == STZ_ERR_READ ? "read" : "open";
}

static void reportStanzaError(const char *error, const char *stanza, const char *entry)
{
    ZQ_REPORT(kUnit, "%s%s%s", ZQ_MSG_STANZA_FUNCTION_ERROR, error, stanza, entry);
}

namespace {

/* Adds the stanza when the file lacks it and puts the cursor in it, for the
 * entries that follow; false once the failure has been reported. */
bool enterStanza(stanzaFile *file, const char *stanza)
{
    stzAddStanza(file, stanza);
    if (file->lastError != nullptr) {
        reportStanzaError(file->lastError, stanza, "");
        return false;
    }
    if (!stzMoveStanza(file, stanza)) {
        if (file->lastError != nullptr)
            reportStanzaError(file->lastError, stanza, "");
        return false;
    }
    return true;
}

} // namespace

/* The signals that end a run with a rollback.  They are blocked while the
 * 3.9 file is edited and looked for between edits, so that no edit is ever
 * cut off half-way by one. */
static const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

/* True when one of them has arrived (the cause is noted). */
static bool stopRequested(void)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int sig : kStopSignals) {
        if (sigismember(&pending, sig) == 1) {
            noteCause("%s: stopped by signal %d (%s)", kProgram, sig, strsignal(sig));
            return true;
        }
    }
    return false;
}

void setNotThereValue(void *field, int type)
{
    switch (type) {
    case CFG_TYPE_TEXT:
        *static_cast<char **>(field) = nullptr;
        break;
    case CFG_TYPE_TEXT_LIST:
        *static_cast<char ***>(field) = nullptr;
        break;
    case CFG_TYPE_INT16:
        *static_cast<uint16_t *>(field) = NOT_THERE_INT16;
        break;
    case CFG_TYPE_INT32:
        *static_cast<int32_t *>(field) = NOT_THERE_INT32;
        break;
    case CFG_TYPE_BOOL:
        *static_cast<unsigned char *>(field) = NOT_THERE_BOOL;
        break;
    default:
        ZQ_REPORT(kUnit, "%d", ZQ_MSG_UNSUPPORTED_ITEM_TYPE, type);
        break;
    }
}

bool isNotThereValue(const void *field, int type)
{
    switch (type) {
    case CFG_TYPE_TEXT:
        return *static_cast<char *const *>(field) == nullptr;
    case CFG_TYPE_TEXT_LIST:
        return *static_cast<char **const *>(field) == nullptr;
    case CFG_TYPE_INT16:
        return *static_cast<const uint16_t *>(field) == NOT_THERE_INT16;
    case CFG_TYPE_INT32:
        return *static_cast<const int32_t *>(field) == NOT_THERE_INT32;
    case CFG_TYPE_BOOL:
        return *static_cast<const unsigned char *>(field) == NOT_THERE_BOOL;
    default:
        ZQ_REPORT(kUnit, "%d", ZQ_MSG_UNSUPPORTED_ITEM_TYPE, type);
        return false;
    }
}

/* The slots that hold an entry are the first `count` slots whose key is
 * not null; slots beyond them were never filled or were removed. */
void free_kvlist(kvlist_t *list)
{
    if (list == nullptr)
        return;
    if (list->entries != nullptr) {
        int32_t seen = 0;
        for (kvlist_entry_t *slot = list->entries; seen < list->count; ++slot) {
            if (slot->key == nullptr)
                continue;
            free(slot->key);
            free(slot->value);
            ++seen;
        }
        free(list->entries);
    }
    list->entries = nullptr;
    list->cursor = nullptr;
    list->count = 0;
}

/* The stanza is read into slots n-1 down to 0.  The cursor stops at null
 * once slot 0 is filled rather than pointing in front of the array. */
static void fillList(stanzaFile *file, const char *stanza, kvlist_t *list)
{
    if (!stzMoveStanza(file, stanza))
        return;
    unsigned size = stzStanzaSize(file);
    if (size == 0)
        return;
    free_kvlist(list);
    list->entries = static_cast<kvlist_entry_t *>(calloc(size, sizeof(kvlist_entry_t)));
    if (list->entries == nullptr)
        return;
    list->cursor = &list->entries[size - 1];
    list->count = 0;
    while (file->entryName != nullptr && static_cast<unsigned>(list->count) < size) {
        if (!kvlist_fill_slot(list->cursor, file->entryName, file->entryValue))
            break; /* out of memory: the list is incomplete and emptied below */
        ++list->count;
        list->cursor = list->cursor == list->entries ? nullptr : list->cursor - 1;
        stzMoveNextEntry(file);
        if (file->lastError != nullptr) {
            reportStanzaError(file->lastError, stanza, "");
            free_kvlist(list);
            return;
        }
    }
    if (static_cast<unsigned>(list->count) != size) {
        if (file->lastError != nullptr)
            reportStanzaError(file->lastError, stanza, "");
        free_kvlist(list);
    }
}

void loadAllEntries(stanzaFile *file, const char *stanza, kvlist_t *list)
{
    fillList(file, stanza, list);
    /* Whichever call met it (the search, the count, the walk), a failed
     * read is noted for readConfigFiles: the list would be short or
     * missing, so the run must not go on. */
    if (file->lastError == stzGetErrorDescription(STZ_ERR_READ) && listReadError == 0)
        listReadError = stzLastSystemError(file) ? stzLastSystemError(file) : EIO;
}

/* Loads one item per call, so that the loader's answer is about that item. */
static void loadItems(const char *path, const config_item_t *items, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (!config_item_load(path, &items[i], 1))
            setNotThereValue(items[i].target, static_cast<int>(items[i].type));
}

/* viduviv.conf must be there: a run that can carry none of its values
 * would end with success and a half-migrated configuration.  Opening it
 * once here also spares twelve identical reports of the same failure. */
static int checkViduviv(const char *viduvivPath)
{
    int code = 0;
    stanzaFile *file = stzFileOpen(viduvivPath, STZ_READ_ONLY, &code);
    if (file == nullptr || code != 0) {
        int cause = errno;
        noteCause("%s: cannot %s '%s': %s", kProgram, openVerb(code), viduvivPath,
                  strerror(cause));
        stzFileClose(file);
        return STZ_ERR_READ;
    }
    stzFileClose(file);
    return 0;
}

int readConfigFiles(const char *viduvivPath, const char *zqPath)
{
    if (checkViduviv(viduvivPath) != 0)
        return STZ_ERR_READ;
    config_item_read_failure();
    loadItems(viduvivPath, kViduvivItems, sizeof kViduvivItems / sizeof kViduvivItems[0]);
    int failure = config_item_read_failure();
    if (failure != 0) {
        /* A value that could not be read is not a missing one. */
        noteCause("%s: cannot read '%s': %s", kProgram, viduvivPath, strerror(failure));
        return STZ_ERR_READ;
    }
    loadItems(zqPath, kZqItems, sizeof kZqItems / sizeof kZqItems[0]);
    failure = config_item_read_failure();
    if (failure != 0) {
        noteCause("%s: cannot read '%s': %s", kProgram, zqPath, strerror(failure));
        return STZ_ERR_READ;
    }

    int code = 0;
    stanzaFile *file = stzFileOpen(zqPath, STZ_READ_ONLY, &code);
    if (file == nullptr || code != 0) {
        int cause = errno;
        noteCause("%s: cannot %s '%s': %s", kProgram, openVerb(code), zqPath,
                  strerror(cause));
        ZQ_REPORT(kUnit, "%s%d", ZQ_MSG_CONFIG_OPEN_FAILED, zqPath, code);
        stzFileClose(file);
        return code != 0 ? code : STZ_ERR_OPEN;
    }
    listReadError = 0;
    for (const list_stanza_t &row : kListStanzas)
        loadAllEntries(file, row.stanza37, row.list);
    stzFileClose(file);
    if (listReadError != 0) {
        noteCause("%s: cannot read '%s': %s", kProgram, zqPath, strerror(listReadError));
        return STZ_ERR_READ;
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * Writing
 * ------------------------------------------------------------------- */

/* How a single value is written. */
enum value_rule_t {
    VALUE_PLAIN,     /* as read */
    VALUE_INVERTED,  /* the boolean inverted first (ssl-id-sessions) */
    VALUE_FAILOVER,  /* "both" or "none" from the failover switch */
};

struct output_value_t {
    const char *stanza;
    const char *entry;
    void *field;
    int type;
    value_rule_t rule;
};

/* The 61 single values, written in this order. */
static const output_value_t kOutputValues[] = {
    {"ssl", "ssl-v2-timeout", &MS.sslV2Timeout, CFG_TYPE_INT32, VALUE_PLAIN},                   /* 1 */
    {"ssl", "ssl-v3-timeout", &MS.sslV3Timeout, CFG_TYPE_INT32, VALUE_PLAIN},                   /* 2 */
    {"aznapi-configuration", "logclientid", &MS.logclientid, CFG_TYPE_TEXT, VALUE_PLAIN},       /* 3 */
    {"aznapi-configuration", "logsize", &MS.aznlogsize, CFG_TYPE_INT32, VALUE_PLAIN},           /* 4 */
    {"aznapi-configuration", "logflush", &MS.aznlogflush, CFG_TYPE_INT32, VALUE_PLAIN},         /* 5 */
    {"aznapi-configuration", "logaudit", &MS.aznlogaudit, CFG_TYPE_BOOL, VALUE_PLAIN},          /* 6 */
    {"server", "unix-user", &MS.unixUser, CFG_TYPE_TEXT, VALUE_PLAIN},                          /* 7 */
    {"server", "unix-group", &MS.unixGroup, CFG_TYPE_TEXT, VALUE_PLAIN},                        /* 8 */
    {"session", "max-entries", &MS.sslCacheMaxSessions, CFG_TYPE_INT32, VALUE_PLAIN},           /* 9 */
    {"session", "timeout", &MS.sslCacheTimeout, CFG_TYPE_INT32, VALUE_PLAIN},                   /* 10 */
    {"session", "inactive-timeout", &MS.sslCacheInactiveTimeout, CFG_TYPE_INT32, VALUE_PLAIN},  /* 11 */
    {"server", "worker-threads", &MS.max_incoming, CFG_TYPE_INT32, VALUE_PLAIN},                /* 12 */
    {"server", "persistent-con-timeout", &MS.tcptimeout, CFG_TYPE_TEXT, VALUE_PLAIN},           /* 13 */
    {"server", "client-connect-timeout", &MS.init_connection_timeout, CFG_TYPE_INT32, VALUE_PLAIN}, /* 14 */
    {"server", "http", &MS.allow_http, CFG_TYPE_BOOL, VALUE_PLAIN},                             /* 15 */
    {"server", "http-port", &MS.http_port, CFG_TYPE_TEXT, VALUE_PLAIN},                         /* 16 */
    {"certificate", "accept-client-certs", &MS.ver_clients, CFG_TYPE_TEXT, VALUE_PLAIN},        /* 17 */
    {"session", "ssl-id-sessions", &MS.sslCookieSessions, CFG_TYPE_BOOL, VALUE_INVERTED},       /* 18 */
    {"mpa", "mpa", &MS.enable_multiplex_proxy_agents, CFG_TYPE_BOOL, VALUE_PLAIN},              /* 19 */
    {"server", "https", &MS.allow_ssl, CFG_TYPE_BOOL, VALUE_PLAIN},                             /* 20 */
    {"server", "https-port", &MS.ssl_http_port, CFG_TYPE_TEXT, VALUE_PLAIN},                    /* 21 */
    {"server", "post-max-read", &MS.post_max_read, CFG_TYPE_INT32, VALUE_PLAIN},                /* 22 */
    {"acnt-mgt", "logout", &MS.vovu_logout_page, CFG_TYPE_TEXT, VALUE_PLAIN},                   /* 23 */
    {"acnt-mgt", "passwd-change", &MS.vovu_passwd_page, CFG_TYPE_TEXT, VALUE_PLAIN},            /* 24 */
    {"acnt-mgt", "passwd-expired", &MS.vovu_passwd_exp_page, CFG_TYPE_TEXT, VALUE_PLAIN},       /* 25 */
    {"acnt-mgt", "account-locked", &MS.vovu_acct_locked_page, CFG_TYPE_TEXT, VALUE_PLAIN},      /* 26 */
    {"acnt-mgt", "passwd-change-success", &MS.vovu_passwd_rep_success_page, CFG_TYPE_TEXT, VALUE_PLAIN}, /* 27 */
    {"acnt-mgt", "passwd-change-failure", &MS.vovu_passwd_rep_failure_page, CFG_TYPE_TEXT, VALUE_PLAIN}, /* 28 */
    {"acnt-mgt", "help", &MS.vovu_help_page, CFG_TYPE_TEXT, VALUE_PLAIN},                       /* 29 */
    {"acnt-mgt", "next-token", &MS.vovu_next_token_page, CFG_TYPE_TEXT, VALUE_PLAIN},           /* 30 */
    {"acnt-mgt", "login", &MS.vovu_login_error_page, CFG_TYPE_TEXT, VALUE_PLAIN},               /* 31 */
    {"acnt-mgt", "stepup-login", &MS.stepup_login_error_page, CFG_TYPE_TEXT, VALUE_PLAIN},      /* 32 */
    {"ssl-qop", "ssl-qop-mgmt", &MS.allow_qop_mgmt, CFG_TYPE_BOOL, VALUE_PLAIN},                /* 33 */
    {"junction", "http-timeout", &MS.tcp_junction_timeout, CFG_TYPE_INT32, VALUE_PLAIN},        /* 34 */
    {"junction", "https-timeout", &MS.ssl_junction_timeout, CFG_TYPE_INT32, VALUE_PLAIN},       /* 35 */
    {"cgi", "cgi-timeout", &MS.cgi_timeout, CFG_TYPE_INT32, VALUE_PLAIN},                       /* 36 */
    {"junction", "ping-time", &MS.jct_ping_time, CFG_TYPE_INT32, VALUE_PLAIN},                  /* 37 */
    {"junction", "basicauth-dummy-passwd", &MS.basic_auth_passwd, CFG_TYPE_TEXT, VALUE_PLAIN},  /* 38 */
    {"script-filtering", "script-filter", &MS.script_filtering, CFG_TYPE_BOOL, VALUE_PLAIN},    /* 39 */
    {"logging", "max-size", &MS.logsize, CFG_TYPE_INT32, VALUE_PLAIN},                          /* 40 */
    {"logging", "flush-time", &MS.logflush, CFG_TYPE_INT32, VALUE_PLAIN},                       /* 41 */
    {"logging", "requests", &MS.logrequests, CFG_TYPE_BOOL, VALUE_PLAIN},                       /* 42 */
    {"logging", "referers", &MS.logreferers, CFG_TYPE_BOOL, VALUE_PLAIN},                       /* 43 */
    {"logging", "agents", &MS.logagents, CFG_TYPE_BOOL, VALUE_PLAIN},                           /* 44 */
    {"logging", "gmt-time", &MS.loggmttime, CFG_TYPE_BOOL, VALUE_PLAIN},                        /* 45 */
    {"failover", "failover-auth", &MS.use_failover_cookies, CFG_TYPE_TEXT, VALUE_FAILOVER},     /* 46 */
    {"content", "user-dir", &MS.userdir, CFG_TYPE_TEXT, VALUE_PLAIN},                           /* 47 */
    {"failover", "failover-cookie-lifetime", &MS.failover_cookie_lifetime, CFG_TYPE_INT32, VALUE_PLAIN}, /* 48 */
    {"cdsso", "authtoken-lifetime", &MS.authtoken_lifetime, CFG_TYPE_INT32, VALUE_PLAIN},       /* 49 */
    {"content", "directory-index", &MS.dirindexstr, CFG_TYPE_TEXT, VALUE_PLAIN},                /* 50 */
    {"icons", "diricon", &MS.diriconstr, CFG_TYPE_TEXT, VALUE_PLAIN},                           /* 51 */
    {"icons", "backicon", &MS.backiconstr, CFG_TYPE_TEXT, VALUE_PLAIN},                         /* 52 */
    {"icons", "unknownicon", &MS.unkiconstr, CFG_TYPE_TEXT, VALUE_PLAIN},                       /* 53 */
    {"ldap", "cache-enabled", &MS.ldap_cache_enabled, CFG_TYPE_BOOL, VALUE_PLAIN},              /* 54 */
    {"ldap", "max-search-size", &MS.ldap_max_search, CFG_TYPE_INT32, VALUE_PLAIN},              /* 55 */
    {"ldap", "prefer-readwrite-server", &MS.ldap_prefer_rw_svr, CFG_TYPE_BOOL, VALUE_PLAIN},    /* 56 */
    {"ldap", "auth-using-compare", &MS.ldap_auth_use_compare, CFG_TYPE_BOOL, VALUE_PLAIN},      /* 57 */
    {"ldap", "ssl-enabled", &MS.ldap_ssl_enabled, CFG_TYPE_BOOL, VALUE_PLAIN},                  /* 58 */
    {"ldap", "ssl-keyfile", &MS.ldap_keyfile, CFG_TYPE_TEXT, VALUE_PLAIN},                      /* 59 */
    {"ldap", "ssl-keyfile-dn", &MS.ldap_keyfile_dn, CFG_TYPE_TEXT, VALUE_PLAIN},                /* 60 */
    {"ldap", "ssl-keyfile-pwd", &MS.ldap_keyfile_pwd, CFG_TYPE_TEXT, VALUE_PLAIN},              /* 61 */
};

/* The authentication methods written for one combination of the token
 * login page and the three switches; null writes nothing, so the entry
 * keeps the "none" written just before. */
struct authn_row_t {
    const char *tokenAuth;
    const char *formsAuth;
    const char *baAuth;
};

/* Indexed by token page * 8 + https_forms_auth * 4 + enable_http_auth * 2
 * + enable_http_auth_forms. */
static const authn_row_t kAuthnDecision[16] = {
    /* no token page */
    {nullptr, "none", "https"},    /* forms no,  http-auth no,  http-auth-forms no */
    {nullptr, nullptr, nullptr},   /* forms no,  http-auth no,  http-auth-forms yes */
    {nullptr, "none", "http"},     /* forms no,  http-auth yes, http-auth-forms no */
    {nullptr, "http", "https"},    /* forms no,  http-auth yes, http-auth-forms yes */
    {nullptr, "https", "none"},    /* forms yes, http-auth no,  http-auth-forms no */
    {nullptr, nullptr, nullptr},   /* forms yes, http-auth no,  http-auth-forms yes */
    {nullptr, "https", "http"},    /* forms yes, http-auth yes, http-auth-forms no */
    {nullptr, "both", "none"},     /* forms yes, http-auth yes, http-auth-forms yes */
    /* token page */
    {nullptr, nullptr, nullptr},   /* forms no,  http-auth no,  http-auth-forms no */
    {nullptr, nullptr, nullptr},   /* forms no,  http-auth no,  http-auth-forms yes */
    {nullptr, nullptr, nullptr},   /* forms no,  http-auth yes, http-auth-forms no */
    {"http", "none", "https"},     /* forms no,  http-auth yes, http-auth-forms yes */
    {"https", nullptr, nullptr},   /* forms yes, http-auth no,  http-auth-forms no */
    {nullptr, nullptr, nullptr},   /* forms yes, http-auth no,  http-auth-forms yes */
    {"https", "none", "http"},     /* forms yes, http-auth yes, http-auth-forms no */
    {"both", nullptr, nullptr},    /* forms yes, http-auth yes, http-auth-forms yes */
};

int remapStanzaEntry(const char *stanza, const char *entry, int type, const void *value,
                     int addOrReplace)
{
    if (isNotThereValue(value, type))
        return 0;
    stanzaFile *out = migration_state.outFile;
    if (out == nullptr || stopRequested())
        return 1;
    if (!enterStanza(out, stanza))
        return 1;
    char number[16];
    const char *text = "";
    switch (type) {
    case CFG_TYPE_TEXT:
        text = *static_cast<char *const *>(value);
        break;
    case CFG_TYPE_INT16:
        snprintf(number, sizeof number, "%u", *static_cast<const uint16_t *>(value));
        text = number;
        break;
    case CFG_TYPE_INT32:
        snprintf(number, sizeof number, "%d", *static_cast<const int32_t *>(value));
        text = number;
        break;
    case CFG_TYPE_BOOL:
        text = *static_cast<const unsigned char *>(value) ? "yes" : "no";
        break;
    default:
        ZQ_REPORT(kUnit, "%d", ZQ_MSG_UNSUPPORTED_ITEM_TYPE, type);
        break;
    }
    if (addOrReplace)
        stzAddEntry(out, entry, text);
    else
        stzInsertEntry(out, entry, text);
    if (out->lastError != nullptr) {
        reportStanzaError(out->lastError, stanza, entry);
        return 1;
    }
    return 0;
}

int transferAllEntries(stanzaFile *file, const char *stanza, kvlist_t *list)
{
    if (list->count == 0 || list->entries == nullptr)
        return 0;
    if (!enterStanza(file, stanza))
        return 1;
    int32_t written = 0;
    for (kvlist_entry_t *slot = list->entries; written < list->count; ++slot) {
        if (slot->key == nullptr)
            continue;
        if (stopRequested())
            return 1;
        stzInsertEntry(file, slot->key, slot->value);
        if (file->lastError != nullptr) {
            reportStanzaError(file->lastError, stanza, slot->key);
            return 1;
        }
        ++written;
    }
    return 0;
}

/* ASCII case-insensitive equality, whatever the locale. */
static bool sameKey(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
        if (x == '\0')
            return true;
    }
}

void delete_kvlist_entry(kvlist_t *list, const char *key)
{
    if (list == nullptr || list->count == 0 || list->entries == nullptr || key == nullptr)
        return;
    int32_t seen = 0;
    for (kvlist_entry_t *slot = list->entries; seen < list->count; ++slot) {
        if (slot->key == nullptr)
            continue;
        if (sameKey(slot->key, key)) {
            free(slot->key);
            free(slot->value);
            slot->key = nullptr;
            slot->value = nullptr;
            --list->count;
            return;
        }
        ++seen;
    }
}

void strToLower(char *text)
{
    if (text == nullptr)
        return;
    for (; *text; ++text)
        if (*text >= 'A' && *text <= 'Z')
            *text = static_cast<char>(*text - 'A' + 'a');
}

/* Releases the 35 texts and the replica list, and leaves them null. */
static void free_all_strings(void)
{
    char **texts[] = {
        &MS.logclientid, &MS.unixUser, &MS.unixGroup, &MS.tcptimeout, &MS.http_port,
        &MS.ver_clients, &MS.ssl_http_port, &MS.vovu_logout_page, &MS.vovu_passwd_page,
        &MS.vovu_passwd_exp_page, &MS.vovu_acct_locked_page, &MS.vovu_passwd_rep_success_page,
        &MS.vovu_passwd_rep_failure_page, &MS.vovu_help_page, &MS.vovu_next_token_page,
        &MS.vovu_login_error_page, &MS.stepup_login_error_page, &MS.docroot, &MS.serverroot,
        &MS.errordir, &MS.basic_auth_passwd, &MS.jctdbname, &MS.dynurl_config_file,
        &MS.jmt_config_file, &MS.reqlogpath, &MS.reflogpath, &MS.agentlogpath, &MS.userdir,
        &MS.dirindexstr, &MS.diriconstr, &MS.backiconstr, &MS.unkiconstr, &MS.ldap_keyfile,
        &MS.ldap_keyfile_dn, &MS.ldap_keyfile_pwd,
    };
    for (char **text : texts) {
        free(*text);
        *text = nullptr;
    }
    if (MS.ldap_replica != nullptr) {
        for (char **replica = MS.ldap_replica; *replica != nullptr; ++replica)
            free(*replica);
        free(MS.ldap_replica);
        MS.ldap_replica = nullptr;
    }
}

void free_all_data(void)
{
    free_all_strings();
    for (const list_stanza_t &row : kListStanzas)
        free_kvlist(row.list);
}

/* The run over the 3.9 file: its path, its recovery record, and the signal
 * mask to give back. */
static const char *runOutputPath = nullptr;
static runjournal_t runJournal = {-1, {0}, 0, 0, 0};
static bool runJournalOpen = false;
static bool runSignalsBlocked = false;
static sigset_t runSavedMask;

/* The cause of a failed edit, from the output handle's recorded error. */
static void noteEditCause(void)
{
    stanzaFile *out = migration_state.outFile;
    if (out == nullptr || out->lastError == nullptr)
        return;
    const char *path = runOutputPath ? runOutputPath : "the 3.9 file";
    int cause = stzLastSystemError(out);
    if (cause != 0)
        noteCause("%s: cannot %s '%s': %s", kProgram,
                  out->lastError == stzGetErrorDescription(STZ_ERR_READ) ? "read" : "write", path,
                  strerror(cause));
    else
        noteCause("%s: cannot edit '%s': %s", kProgram, path, out->lastError);
}

/* Ends the run: on success the record goes once the file is synced, on
 * failure the file gets its original bytes back; then the state is released
 * and the file closed, the signals that arrived meanwhile are taken, and the
 * cause of a failure is said.  Gives the status back. */
static int finish(int status)
{
    stanzaFile *out = migration_state.outFile;
    if (status != 0)
        noteEditCause();
    if (runJournalOpen) {
        int fd = fileno(out->stream);
        fflush(out->stream);
        if (status == 0 && runjournal_commit(&runJournal, fd) != 0) {
            noteCause("%s: cannot sync '%s': %s", kProgram, runOutputPath, strerror(errno));
            status = 1;
        }
        if (status != 0)
            runjournal_rollback(&runJournal, fd, kProgram);
        runJournalOpen = false;
    }
    free_all_data();
    stzFileClose(migration_state.outFile);
    migration_state.outFile = nullptr;
    if (runSignalsBlocked) {
        /* A stop signal that came during the run has done its work (the
         * rollback); taken here, it does not kill the process when the mask
         * is given back. */
        sigset_t stops;
        sigemptyset(&stops);
        for (int sig : kStopSignals)
            sigaddset(&stops, sig);
        const struct timespec now = {0, 0};
        while (sigtimedwait(&stops, nullptr, &now) > 0) {
        }
        sigprocmask(SIG_SETMASK, &runSavedMask, nullptr);
        runSignalsBlocked = false;
    }
    if (status != 0 && !failureCause.empty())
        fprintf(stderr, "%s\n", failureCause.c_str());
    failureCause.clear();
    runOutputPath = nullptr;
    return status;
}

/* The 3.9 path must name a regular file that is neither 3.7 input. */
static bool refusedOutput(const struct stat &out, const char *outputPath, const char *viduvivPath,
                          const char *zqPath)
{
    if (!S_ISREG(out.st_mode)) {
        noteCause("%s: cannot edit '%s': not a regular file", kProgram, outputPath);
        return true;
    }
    for (const char *input : {viduvivPath, zqPath}) {
        struct stat in;
        if (stat(input, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
            noteCause("%s: cannot edit '%s': it is the 3.7 file '%s'", kProgram, outputPath, input);
            return true;
        }
    }
    return false;
}

/* Step 6: the proxy's authentication methods from the four 3.7 settings. */
static int writeAuthentication(void)
{
    unsigned char *switches[] = {&MS.https_forms_auth, &MS.enable_http_auth,
                                 &MS.enable_http_auth_forms};
    for (unsigned char *value : switches)
        if (isNotThereValue(value, CFG_TYPE_BOOL))
            *value = 0;

    static const char *const kHttp = "http";
    static const char *const kNone = "none";
    if (MS.enable_http_auth && MS.http_auth_headers.count > 0 &&
        remapStanzaEntry("drel", "http-headers-auth", CFG_TYPE_TEXT, &kHttp, 1))
        return 1;
    if (remapStanzaEntry("token", "token-auth", CFG_TYPE_TEXT, &kNone, 1) ||
        remapStanzaEntry("forms", "forms-auth", CFG_TYPE_TEXT, &kNone, 1) ||
        remapStanzaEntry("ba", "ba-auth", CFG_TYPE_TEXT, &kNone, 1))
        return 1;

    /* The 3.9 login entry was written above with the letters as read. */
    strToLower(MS.vovu_login_error_page);
    bool tokenPage = MS.vovu_login_error_page != nullptr &&
                     strstr(MS.vovu_login_error_page, "tokenlogin.html") != nullptr;

    const authn_row_t &row = kAuthnDecision[(tokenPage ? 8 : 0) + (MS.https_forms_auth ? 4 : 0) +
                                            (MS.enable_http_auth ? 2 : 0) +
                                            (MS.enable_http_auth_forms ? 1 : 0)];
    if (row.tokenAuth && remapStanzaEntry("token", "token-auth", CFG_TYPE_TEXT, &row.tokenAuth, 1))
        return 1;
    if (row.formsAuth && remapStanzaEntry("forms", "forms-auth", CFG_TYPE_TEXT, &row.formsAuth, 1))
        return 1;
    if (row.baAuth && remapStanzaEntry("ba", "ba-auth", CFG_TYPE_TEXT, &row.baAuth, 1))
        return 1;
    return 0;
}

int migrate37conffiles(const char *viduvivPath, const char *zqPath, const char *outputPath)
{
    failureCause.clear();
    /* An input given as the 3.9 path, or a device or folder, is refused
     * before anything is read or written (a device could be read for ever). */
    struct stat target;
    if (stat(outputPath, &target) == 0 && refusedOutput(target, outputPath, viduvivPath, zqPath))
        return finish(1);

    int status = readConfigFiles(viduvivPath, zqPath);
    if (status != 0)
        return finish(status); /* the values read before the failure are released too */

    int code = 0;
    migration_state.outFile = stzFileOpen(outputPath, STZ_READ_WRITE, &code);
    if (migration_state.outFile == nullptr || code != 0) {
        int cause = errno;
        noteCause("%s: cannot %s '%s': %s", kProgram, openVerb(code), outputPath,
                  strerror(cause));
        ZQ_REPORT(kUnit, "%s%d", ZQ_MSG_CONFIG_OPEN_FAILED, outputPath, code);
        return finish(code != 0 ? code : STZ_ERR_OPEN);
    }
    stanzaFile *out = migration_state.outFile;
    runOutputPath = outputPath;
    int fd = fileno(out->stream);
    /* The file that was opened is the one checked (it may have been swapped
     * since the check above). */
    if (fstat(fd, &target) != 0 || refusedOutput(target, outputPath, viduvivPath, zqPath))
        return finish(1);

    /* From here the file is only ever wholly migrated or as it was. */
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : kStopSignals)
        sigaddset(&stops, sig);
    if (sigprocmask(SIG_BLOCK, &stops, &runSavedMask) == 0)
        runSignalsBlocked = true;
    switch (runjournal_recover(fd, outputPath, kProgram)) {
    case RUNJOURNAL_NONE:
        break;
    case RUNJOURNAL_RESTORED:
        /* The stream's buffer holds what the file was before the restore. */
        fflush(out->stream);
        stzMoveFirstStanza(out);
        break;
    case RUNJOURNAL_REFUSED:
        return finish(1); /* the module has said why */
    default:
        noteCause("%s: cannot restore '%s' from its recovery record: %s", kProgram, outputPath,
                  strerror(errno));
        return finish(1);
    }
    int begun = runjournal_begin(&runJournal, fd, outputPath, kProgram);
    if (begun == RUNJOURNAL_NO_PLACE)
        return finish(1); /* the module has said why */
    if (begun != 0) {
        noteCause("%s: cannot create a recovery record for '%s': %s", kProgram, outputPath,
                  strerror(errno));
        return finish(1);
    }
    runJournalOpen = true;

    /* The lists, each with the entries that 3.9 does not take removed. */
    for (const list_stanza_t &row : kListStanzas) {
        for (const char *const *key = row.removed; key != nullptr && *key != nullptr; ++key)
            delete_kvlist_entry(row.list, *key);
        if (transferAllEntries(out, row.stanza39, row.list))
            return finish(1);
    }

    /* The single values; a value that is not there is skipped. */
    for (const output_value_t &row : kOutputValues) {
        if (row.rule == VALUE_INVERTED) {
            auto *flag = static_cast<unsigned char *>(row.field);
            if (!isNotThereValue(flag, CFG_TYPE_BOOL))
                *flag = *flag ? 0 : 1;
        }
        if (row.rule == VALUE_FAILOVER) {
            auto *flag = static_cast<unsigned char *>(row.field);
            if (isNotThereValue(flag, CFG_TYPE_BOOL))
                *flag = 0;
            const char *text = *flag ? "both" : "none";
            if (remapStanzaEntry(row.stanza, row.entry, CFG_TYPE_TEXT, &text, 1))
                return finish(1);
            continue;
        }
        if (remapStanzaEntry(row.stanza, row.entry, row.type, row.field, 1))
            return finish(1);
    }

    /* The replicas, each inserted in front of the line the last write left
     * the cursor on. */
    if (MS.ldap_replica != nullptr) {
        for (char **replica = MS.ldap_replica; *replica != nullptr; ++replica)
            if (remapStanzaEntry("ldap", "ldap-replica", CFG_TYPE_TEXT, replica, 0))
                return finish(1);
    }

    if (writeAuthentication())
        return finish(1);
    return finish(0);
}
