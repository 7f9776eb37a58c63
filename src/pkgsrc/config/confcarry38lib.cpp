/*
 * confcarry38lib.cpp - the 3.8 to 3.9 quorvexd.conf rewriter: the pass and
 * its ordered line rules with their inserted blocks.
 */
#include "confcarry38lib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

/* A 1024-byte line buffer holds at most 1023 bytes and the terminator. */
const size_t kPieceMax = 1023;
const size_t kInSize = 128 * 1024;
const size_t kOutSize = 128 * 1024;
const int kPendingMax = 64;
const uint64_t kSyncStep = 4 * 1024 * 1024;

/* "hv-user-pwd = " + the rest of a piece (at most 1022 bytes) + "\n". */
const size_t kPasswordMax = 14 + kPieceMax + 1;

struct Pass {
    int in = -1;
    int out = -1;
    std::unique_ptr<char[]> ibuf{new char[kInSize]};
    size_t istart = 0;     /* first unread byte */
    size_t iend = 0;       /* end of the bytes read so far */
    size_t keepFrom = 0;   /* [keepFrom, istart): read, to be copied unchanged */
    bool eof = false;
    std::unique_ptr<char[]> obuf{new char[kOutSize]};
    size_t oused = 0;
    /* Output queued but not yet written: runs of the input buffer and
     * texts in obuf. */
    struct iovec pending[kPendingMax];
    int npending = 0;
    bool lastInObuf = false; /* the last queued piece ends at obuf + oused */
    bool failed = false;   /* a read or write failed: the pass stops */
    int readError = 0;     /* errno of the failed read, else 0 */
    int writeError = 0;    /* errno of the failed write, else 0 */
    bool syncAhead = false; /* the output is a new file that will be fsync-ed */
    uint64_t outBytes = 0;  /* written so far */
    uint64_t startedTo = 0; /* disk writes started for [0, startedTo) */
    char password[kPasswordMax];
    size_t passwordLen = 0; /* 0: no bind-pwd line remembered yet */
    /* The stanza search's last answer, kept while the buffer stays put: no
     * stanza header starts in [stanzaFrom, stanzaAt), and one starts at
     * stanzaAt unless that is kNone. */
    bool stanzaKnown = false;
    size_t stanzaFrom = 0;
    size_t stanzaAt = 0;
    uint32_t stanzaRule = 0;
};

const size_t kNone = SIZE_MAX;

/* Writes the pending pieces with as few calls as the system allows; a
 * failure marks the pass. */
void flushOut(Pass &p)
{
    struct iovec *next = p.pending;
    int left = p.npending;
    while (left > 0 && !p.failed) {
        ssize_t done = writev(p.out, next, left);
        if (done < 0) {
            if (errno != EINTR) {
                p.failed = true;
                p.writeError = errno;
            }
            continue;
        }
        size_t written = static_cast<size_t>(done);
        p.outBytes += written;
        while (left > 0 && written >= next->iov_len) {
            written -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + written;
            next->iov_len -= written;
        }
    }
    p.npending = 0;
    p.lastInObuf = false;
    p.oused = 0;
    /* Start the disk writes of what is done while the pass goes on, so
     * that the final fsync waits only for the last stretch. */
#ifdef SYNC_FILE_RANGE_WRITE
    if (p.syncAhead && p.outBytes - p.startedTo >= kSyncStep) {
        sync_file_range(p.out, static_cast<off_t>(p.startedTo), static_cast<off_t>(p.outBytes - p.startedTo),
                        SYNC_FILE_RANGE_WRITE);
        p.startedTo = p.outBytes;
    }
#endif
}

/* Queues data for the output.  Long runs of copied lines are queued where
 * they lie in the input buffer (flushed before that buffer moves); short
 * texts are copied into the output buffer, since they may not outlive the
 * call. */
void put(Pass &p, const char *data, size_t n)
{
    if (n == 0)
        return;
    bool direct = n >= kOutSize / 4;
    if (p.npending >= kPendingMax - 1 || (!direct && n > kOutSize - p.oused))
        flushOut(p);
    if (!direct) {
        char *at = p.obuf.get() + p.oused;
        memcpy(at, data, n);
        p.oused += n;
        /* Texts queued one after another in obuf go out as one piece. */
        if (p.lastInObuf) {
            p.pending[p.npending - 1].iov_len += n;
            return;
        }
        data = at;
    }
    p.lastInObuf = !direct;
    p.pending[p.npending].iov_base = const_cast<char *>(data);
    p.pending[p.npending].iov_len = n;
    ++p.npending;
}

void put(Pass &p, std::string_view text)
{
    put(p, text.data(), text.size());
}

/* Writes the lines read so far that are copied unchanged. */
void putKept(Pass &p, size_t upTo)
{
    put(p, p.ibuf.get() + p.keepFrom, upTo - p.keepFrom);
    p.keepFrom = upTo;
}

/* Moves the unread bytes to the front and reads more after them. */
void refill(Pass &p)
{
    putKept(p, p.istart);
    /* The queued runs point into the buffer about to move. */
    flushOut(p);
    p.keepFrom = 0;
    size_t left = p.iend - p.istart;
    memmove(p.ibuf.get(), p.ibuf.get() + p.istart, left);
    p.istart = 0;
    p.iend = left;
    p.stanzaKnown = false;
    while (!p.eof && !p.failed && p.iend < kInSize) {
        ssize_t got = read(p.in, p.ibuf.get() + p.iend, kInSize - p.iend);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            p.failed = true;
            p.readError = errno;
        } else if (got == 0) {
            p.eof = true;
        } else {
            p.iend += static_cast<size_t>(got);
            return;
        }
    }
}

/*
 * The next piece: up to and including a newline, at most 1023 bytes, or
 * what is left before the end of the input.  The pointer stays valid until
 * the next call.  False at the end of the input or after a failed read.
 */
bool nextPiece(Pass &p, const char *&piece, size_t &len)
{
    for (;;) {
        size_t avail = p.iend - p.istart;
        size_t span = avail < kPieceMax ? avail : kPieceMax;
        const char *at = p.ibuf.get() + p.istart;
        const char *nl = static_cast<const char *>(memchr(at, '\n', span));
        if (nl != nullptr)
            len = static_cast<size_t>(nl - at) + 1;
        else if (span == kPieceMax || (p.eof && avail > 0))
            len = span;
        else if (p.eof || p.failed)
            return false;
        else {
            refill(p);
            continue;
        }
        piece = at;
        p.istart += len;
        return true;
    }
}

/* ---- The rules ---------------------------------------------------------- */

/* Inserted blocks, one quoted item per row, written in order. */
const std::string_view kBlock1[] = {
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

const std::string_view kBlock2[] = {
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
const std::string_view kBlock5[] = {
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
const std::string_view kBlock6[] = {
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
const std::string_view kBlock7[] = {
    "\n",
    "# SWITCH USER\n",
    "#su-password    = <su-password-library>\n",
    "#su-token-card   = <su-token-card-library>\n",
    "#su-http-request = <su-http-request-library>\n",
    "#su-cdsso        = <su-cdsso-library>\n",
};

/* allow-backend-domain-cookies and user-session-ids, before [content]. */
const std::string_view kBlock8[] = {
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
const std::string_view kBlock9[] = {
    "\n",
    "# Page displayed after successful login\n",
    "login-success = login.html\n\n",
};

/* switch-user, before [cgi]. */
const std::string_view kBlock10[] = {
    "\n",
    "# Switch user management form\n",
    "switch-user = switchuser.html\n",
};

/* The new stanza [filter-content-types], before [script-filtering]. */
const std::string_view kBlock11[] = {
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
const std::string_view kBlock21[] = {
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
const std::string_view kBlock22[] = {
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
const std::string_view kBlock23[] = {
    "\n",
    "# Maximum size, in bytes, of Quorvex generated HTTP Headers.\n",
    "# Headers over this size will be split across multiple\n",
    "# HTTP Headers.  A value of 0 disables this support.\n",
    "max-quorvex-header-size = 0\n",
};

/* The new, empty stanza [failover-attributes], before [e-community-sso]. */
const std::string_view kBlock24[] = {
    "[failover-attributes]\n",
    "# Attributes from the user's credential that should be preserved through\n",
    "# failover.\n",
    "# The format of these entries is:\n",
    "#     attribute = <attribute-name>\n",
    "\n",
};

template <size_t N> void putBlock(Pass &p, const std::string_view (&block)[N])
{
    for (std::string_view item : block)
        put(p, item);
}

enum Match {
    IS,       /* the whole piece, newline included, equals the anchor */
    CONTAINS  /* the anchor occurs anywhere in the piece */
};

/* Every anchor but a stanza header's holds a key of this many bytes. */
constexpr size_t kKeyLen = 8;

struct Rule {
    int number;
    Match match;
    std::string_view anchor;
    std::string_view key; /* kKeyLen bytes of the anchor that plain text rarely holds,
                             chosen to end in a rare pair and to hold common
                             pairs (such as "er", "or", "nt") only early on;
                             empty for a stanza header, found by its "[" */
};

/* In the order they are tried; the first match decides. */
constexpr Rule kRules[] = {
    {1, IS, "# POST REQUESTS\n", "# POST R"},
    {2, CONTAINS, "post-max-read =", "post-max"},
    {3, CONTAINS, "# By default, the string 'Halvane' is used.\n", "ring 'Ha"},
    {4, CONTAINS, "basic-auth-realm =", "basic-au"},
    {5, IS, "[ssl]\n", ""},
    {6, IS, "[authentication-mechanisms]\n", ""},
    {7, IS, "[ssl-qop]\n", ""},
    {8, IS, "[content]\n", ""},
    {9, IS, "# Page displayed after successful logout\n", "displaye"},
    {10, IS, "[cgi]\n", ""},
    {11, IS, "[script-filtering]\n", ""},
    {12, CONTAINS, "bind-pwd =", "bind-pwd"},
    {13, CONTAINS, "hv-user-name =", "v-user-n"}, /* not "er-name ": server-name */
    {14, CONTAINS, "# File containing Halvane configuration info\n", "# File c"},
    {15, CONTAINS, "# By default, Quorvex records the size of filtered pages", "y defaul"},
    {16, CONTAINS, "log-filtered-pages", "log-filt"},
    {17, CONTAINS, "# The TCP port for the listener.", "TCP port"},
    {18, CONTAINS, "tcp-port =", "tcp-port"},
    {19, CONTAINS, "# The UDP port for the listener.", "UDP port"},
    {20, CONTAINS, "udp-port", "udp-port"},
    {21, IS, "[ldap]\n", ""},
    {22, CONTAINS, "# The following block of entries enables the configuration of an LDAP", " an LDAP"},
    {23, CONTAINS, "io-buffer-size", "io-buffe"},
    {24, IS, "[e-community-sso]\n", ""},
};

constexpr size_t kRuleCount = sizeof kRules / sizeof kRules[0];

constexpr bool isStanza(const Rule &rule)
{
    return rule.match == IS && rule.anchor[0] == '[';
}

constexpr bool keysLieInTheirAnchors()
{
    for (const Rule &rule : kRules) {
        if (isStanza(rule) ? !rule.key.empty()
                           : rule.key.size() != kKeyLen || rule.anchor.find(rule.key) == std::string_view::npos)
            return false;
        /* The stanza search looks for "[" alone: no key may hold one. */
        if (rule.key.find('[') != std::string_view::npos)
            return false;
    }
    return true;
}
static_assert(keysLieInTheirAnchors(), "each rule but a stanza header's needs a key of kKeyLen bytes of its anchor");

constexpr uint32_t stanzaRules()
{
    uint32_t rules = 0;
    for (const Rule &rule : kRules)
        if (isStanza(rule))
            rules |= 1u << rule.number;
    return rules;
}

/* The whole-line stanza headers: they can match only a piece that starts with "[". */
constexpr uint32_t kStanzaRules = stanzaRules();

/*
 * Finding the keys fast (a multi-key Horspool skip over two-byte blocks):
 * look at the last two bytes of a window of kKeyLen bytes.  When that pair
 * occurs in no key, no key can end in this window or the next
 * kKeyLen - 2 ones, so the window moves kKeyLen - 1 bytes at once; when it
 * occurs in a key, the window moves just far enough to line the pair up
 * with its last place in any key.  Only a pair that ends some key (shift 0)
 * makes us compare the window with the keys.  Plain text mostly shows pairs
 * that no key holds, so most bytes are never looked at.  The stanza headers
 * are too short for such long keys; "[" is rare enough in configuration text
 * to find them by memchr instead.
 */
struct SkipTable {
    unsigned char shift[4096];
};

/* Pairs share slots of a table small enough to stay in the fastest cache;
 * pairs that share a slot share the smallest of their shifts, which is
 * always safe. */
constexpr unsigned pairIndex(unsigned char first, unsigned char second)
{
    return (first ^ second << 5) & 4095;
}

constexpr SkipTable makeSkipTable()
{
    SkipTable t{};
    for (unsigned char &shift : t.shift)
        shift = kKeyLen - 1;
    for (const Rule &rule : kRules)
        for (size_t at = 1; at < rule.key.size(); ++at) {
            unsigned pair = pairIndex(static_cast<unsigned char>(rule.key[at - 1]),
                                      static_cast<unsigned char>(rule.key[at]));
            unsigned char shift = static_cast<unsigned char>(kKeyLen - 1 - at);
            if (shift < t.shift[pair])
                t.shift[pair] = shift;
        }
    return t;
}

constexpr SkipTable kSkip = makeSkipTable();

/* The kKeyLen bytes at `at` as one number, to compare a window with all
 * keys cheaply. */
constexpr uint64_t keyValue(const char *at)
{
    uint64_t value = 0;
    for (size_t i = 0; i < kKeyLen; ++i)
        value |= uint64_t(static_cast<unsigned char>(at[i])) << (8 * i);
    return value;
}

/* The keys of the rules that have one, packed, with their rules' bits. */
struct KeyValues {
    uint64_t value[kRuleCount];
    uint32_t rule[kRuleCount];
    size_t count;
};

constexpr KeyValues makeKeyValues()
{
    KeyValues k{};
    for (const Rule &rule : kRules)
        if (!rule.key.empty()) {
            k.value[k.count] = keyValue(rule.key.data());
            k.rule[k.count] = 1u << rule.number;
            ++k.count;
        }
    return k;
}

constexpr KeyValues kKeyValues = makeKeyValues();

/* The slots of the pairs that start a key: a window whose last pair ends a
 * key but whose first pair starts none is passed over with one look. */
struct KeyStarts {
    bool starts[4096];
};

constexpr KeyStarts makeKeyStarts()
{
    KeyStarts t{};
    for (const Rule &rule : kRules)
        if (!rule.key.empty())
            t.starts[pairIndex(static_cast<unsigned char>(rule.key[0]), static_cast<unsigned char>(rule.key[1]))] =
                true;
    return t;
}

constexpr KeyStarts kKeyStarts = makeKeyStarts();

/* The rules whose key starts at `at` (kKeyLen bytes readable there). */
uint32_t keyRulesAt(const char *at)
{
    if (!kKeyStarts.starts[pairIndex(static_cast<unsigned char>(at[0]), static_cast<unsigned char>(at[1]))])
        return 0;
    uint64_t window = keyValue(at);
    uint32_t rules = 0;
    for (size_t k = 0; k < kKeyValues.count; ++k)
        if (kKeyValues.value[k] == window)
            rules |= kKeyValues.rule[k];
    return rules;
}

/* How far the window whose last byte is at s[last] may move on. */
inline size_t shiftAt(const unsigned char *s, size_t last)
{
    return kSkip.shift[pairIndex(s[last - 1], s[last])];
}

/*
 * The first place in [from, to) where a key lies wholly before `to`, with
 * the bits of its rules in `rules`; null when there is none.
 */
const char *findKey(const char *from, const char *to, uint32_t &rules)
{
    const size_t kMaxShift = kKeyLen - 1;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(from);
    const size_t n = static_cast<size_t>(to - from);
    /* `last` is the offset of the window's last byte. */
    for (size_t last = kKeyLen - 1; last < n;) {
        /* Each step waits on the loads of the one before; so look one, two
         * and three full shifts ahead at once, and take the steps that
         * follow full shifts, as most do. */
        size_t shift = shiftAt(s, last);
        if (shift == kMaxShift && last + 3 * kMaxShift < n) {
            size_t second = shiftAt(s, last + kMaxShift);
            size_t third = shiftAt(s, last + 2 * kMaxShift);
            size_t fourth = shiftAt(s, last + 3 * kMaxShift);
            shift += second != kMaxShift ? second : kMaxShift + (third != kMaxShift ? third : kMaxShift + fourth);
        }
        if (shift != 0) {
            last += shift;
            continue;
        }
        /* A pair that ends a key: compare the window with the keys. */
        const char *start = from + last - (kKeyLen - 1);
        rules = keyRulesAt(start);
        if (rules != 0)
            return start;
        ++last;
    }
    return nullptr;
}

/* A stanza header's first four bytes as one number, to rule out most
 * other "[" at once. */
constexpr uint32_t headValue(const char *at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= uint32_t(static_cast<unsigned char>(at[i])) << (8 * i);
    return value;
}

/* The stanza headers' rules, packed, with their first four bytes. */
struct StanzaHeads {
    uint32_t value[kRuleCount];
    const Rule *rule[kRuleCount];
    size_t count;
};

constexpr StanzaHeads makeStanzaHeads()
{
    StanzaHeads t{};
    for (const Rule &rule : kRules)
        if (isStanza(rule)) {
            t.value[t.count] = headValue(rule.anchor.data());
            t.rule[t.count] = &rule;
            ++t.count;
        }
    return t;
}

constexpr StanzaHeads kStanzaHeads = makeStanzaHeads();

/*
 * The first "[" in [from, to) that starts a stanza header lying wholly
 * before `to`, with the bits of its rule in `rule`; null when there is none.
 * Whether it starts a piece is left to the rules.
 */
const char *findStanza(const char *from, const char *to, uint32_t &rule)
{
    const void *at = from;
    while ((at = memchr(at, '[', static_cast<size_t>(to - static_cast<const char *>(at)))) != nullptr) {
        const char *open = static_cast<const char *>(at);
        std::string_view here(open, static_cast<size_t>(to - open));
        if (here.size() >= 6) { /* the shortest header */
            uint32_t head = headValue(open);
            for (size_t h = 0; h < kStanzaHeads.count; ++h) {
                const Rule &header = *kStanzaHeads.rule[h];
                if (kStanzaHeads.value[h] == head && here.substr(0, header.anchor.size()) == header.anchor) {
                    rule = 1u << header.number;
                    return open;
                }
            }
        }
        at = open + 1;
    }
    return nullptr;
}

/* The rules whose key occurs in the piece (after its first byte): with the
 * stanza headers when it starts with "[", the only ones that can match it. */
uint32_t candidates(const char *piece, size_t n)
{
    uint32_t mask = 0;
    uint32_t rules;
    const char *end = piece + n;
    for (const char *at = findKey(piece, end, rules); at != nullptr; at = findKey(at + 1, end, rules))
        mask |= rules;
    return mask;
}

/* The number of the first rule among the candidates that matches, else 25. */
int firstMatch(std::string_view line, uint32_t mask)
{
    for (const Rule &rule : kRules) {
        if ((mask & 1u << rule.number) == 0)
            continue;
        bool hit = rule.match == IS ? line == rule.anchor
                                    : line.find(rule.anchor) != std::string_view::npos;
        if (hit)
            return rule.number;
    }
    return 25;
}

/* Everything after the first "=" of the line (the matched anchors hold one). */
std::string_view rest(std::string_view line)
{
    size_t equals = line.find('=');
    return equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
}

bool hasHash(std::string_view line)
{
    return line.find('#') != std::string_view::npos;
}

/* The next piece for rules 1 and 15, which write it or drop it themselves;
 * false at the input's end. */
bool readFurther(Pass &p, std::string_view &line)
{
    const char *piece;
    size_t len;
    if (!nextPiece(p, piece, len))
        return false;
    p.keepFrom = p.istart;
    line = std::string_view(piece, len);
    return true;
}

void applyRule(Pass &p, int rule, std::string_view line)
{
    std::string_view further;
    switch (rule) {
    case 1:
        put(p, "# REQUEST BODIES AND CACHING\n");
        for (int i = 0; i < 2 && readFurther(p, further); ++i) {
            put(p, further);
            put(p, "\n");
        }
        for (int i = 0; i < 5 && readFurther(p, further); ++i) {
        }
        putBlock(p, kBlock1);
        break;
    case 2:
        if (!hasHash(line)) {
            put(p, "request-body-max-read = ");
            put(p, rest(line));
            putBlock(p, kBlock2);
        }
        break;
    case 3:
        put(p, "# By default, the string 'Verimont' is used.\n");
        break;
    case 4:
        put(p, hasHash(line) ? "#basic-auth-realm = Verimont\n" : line);
        break;
    case 5: putBlock(p, kBlock5); put(p, line); break;
    case 6: putBlock(p, kBlock6); put(p, line); break;
    case 7: putBlock(p, kBlock7); put(p, line); break;
    case 8: putBlock(p, kBlock8); put(p, line); break;
    case 9: putBlock(p, kBlock9); put(p, line); break;
    case 10: putBlock(p, kBlock10); put(p, line); break;
    case 11: putBlock(p, kBlock11); put(p, line); break;
    case 12:
        /* A commented bind-pwd is dropped and leaves the remembered line. */
        if (!hasHash(line)) {
            put(p, line);
            std::string_view value = rest(line);
            static const char prefix[] = "hv-user-pwd = ";
            memcpy(p.password, prefix, sizeof prefix - 1);
            memcpy(p.password + sizeof prefix - 1, value.data(), value.size());
            p.passwordLen = sizeof prefix - 1 + value.size();
            p.password[p.passwordLen++] = '\n';
        }
        break;
    case 13:
        put(p, line);
        if (p.passwordLen > 0)
            put(p, p.password, p.passwordLen);
        break;
    case 14:
        put(p, "# File containing Verimont configuration info\n");
        break;
    case 15:
        /* The comment and its 8 lines become one blank that starts the
         * next written line. */
        put(p, " ");
        for (int i = 0; i < 8 && readFurther(p, further); ++i) {
        }
        break;
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
        put(p, " ");
        break;
    case 21: putBlock(p, kBlock21); put(p, line); break;
    case 22: putBlock(p, kBlock22); put(p, line); break;
    case 23: put(p, line); putBlock(p, kBlock23); break;
    case 24: putBlock(p, kBlock24); put(p, line); break;
    default:
        put(p, line);
        break;
    }
}

/* Tries the rules on a piece just read, whose first key starts at keyAt
 * and belongs to keyRules; a piece no rule matches stays in the run of
 * bytes copied unchanged. */
void processPiece(Pass &p, const char *piece, size_t len, size_t keyAt, uint32_t keyRules)
{
    uint32_t mask = keyRules | candidates(piece + keyAt + 1, len - keyAt - 1);
    if (piece[0] == '[')
        mask |= kStanzaRules;
    std::string_view line(piece, len);
    int rule = firstMatch(line, mask);
    if (rule == 25)
        return;
    putKept(p, p.istart - len);
    p.keepFrom = p.istart;
    applyRule(p, rule, line);
}

/* The offset of the first stanza header at or after `from` in the buffer,
 * or kNone; its rule's bit is left in p.stanzaRule. */
size_t nextStanza(Pass &p, size_t from)
{
    if (!p.stanzaKnown || from < p.stanzaFrom || from > p.stanzaAt) {
        const char *buf = p.ibuf.get();
        const char *found = findStanza(buf + from, buf + p.iend, p.stanzaRule);
        p.stanzaKnown = true;
        p.stanzaFrom = from;
        p.stanzaAt = found == nullptr ? kNone : static_cast<size_t>(found - buf);
    }
    return p.stanzaAt;
}

/* The offset of the piece that holds the byte at `at`: pieces start after
 * each newline and every 1023 bytes within a line, counted from istart,
 * which is a piece start. */
size_t pieceHolding(const Pass &p, size_t at)
{
    std::string_view before(p.ibuf.get() + p.istart, at - p.istart);
    size_t newline = before.rfind('\n');
    size_t lineStart = newline == std::string_view::npos ? p.istart : p.istart + newline + 1;
    return lineStart + (at - lineStart) / kPieceMax * kPieceMax;
}

/*
 * The pass.  Between two pieces that hold a key or a stanza header, every
 * piece is copied unchanged without being looked at line by line: the skip
 * search and the "[" search find the next one in the buffer, only the piece
 * holding it is read as a piece and tried against the rules, and all before
 * it joins the run of kept bytes.
 */
void runPass(Pass &p)
{
    p.keepFrom = p.istart;
    while (!p.failed) {
        const char *buf = p.ibuf.get();
        uint32_t rules;
        /* The first key or stanza header, whichever comes first. */
        size_t stanza = nextStanza(p, p.istart);
        size_t searchTo = stanza == kNone ? p.iend : std::min(p.iend, stanza + kKeyLen - 1);
        const char *key = findKey(buf + p.istart, buf + searchTo, rules);
        if (key == nullptr && stanza != kNone) {
            key = buf + stanza;
            rules = p.stanzaRule;
        }
        if (key == nullptr) {
            if (p.eof) {
                p.istart = p.iend;
                break;
            }
            /* Keep all but the last, maybe incomplete, piece; a key may
             * run on into the bytes still to be read. */
            p.istart = pieceHolding(p, p.iend);
            refill(p);
            continue;
        }
        p.istart = pieceHolding(p, static_cast<size_t>(key - buf));
        /* The piece holds the key's first byte (its rest may run on past
         * the piece, and then the rules find no match). */
        size_t keyAt = static_cast<size_t>(key - buf) - p.istart;
        const char *piece;
        size_t len;
        if (!nextPiece(p, piece, len))
            break;
        processPiece(p, piece, len, keyAt, rules);
    }
    putKept(p, p.istart);
    flushOut(p);
}


/* ---- Opening and finishing the output ----------------------------------- */

/* Why the last call failed: "cannot read 'x.conf': Is a directory". */
std::string gCause;

void setCause(const char *what, const std::string &path, int error)
{
    gCause = std::string("cannot ") + what + " '" + path + "': " + strerror(error);
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isDeviceOrPipe(mode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode);
}

int closeChecked(int fd)
{
    int rc = close(fd);
    /* The descriptor is gone either way; an interrupted close is not a
     * lost write. */
    return rc == 0 || errno == EINTR ? 0 : -1;
}

/* The folder that holds the path's last name. */
std::string folderOf(const std::string &path)
{
    size_t end = path.find_last_not_of('/');
    size_t slash = end == std::string::npos ? 0 : path.rfind('/', end);
    if (slash == std::string::npos)
        return ".";
    size_t folderEnd = path.find_last_not_of('/', slash);
    return folderEnd == std::string::npos ? "/" : path.substr(0, folderEnd + 1);
}

struct Output {
    const char *path = nullptr;
    int fd = -1;
    std::string temp; /* the new file renamed over path at the end; empty
                         when path itself is written */
};

/* The output carries the bind password: never more open for group and
 * other than the input, always readable and writable by its owner. */
mode_t outputMode(const struct stat &input)
{
    mode_t mask = umask(0);
    umask(mask);
    return ((input.st_mode & 0666) & ~mask) | 0600;
}

/*
 * Writing the existing output in place, where no new file can be made
 * beside it: a planted symlink is not followed, a wider mode is narrowed
 * for group and other before anything is written, then it is emptied.
 */
bool openInPlace(Output &out, const struct stat &input)
{
    out.fd = open(out.path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (out.fd < 0) {
        setCause("open", out.path, errno);
        return false;
    }
    struct stat st;
    if (fstat(out.fd, &st) != 0) {
        setCause("open", out.path, errno);
        return false;
    }
    if (sameFile(st, input)) {
        gCause = std::string("cannot write '") + out.path + "': it is the input";
        return false;
    }
    if (!S_ISREG(st.st_mode))
        return true;
    mode_t narrowed = st.st_mode & (0700 | (input.st_mode & 0077));
    if ((st.st_mode & 07777) != narrowed && fchmod(out.fd, narrowed) != 0) {
        setCause("narrow the mode of", out.path, errno);
        return false;
    }
    /* Emptying an empty file is not done: on some file systems it makes
     * the close wait for the whole file to be flushed. */
    if (st.st_size != 0 && ftruncate(out.fd, 0) != 0) {
        setCause("empty", out.path, errno);
        return false;
    }
    return true;
}

/*
 * Opens what the pass writes into.  A device or pipe at the path (or at
 * the end of a symlink there, as /dev/stdout is) is written directly.
 * Anything else at the path, a symlink included, is replaced at the end by
 * a new file made exclusively in the same folder, so that the old output
 * stays whole until the new one is complete and nothing planted at the
 * path is ever written through.  False on failure, with the cause set.
 */
bool openOutput(Output &out, const struct stat &input)
{
    struct stat at;
    bool exists = lstat(out.path, &at) == 0;
    if (!exists && errno != ENOENT) {
        setCause("write", out.path, errno);
        return false;
    }
    struct stat target;
    bool direct = exists && (isDeviceOrPipe(at.st_mode) ||
                             (S_ISLNK(at.st_mode) && stat(out.path, &target) == 0 &&
                              (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode))));
    if (direct) {
        out.fd = open(out.path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        if (out.fd < 0 || fstat(out.fd, &st) != 0) {
            setCause("open", out.path, errno);
            return false;
        }
        if (!isDeviceOrPipe(st.st_mode)) { /* changed under us: touch nothing */
            setCause("open", out.path, EEXIST);
            return false;
        }
        return true;
    }
    if (exists && S_ISDIR(at.st_mode)) {
        setCause("write", out.path, EISDIR);
        return false;
    }
    std::string folder = folderOf(out.path);
    std::string temp = folder + "/.confcarry38.XXXXXX";
    out.fd = mkostemp(&temp[0], O_CLOEXEC);
    if (out.fd < 0) {
        int error = errno;
        if (exists && (error == EACCES || error == EPERM || error == EROFS))
            return openInPlace(out, input);
        setCause("create a file in", folder, error);
        return false;
    }
    out.temp = temp;
    if (fchmod(out.fd, outputMode(input)) != 0) {
        setCause("create a file in", folder, errno);
        return false;
    }
    return true;
}

/* Makes the new output durable and puts it in place of the old one. */
bool finishOutput(Output &out)
{
    int fd = out.fd;
    out.fd = -1;
    if (out.temp.empty()) {
        if (closeChecked(fd) != 0) {
            setCause("write", out.path, errno);
            return false;
        }
        return true;
    }
    if (fsync(fd) != 0) {
        setCause("write", out.path, errno);
        close(fd);
        return false;
    }
    if (closeChecked(fd) != 0) {
        setCause("write", out.path, errno);
        return false;
    }
    if (rename(out.temp.c_str(), out.path) != 0) {
        setCause("replace", out.path, errno);
        return false;
    }
    out.temp.clear();
    /* The rename itself survives a crash only once the folder is synced. */
    std::string folder = folderOf(out.path);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) {
        setCause("sync the folder", folder, errno);
        if (dir >= 0)
            close(dir);
        return false;
    }
    close(dir);
    return true;
}

/* On failure: the new file goes; an old output is left as it was. */
void abandonOutput(Output &out)
{
    if (out.fd >= 0)
        close(out.fd);
    out.fd = -1;
    if (!out.temp.empty())
        unlink(out.temp.c_str());
    out.temp.clear();
}

int32_t rewrite(const char *inputPath, const char *outputPath)
{
    Pass p;
    p.in = open(inputPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (p.in < 0) {
        setCause("open", inputPath, errno);
        return 1;
    }
    struct stat input;
    if (fstat(p.in, &input) != 0) {
        setCause("read", inputPath, errno);
        close(p.in);
        return 1;
    }
    /* Both paths naming one file: refused under any spelling or link. */
    struct stat output;
    if (stat(outputPath, &output) == 0 && sameFile(input, output)) {
        gCause = std::string("cannot write '") + outputPath + "': it is the input '" + inputPath + "'";
        close(p.in);
        return 1;
    }
    /* The first block is read before the output is touched, so that an
     * input that cannot be read (a folder) leaves any output as it was,
     * also where the output has to be written in place. */
    refill(p);
    if (p.failed) {
        setCause("read", inputPath, p.readError);
        close(p.in);
        return 1;
    }
    Output out;
    out.path = outputPath;
    if (!openOutput(out, input)) {
        abandonOutput(out);
        close(p.in);
        return 1;
    }
    p.out = out.fd;
    p.syncAhead = !out.temp.empty();
    runPass(p);
    if (p.readError != 0)
        setCause("read", inputPath, p.readError);
    else if (p.writeError != 0)
        setCause("write", outputPath, p.writeError);
    bool ok = !p.failed;
    if (closeChecked(p.in) != 0 && ok) {
        setCause("read", inputPath, errno);
        ok = false;
    }
    ok = ok && finishOutput(out);
    if (!ok)
        abandonOutput(out);
    return ok ? 0 : 1;
}

} // namespace

int32_t migrate38conffiles(const char *inputPath, const char *outputPath)
{
    gCause.clear();
    return rewrite(inputPath, outputPath);
}

const char *migrate38cause(void)
{
    return gCause.c_str();
}
