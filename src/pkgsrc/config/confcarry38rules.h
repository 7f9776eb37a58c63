/*
 * confcarry38rules.h - the 3.8 rewriter's line rules and the blocks they
 * insert, as data.
 *
 * The rules are tried in table order on each piece of a line (at most 1023
 * bytes, as a 1024-byte line buffer reads it); the first that matches
 * decides.  Most rules only put a fixed block before or after the line, or
 * a fixed text in its place: those say so here (`action`, `block`,
 * `text`) and need no code.  The few that truly differ (OWN_CODE: rules 1,
 * 2, 4, 12, 13 and 15) are written out in the pass.
 *
 * Every anchor but a stanza header's holds a search key of kSkipKeyLen
 * bytes (see skipsearch.h): a line that holds no key and does not start
 * with "[" matches no rule.
 */
#ifndef ZQ_CONFCARRY38RULES_H
#define ZQ_CONFCARRY38RULES_H

#include "skipsearch.h"

#include <stddef.h>
#include <stdint.h>

#include <string_view>

/* Inserted blocks, one quoted item per row, written in order. */
inline constexpr std::string_view kBlock1[] = {
    "# This parameter specifies the maximum number of bytes to\n",
    "# read in as content from the body of requests for use in\n",
    "# dynurl, authentication, and request caching.\n",
    "#\n",
    "# 1) This impacts dynurl because the query portion of a\n",
    "#    POST request URI is contained in the request body.\n",
    "#\n",
    "# 2) This impacts forms authentication, because this limits\n",
    "#    the size of the POST data that will be processed\n",
    "#    when performing such authentication\n",
    "#\n",
    "# 3) This affects the amount of data that quorvex will cache\n",
    "#    for users who must authenticate before their request can be\n",
    "#    fulfilled. This affects all request that have bodies\n",
    "#    (POSTs, PUTs, etc.).\n",
    "#\n",
};

inline constexpr std::string_view kBlock2[] = {
    "\n",
    "# When a user is prompted to authenticate before a request\n",
    "# can be fullilled, the data from that request is cached\n",
    "# for processing afer the completion of the authentication.\n",
    "# The maximum amount of data cached per request is determined\n",
    "# by request-max-cache.\n",
    "# If you want to ensure that you will be caching all of\n",
    "# request-body-max-read worth of the body of request, you\n",
    "# must account for the maximum size of all the other request\n",
    "# components in this value.\n",
    "# Example: if you want to cache 2048 bytes of request bodies\n",
    "# and you anticipate that the maximum size of all request headers\n",
    "# and cookies will be 4096 bytes, you would:\n",
    "# 1)  set request-body-max-read = 2048\n",
    "# 2)  set request-max-cache = 2048 + 4096 = 6144\n",
    "request-max-cache = 8192\n\n",
};

/* The new stanzas [uraf-ad] and [uraf-tesselar], before [ssl]. */
inline constexpr std::string_view kBlock5[] = {
    "\n",
    "[uraf-ad]\n",
    "###############################\n",
    "# Active Directory Configuration Settings\n",
    "###############################\n",
    "\n",
    "ad-server-config = < AD registry config file for HV>\n",
    "bind-id = <identity for current server\n",
    "bind-pwd = <pwd for current server\n\n",
    "[uraf-tesselar]\n",
    "###############################\n",
    "# Tesselar Configuration Settings\n",
    "###############################\n",
    "\n",
    "tesselar-server-config = <Tesselar registry config file for HV\n",
    "bind-id = <identity for current server\n",
    "bind-pwd = <pwd for current server\n\n",
};

/* The new stanza [reauthentication], before [authentication-mechanisms]. */
inline constexpr std::string_view kBlock6[] = {
    "\n",
    "[reauthentication]\n",
    "#-------------------------\n",
    "# REAUTHENTICATION\n",
    "#-------------------------\n\n",
    "# Prompt users to reauthenticate if their entry in the Quorvex\n",
    "# credential cache has timed out due to inactivity\n",
    "#\n",
    "# If set to 'no', entries in the cache will be deleted when the\n",
    "# inactive time out is reached.\n",
    "#\n",
    "# If set to 'yes', entries in the cache will be retained until the\n",
    "# cache lifetime timeout is reached. If the inactivity timeout has\n",
    "# been reached and the client mkes another request before the cache\n",
    "# lifetime timeout is reached, they will be prompted to reauthenticate.\n\n",
    "reauth-for-inactive = no\n\n",
    "# Reset the lifetime timer for Quorvex credential cache entries\n",
    "# following successful reauthentication.\n",
    "# This applies to reauthentication resulting from either inactivity or\n",
    "# from security policy\n",
    "reauth-reset-lifetime = no\n\n",
    "# Time in seconds that the credential cache entry lifetime timer should\n",
    "# be extended to allow clients to complete a reauthentication.\n",
    "# A value of 0 indicate that the lifetime timer will not be extended.\n",
    "# This applies to any clients who are required to log in who\n",
    "# already have an existing cache entry, including clients stepping up and\n",
    "# clients performing reauthentication resulting from either inactivity or\n",
    "# from security policy.\n",
    "reauth-extend-lifetime = 0\n\n",
};

/* Commented switch-user libraries, before [ssl-qop]. */
inline constexpr std::string_view kBlock7[] = {
    "\n",
    "# SWITCH USER\n",
    "#su-password    = <su-password-library>\n",
    "#su-token-card   = <su-token-card-library>\n",
    "#su-http-request = <su-http-request-library>\n",
    "#su-cdsso        = <su-cdsso-library>\n",
};

/* allow-backend-domain-cookies and user-session-ids, before [content]. */
inline constexpr std::string_view kBlock8[] = {
    "\n",
    "#-------------------------\n",
    "# SENDING DOMAIN COOKIES\n",
    "#-------------------------\n\n",
    "# Allow quorvex to send domain cookies from a back-end to a client.\n",
    "# If set to no, then quorvex will filter the cookies and only allow\n",
    "# valid ones to be set as host cookies. If set t yes, all domain\n",
    "# cookies will be permitted\n",
    "allow-backend-domain-cookies = no\n\n",
    "#-------------------------\n",
    "# USER SESSION IDS\n",
    "#-------------------------\n",
    "# Enable/disable the creation and handling of user session ids.\n",
    "user-session-ids = yes\n\n",
};

/* login-success, before the logout page's comment. */
inline constexpr std::string_view kBlock9[] = {
    "\n",
    "# Page displayed after successful login\n",
    "login-success = login.html\n\n",
};

/* switch-user, before [cgi]. */
inline constexpr std::string_view kBlock10[] = {
    "\n",
    "# Switch user management form\n",
    "switch-user = switchuser.html\n",
};

/* The new stanza [filter-content-types], before [script-filtering]. */
inline constexpr std::string_view kBlock11[] = {
    "\n",
    "[filter-content-types]\n",
    "#\n",
    "# Document content types that the server will filter in responses from\n",
    "# junctioned servers\n",
    "#\n",
    "# Format is:\n",
    "#    type = type-name\n",
    "#\n",
    "type = text/html\n",
    "type = text/vnd.wap.wml\n",
    "\n",
};

/* suppress-server-identity, before [ldap]. */
inline constexpr std::string_view kBlock21[] = {
    "#----------------------\n",
    "# SUPPRESSING SERVER IDENTITY\n",
    "#----------------------\n",
    "# The \"Server: Quorvex/version.number\" line for http requests can\n",
    "# be suppressed by setting this to \"yes.\" It may be desirable to \n",
    "# hide this information.\n",
    "suppress-server-identity = no\n",
    "\n",
};

/* The CRL cache entries, before the LDAP block's comment. */
inline constexpr std::string_view kBlock22[] = {
    "\n",
    "# The maximum number of entries in the Nimbrel CRL cache\n",
    "# (must be > 0 to initialize CRL Caching)\n",
    "nmr-crl-cache-size = 0\n",
    "\n",
    "# Lifetime timeout for individual entries in the Nimbrel CRL cache \n",
    "# (range: 0-86400 secs)\n",
    "nmr-crl-cache-entry-lifetime = 0\n",
    "\n",
};

/* max-quorvex-header-size, after io-buffer-size. */
inline constexpr std::string_view kBlock23[] = {
    "\n",
    "# Maximum size, in bytes, of Quorvex generated HTTP Headers.\n",
    "# Headers over this size will be split across multiple\n",
    "# HTTP Headers.  A value of 0 disables this support.\n",
    "max-quorvex-header-size = 0\n",
};

/* The new, empty stanza [failover-attributes], before [e-community-sso]. */
inline constexpr std::string_view kBlock24[] = {
    "[failover-attributes]\n",
    "# Attributes from the user's credential that should be preserved through\n",
    "# failover.\n",
    "# The format of these entries is:\n",
    "#     attribute = <attribute-name>\n",
    "\n",
};

enum rule38Match {
    RULE_IS,       /* the whole piece, newline included, equals the anchor */
    RULE_CONTAINS  /* the anchor occurs anywhere in the piece */
};

enum rule38Action {
    BLOCK_BEFORE, /* the block, then the line */
    BLOCK_AFTER,  /* the line, then the block */
    REPLACE,      /* `text` in the line's place */
    OWN_CODE      /* written out in the pass */
};

struct rule38_t {
    int number;
    rule38Match match;
    std::string_view anchor;
    /* kSkipKeyLen bytes of the anchor that configuration text rarely holds:
     * the window of the anchor whose last pair is rare and whose common
     * pairs (such as "er", "or", "e ") come early, since a key's last pair
     * makes the search stop and compare, and its later pairs make it take
     * short steps.  Chosen by counting both on generated configuration
     * files; "for", "port", "default", "max-" and "-name" are everywhere in
     * them.  Empty for a stanza header, found by its "[". */
    std::string_view key;
    rule38Action action;
    const std::string_view *block;
    size_t blockSize;
    std::string_view text;
};

#define ZQ_BLOCK(b) b, sizeof b / sizeof b[0]

/* In the order they are tried; the first match decides. */
inline constexpr rule38_t kRules38[] = {
    {1, RULE_IS, "# POST REQUESTS\n", "REQUESTS", OWN_CODE, ZQ_BLOCK(kBlock1), {}},
    {2, RULE_CONTAINS, "post-max-read =", "post-max", OWN_CODE, ZQ_BLOCK(kBlock2), {}},
    {3, RULE_CONTAINS, "# By default, the string 'Halvane' is used.\n", "ring 'Ha", REPLACE, nullptr, 0,
     "# By default, the string 'Verimont' is used.\n"},
    {4, RULE_CONTAINS, "basic-auth-realm =", "ic-auth-", OWN_CODE, nullptr, 0, "#basic-auth-realm = Verimont\n"},
    {5, RULE_IS, "[ssl]\n", "", BLOCK_BEFORE, ZQ_BLOCK(kBlock5), {}},
    {6, RULE_IS, "[authentication-mechanisms]\n", "", BLOCK_BEFORE, ZQ_BLOCK(kBlock6), {}},
    {7, RULE_IS, "[ssl-qop]\n", "", BLOCK_BEFORE, ZQ_BLOCK(kBlock7), {}},
    {8, RULE_IS, "[content]\n", "", BLOCK_BEFORE, ZQ_BLOCK(kBlock8), {}},
    {9, RULE_IS, "# Page displayed after successful logout\n", "uccessfu", BLOCK_BEFORE, ZQ_BLOCK(kBlock9), {}},
    {10, RULE_IS, "[cgi]\n", "", BLOCK_BEFORE, ZQ_BLOCK(kBlock10), {}},
    {11, RULE_IS, "[script-filtering]\n", "", BLOCK_BEFORE, ZQ_BLOCK(kBlock11), {}},
    {12, RULE_CONTAINS, "bind-pwd =", "bind-pwd", OWN_CODE, nullptr, 0, {}},
    {13, RULE_CONTAINS, "hv-user-name =", "v-user-n", OWN_CODE, nullptr, 0, {}}, /* not "er-name ": server-name */
    {14, RULE_CONTAINS, "# File containing Halvane configuration info\n", "ing Halv", REPLACE, nullptr, 0,
     "# File containing Verimont configuration info\n"},
    {15, RULE_CONTAINS, "# By default, Quorvex records the size of filtered pages", "ered pag", OWN_CODE, nullptr,
     0, " "},
    {16, RULE_CONTAINS, "log-filtered-pages", "ered-pag", REPLACE, nullptr, 0, " "},
    {17, RULE_CONTAINS, "# The TCP port for the listener.", "The TCP ", REPLACE, nullptr, 0, " "},
    {18, RULE_CONTAINS, "tcp-port =", "tcp-port", REPLACE, nullptr, 0, " "},
    {19, RULE_CONTAINS, "# The UDP port for the listener.", "The UDP ", REPLACE, nullptr, 0, " "},
    {20, RULE_CONTAINS, "udp-port", "udp-port", REPLACE, nullptr, 0, " "},
    {21, RULE_IS, "[ldap]\n", "", BLOCK_BEFORE, ZQ_BLOCK(kBlock21), {}},
    {22, RULE_CONTAINS, "# The following block of entries enables the configuration of an LDAP", "ng block",
     BLOCK_BEFORE, ZQ_BLOCK(kBlock22), {}},
    {23, RULE_CONTAINS, "io-buffer-size", "io-buffe", BLOCK_AFTER, ZQ_BLOCK(kBlock23), {}},
    {24, RULE_IS, "[e-community-sso]\n", "", BLOCK_BEFORE, ZQ_BLOCK(kBlock24), {}},
};

#undef ZQ_BLOCK

inline constexpr size_t kRule38Count = sizeof kRules38 / sizeof kRules38[0];

/* The number a piece gets when no rule matches it: copied unchanged. */
inline constexpr int kNoRule38 = 25;

constexpr bool isStanzaRule38(const rule38_t &rule)
{
    return rule.match == RULE_IS && rule.anchor[0] == '[';
}

/* What the pass relies on, checked as the program is built. */
constexpr bool rules38AreSound()
{
    for (size_t i = 0; i < kRule38Count; ++i) {
        const rule38_t &rule = kRules38[i];
        /* Numbered from 1 in table order: the lowest matching bit is the
         * first match. */
        if (rule.number != static_cast<int>(i) + 1)
            return false;
        if (isStanzaRule38(rule) ? !rule.key.empty()
                                 : rule.key.size() != kSkipKeyLen ||
                                       rule.anchor.find(rule.key) == std::string_view::npos)
            return false;
        /* The stanza search looks for "[" alone: no key may hold one. */
        if (rule.key.find('[') != std::string_view::npos)
            return false;
        /* Data rules carry what they write. */
        if ((rule.action == BLOCK_BEFORE || rule.action == BLOCK_AFTER) && rule.blockSize == 0)
            return false;
        if (rule.action == REPLACE && rule.text.empty())
            return false;
    }
    return true;
}
static_assert(rules38AreSound(), "rules numbered in order; each but a stanza header's holds a key of kSkipKeyLen "
                                 "bytes of its anchor; data rules carry their block or text");

#endif /* ZQ_CONFCARRY38RULES_H */
