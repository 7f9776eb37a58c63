/*
 * confcarry37lib.h - migration of a release-3.7 configuration (viduviv.conf
 * and zq.conf) into an existing release-3.9 configuration file.
 *
 * Calling sequence
 *     int status = migrate37conffiles(viduvivPath, zqPath, outputPath);
 *     (0 success; 1 a refused output path, a failed edit or record, or a
 *     stop signal; otherwise the stanza library's code for zq.conf or the
 *     output file that could not be opened, or 3 for a failed read)
 *
 *     migrate37conffiles reads both 3.7 files into the one migration state
 *     (readConfigFiles), opens the output file read-write under its
 *     exclusive lock, writes the 13 lists, the single values, the LDAP
 *     replicas and the authentication methods, and releases the state and
 *     the file on every path.  The 3.7 files are only ever read.
 *
 *     The output file is changed wholly or not at all: before the first
 *     edit its bytes go into a recovery record (runjournal.h); a failure, or
 *     SIGINT, SIGTERM or SIGHUP (blocked during the edits and looked for
 *     between them), puts them back in place and ends with status 1; a
 *     record left by a killed run is applied first by the next run.  A 3.9
 *     path that is not a regular file, or that names either 3.7 file under
 *     any spelling or link, is refused with status 1 before anything is
 *     read.  A read failure of a 3.7 file ends the run with code 3, and so
 *     does a viduviv.conf that cannot be opened (a run that carried none of
 *     its values would look like success); a failed read is never taken
 *     for a missing value or stanza.  Every
 *     failure ends with one line on standard error naming the file and the
 *     reason.
 *
 * Error channel
 *     Status codes, and reports through the serviceability library under the
 *     name "src/pkgsrc/config/confcarry37lib": 0x38ad509a (a file cannot be
 *     opened), 0x38ad509c via the item loader (an entry is missing),
 *     0x38ad51d1 (the stanza library refused a list load or a write),
 *     0x38ad51d2 (an item type that cannot be marked or written).
 *
 * The migration state
 *     One program-wide record, `migration_state`, zero before reading.
 *     After readConfigFiles every single value holds what the 3.7 file had
 *     or the not-there value of its kind: null for a text or text list,
 *     0xdeadbeef for an integer, 0xFF for a boolean byte.  It owns every
 *     text, text list and key/value list in it; free_all_data releases them
 *     all and leaves the record empty again.
 */
#ifndef ZQ_CONFCARRY37LIB_H
#define ZQ_CONFCARRY37LIB_H

#include "cfgfile.h"
#include "stanza.h"

#include <stdint.h>

/* Not-there values of the item types that can be marked. */
#define NOT_THERE_INT16 0xFFFFu
#define NOT_THERE_INT32 ((int32_t)0xdeadbeefu)
#define NOT_THERE_BOOL  0xFFu

typedef struct migration_state_t {
    /* Texts (type 0): owned copies, null when not there. */
    char *logclientid;
    char *unixUser;
    char *unixGroup;
    char *tcptimeout;
    char *http_port;
    char *ver_clients;
    char *ssl_http_port;
    char *vovu_logout_page;
    char *vovu_passwd_page;
    char *vovu_passwd_exp_page;
    char *vovu_acct_locked_page;
    char *vovu_passwd_rep_success_page;
    char *vovu_passwd_rep_failure_page;
    char *vovu_help_page;
    char *vovu_next_token_page;
    char *vovu_login_error_page;
    char *stepup_login_error_page;
    char *docroot;
    char *serverroot;
    char *errordir;
    char *basic_auth_passwd;
    char *jctdbname;
    char *dynurl_config_file;
    char *jmt_config_file;
    char *reqlogpath;
    char *reflogpath;
    char *agentlogpath;
    char *userdir;
    char *dirindexstr;
    char *diriconstr;
    char *backiconstr;
    char *unkiconstr;
    char *ldap_keyfile;
    char *ldap_keyfile_dn;
    char *ldap_keyfile_pwd;

    /* Text list (type 8): null-ended array of owned texts; null when not there. */
    char **ldap_replica;

    /* Signed 32-bit integers (type 5). */
    int32_t sslV2Timeout;
    int32_t sslV3Timeout;
    int32_t aznlogsize;
    int32_t aznlogflush;
    int32_t sslCacheMaxSessions;
    int32_t sslCacheTimeout;
    int32_t sslCacheInactiveTimeout;
    int32_t max_incoming;
    int32_t init_connection_timeout;
    int32_t post_max_read;
    int32_t tcp_junction_timeout;
    int32_t ssl_junction_timeout;
    int32_t cgi_timeout;
    int32_t jct_ping_time;
    int32_t logsize;
    int32_t logflush;
    int32_t failover_cookie_lifetime;
    int32_t authtoken_lifetime;
    int32_t ldap_max_search;

    /* Booleans (type 7), one byte: 0 no, 1 yes, 0xFF not there.  Not C++
     * bool, which may hold no third value. */
    unsigned char aznlogaudit;
    unsigned char sslCookieSessions;
    unsigned char allow_http;
    unsigned char https_forms_auth;
    unsigned char enable_http_auth;
    unsigned char enable_http_auth_forms;
    unsigned char enable_multiplex_proxy_agents;
    unsigned char allow_ssl;
    unsigned char allow_qop_mgmt;
    unsigned char script_filtering;
    unsigned char logrequests;
    unsigned char logreferers;
    unsigned char logagents;
    unsigned char loggmttime;
    unsigned char use_failover_cookies;
    unsigned char ldap_cache_enabled;
    unsigned char ldap_prefer_rw_svr;
    unsigned char ldap_auth_use_compare;
    unsigned char ldap_ssl_enabled;

    /* The 13 list stanzas of zq.conf; empty (count 0, no array) when the
     * stanza was missing, had no entries or could not be read. */
    kvlist_t authn_levels;
    kvlist_t authn_mechs;
    kvlist_t cdsso_peers;
    kvlist_t icons;
    kvlist_t encodings;
    kvlist_t http_types;
    kvlist_t def_qop_mgmt_lines;
    kvlist_t hosts_qop_mgmt_lines;
    kvlist_t network_qop_mgmt_lines;
    kvlist_t supported_schemes;
    kvlist_t url_filter_lines;
    kvlist_t inheritenv_lines;
    kvlist_t http_auth_headers;

    /* The 3.9 output file while it is written; null otherwise. */
    stanzaFile *outFile;
} migration_state_t;

/* The one migration state of the run. */
extern migration_state_t migration_state;

/* Reading */

/* Fills the migration state from the two 3.7 files; returns 0, 3
 * (STZ_ERR_READ) when viduviv.conf cannot be opened or either file cannot be
 * read, or the open code of zq.conf when its lists cannot be opened (values
 * read so far stay in the state). */
int readConfigFiles(const char *viduvivPath, const char *zqPath);

/* Loads the named stanza of the open file into the list, last entry in
 * slot 0.  A missing or empty stanza leaves the list as it was; a stanza
 * error leaves it empty, after a report.  A failed read, wherever it is
 * met, is also kept for readConfigFiles, which then fails. */
void loadAllEntries(stanzaFile *file, const char *stanza, kvlist_t *list);

/* Stores the not-there value of the item type into the field (types 0, 3,
 * 5, 7, 8); another type is reported and leaves the field as it was. */
void setNotThereValue(void *field, int type);

/* True when the field holds the not-there value of the item type; another
 * type is reported and counts as there. */
bool isNotThereValue(const void *field, int type);

/* Releases every key, value and the array; the list is then empty. */
void free_kvlist(kvlist_t *list);

/* Writing */

/* The whole migration; see the calling sequence above. */
int migrate37conffiles(const char *viduvivPath, const char *zqPath, const char *outputPath);

/* Writes one value (pointer to its field, or to a local text for the
 * derived values) into migration_state.outFile: nothing when not there,
 * else add-or-replace (addOrReplace non-zero) or insert at the cursor
 * (zero).  Returns 0 written or skipped, 1 on failure (reported). */
int remapStanzaEntry(const char *stanza, const char *entry, int type, const void *value,
                     int addOrReplace);

/* Inserts the list's entries at the head of the stanza, in their 3.7
 * order (the list holds them last first); an empty list touches nothing.
 * Returns 0, or 1 on failure (reported). */
int transferAllEntries(stanzaFile *file, const char *stanza, kvlist_t *list);

/* Removes the first entry from slot 0 up whose key matches, ignoring ASCII
 * case; one entry per call. */
void delete_kvlist_entry(kvlist_t *list, const char *key);

/* Lower-cases the ASCII letters of the text in place. */
void strToLower(char *text);

/* Releases everything the migration state owns and empties it. */
void free_all_data(void);

#endif /* ZQ_CONFCARRY37LIB_H */
