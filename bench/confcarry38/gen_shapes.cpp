// Writes generated 3.8 quorvexd.conf inputs of other shapes than the sample
// repeated, each exactly the given size, the same bytes on every run:
//   bench_confcarry38_gen dense|nearmiss <bytes>
// dense:    short lines (about 31 bytes), a stanza header every 45 lines or
//           so, entries plain, indented and commented, comment lines that
//           mention entry names and near-misses of the anchors; now and then
//           a line a rule rewrites.
// nearmiss: comment lines full of near-misses of the anchors (texts that
//           hold a rule's search key, or most of it, but match no rule),
//           between plain entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint64_t state = 0x9e3779b97f4a7c15ull;

// splitmix64: the same numbers on every machine.
uint64_t next()
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

size_t below(size_t n)
{
    return static_cast<size_t>(next() % n);
}

template <size_t N> const char *pick(const char *const (&list)[N])
{
    return list[below(N)];
}

const char *const kStanzas[] = {
    "server", "session", "acnt-mgt", "cgi-types", "junction", "cache", "ssl-qop-mgmt-hosts", "logging",
    "failover", "token", "ltpa", "preserve-cookie-names", "interfaces", "tfim-cluster", "mpa", "dsess",
    "local-response-macros", "icap", "rtss-cluster", "aznapi-configuration", "meta-info", "process-root-filter",
    "translog", "filter-events", "content-mime-types", "ssl-qop-mgmt-networks", "p3p-header", "user-map-authn",
};
// Now and then a header that a rule rewrites.
const char *const kHitStanzas[] = {"ssl", "content", "cgi", "ldap", "script-filtering", "ssl-qop"};

const char *const kKeys[] = {
    "server-name", "max-client-read", "ssl-v3-timeout", "keepalive", "persistent-con-timeout", "worker-threads",
    "cache-size", "user-dir", "login-form", "request-max-cache", "max-entries", "timeout", "inactive-timeout",
    "lifetime", "log-file", "max-size", "flush-time", "host", "port", "bind-dn", "ssl-enabled", "enabled",
    "dn", "type", "mode", "ping-time", "cookie-name", "server-root", "doc-root", "buffer-size", "ipv6",
    "network-interface", "chunk-responses", "decode-query", "utf8-form-support", "rewrite-absolute",
};
const char *const kValues[] = {
    "yes", "no", "0", "80", "443", "389", "4096", "7200", "32768", "600", "/opt/quorvex/lib/libq.so",
    "/var/quorvex/log/msg.log", "cn=proxy,o=example", "ldap2.example.com", "text/html", "https", "none",
    "web01-default", "%USERNAME%", "utf8_uri", "/var/quorvex/www-default/lib/errors/C",
    "/opt/quorvex/etc/ldap.conf", "cn=quorvex,ou=servers,o=example,c=us", "/var/quorvex/www-default/docs",
    "ldap://ldap2.example.com:389/o=example", "web01-quorvexd/proxy.example.com",
};
const char *const kWords[] = {
    "the", "entry", "sets", "for", "this", "server", "value", "of", "when", "is", "set", "to", "a", "in",
    "requests", "default", "used", "by", "see", "and", "not", "with", "each", "junction", "session", "number",
    "seconds", "bytes", "cache", "proxy", "client", "connection", "timeout", "maximum", "enable",
};
// Texts near an anchor that no rule matches (most hold a rule's key).
const char *const kNearMisses[] = {
    "bravo-post-max-read", "post-max-reads:", "post-max-read=", "tcp-port:", "tcp-ports", "udp-por",
    "io-buffer size", "io-buffers", "hv-user-nam", "hv-user-names:", "bind-pwd:", "bind-pwds", "basic-auth-realm:",
    "basic-auth", "log-filtered-page", "log-filt", "TCP ports", "UDP ports", "The TCP port for the listeners",
    "By default", "displayed", "an LDAP server", "# POST Requests", "# File containing", "ring 'Halvane",
    "[ssl ]", "[content-x]", "[cgi-bin]", "keepalive = 9184", "server-name=", "-name =", "user-n",
};

std::string words(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += pick(kWords);
    }
    return s;
}

std::string entry()
{
    return std::string(pick(kKeys)) + " = " + pick(kValues);
}

std::string denseLine(size_t &sinceHeader)
{
    if (sinceHeader >= 35 + below(21)) {
        sinceHeader = 0;
        const char *name = below(20) == 0 ? pick(kHitStanzas) : pick(kStanzas);
        return std::string("\n[") + name + "]\n";
    }
    ++sinceHeader;
    switch (below(21)) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: return entry() + "\n";
    case 7: case 8: return "    " + entry() + "\n";
    case 20: return "# " + words(4 + below(5)) + "\n";
    case 9: case 10: return "#" + entry() + "\n";
    case 11: return "# " + words(1 + below(3)) + " " + pick(kNearMisses) + "\n";
    case 12: case 13: return "# " + words(2 + below(4)) + " " + pick(kKeys) + "\n";
    case 14: return "# " + words(3 + below(5)) + "\n";
    case 15: return "\n";
    case 16: return "#---------------\n";
    case 17: return std::string("# ") + pick(kNearMisses) + " " + words(1) + "\n";
    case 18: return below(8) == 0 ? "tcp-port = 80\n" : entry() + "\n";
    default: return below(10) == 0 ? "#basic-auth-realm = Halvane\n" : std::string(pick(kKeys)) + " = " + pick(kValues) + "\n";
    }
}

std::string nearMissLine()
{
    switch (below(4)) {
    case 0: return entry() + "\n";
    default: {
        std::string s = "#";
        size_t n = 2 + below(3);
        for (size_t i = 0; i < n; ++i)
            s += std::string(" ") + words(below(2)) + (below(2) ? " " : "") + pick(kNearMisses);
        return s + "\n";
    }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "dense") != 0 && strcmp(argv[1], "nearmiss") != 0)) {
        fprintf(stderr, "usage: bench_confcarry38_gen dense|nearmiss <bytes>\n");
        return 2;
    }
    bool dense = strcmp(argv[1], "dense") == 0;
    size_t size = strtoull(argv[2], nullptr, 10);
    std::string out;
    out.reserve(1 << 20);
    size_t written = 0;
    size_t sinceHeader = 0;
    while (written < size) {
        out += dense ? denseLine(sinceHeader) : nearMissLine();
        if (out.size() >= (1 << 20) || written + out.size() >= size) {
            size_t n = std::min(out.size(), size - written);
            if (fwrite(out.data(), 1, n, stdout) != n)
                return 1;
            written += n;
            out.clear();
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
