// confcarry37 through its real binary: exit status, standard error and
// the whole 3.9 file after the run.
#include "zqtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <regex>
#include <utility>
#include <string>
#include <vector>

using zqtest::fileExists;
using zqtest::readFile;
using zqtest::RunOptions;
using zqtest::RunResult;
using zqtest::runProgram;
using zqtest::ScratchDir;
using zqtest::writeFile;

namespace {

// The build has to define this macro as the path of the built executable, since the tests start
// that program as a separate process and judge it by what it leaves behind.
const std::string kProgram = ZQ_PROGRAM_CONFCARRY37;

// Compared with the whole of standard error, so the blank line in front, the column spacing and
// the two newlines at the end are all part of the expectation.
const char kUsage[] =
    "\nUsage: confcarry37 viduviv-conf-path zq-conf-path output-conf-path\n"
    "  viduviv-conf-path    path to the 3.7 viduviv.conf\n"
    "  zq-conf-path         path to the 3.7 zq.conf\n"
    "  output-conf-path     path to the migrated output conf file\n\n";

// What every run appends to a 3.9 file that lacks the derived stanzas, when
// the 3.7 files have no failover or authentication settings: failover-auth
// "none", the three methods "none", then forms-auth "none" and ba-auth
// "https" from the decision row without a token page and all switches off.
const char kDerivedTail[] =
    "[failover]\nfailover-auth = none\n"
    "[token]\ntoken-auth = none\n"
    "[forms]\nforms-auth = none\n"
    "[ba]\nba-auth = https\n";

// What a test needs once the scratch folder is out of scope: the process result, and the text of
// the 3.9 file as read back after the run. The text is filled in whether or not the run succeeded,
// so failing runs can be checked for an untouched file.
struct Migration {
    RunResult run;
    std::string output;
};

// Runs confcarry37 on the given files in a scratch folder; a 3.7 file given
// as nullopt is not created.  Checks that the 3.7 files were left as they were.
Migration migrate(const std::optional<std::string> &viduviv, const std::optional<std::string> &zq,
                  const std::string &in39, const RunOptions &options = RunOptions())
{
    // A new folder for each call, so table-driven tests can call this in a loop without one row
    // seeing files from the row before.
    ScratchDir dir;
    // Tests whether the optional holds a value, not whether the text is empty: an empty string
    // still creates an empty file, which opens normally, while nullopt leads to the open failure.
    if (viduviv)
        writeFile(dir.file("viduviv.conf"), *viduviv);
    if (zq)
        writeFile(dir.file("zq.conf"), *zq);
    // The 3.9 file is created in every case, even when in39 is empty. A test for a missing output
    // file therefore has to call runProgram itself.
    writeFile(dir.file("quorvexd.conf"), in39);
    Migration m;
    // The order is fixed by the usage text: viduviv.conf, zq.conf, then the 3.9 file, which the
    // program both reads and rewrites in place. The path of a 3.7 file that was not created is
    // passed all the same, so the program itself meets the failing open.
    m.run = runProgram(kProgram, {dir.file("viduviv.conf"), dir.file("zq.conf"),
                                  dir.file("quorvexd.conf")},
                       options);
    m.output = readFile(dir.file("quorvexd.conf"));
    // EXPECT and not ASSERT here, because a fatal assertion returns without a value and this
    // function has to return a Migration.
    if (viduviv) {
        EXPECT_EQ(readFile(dir.file("viduviv.conf")), *viduviv) << "3.7 file changed";
    }
    if (zq) {
        EXPECT_EQ(readFile(dir.file("zq.conf")), *zq) << "3.7 file changed";
    }
    EXPECT_EQ(m.run.out, "");
    return m;
}

// Standard error with the reports' source lines replaced by N.
std::string normalised(const std::string &err)
{
    // Matches a colon, digits and a closing bracket, so "[src/ZQCore/cfgfile:120]" becomes
    // "[src/ZQCore/cfgfile:N]". Message codes such as "0x38ad509a: " stay as they are, because no
    // bracket follows them. The static makes the pattern compile once.
    static const std::regex line(":[0-9]+\\]");
    return std::regex_replace(err, line, ":N]");
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count separately:
    // "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The text that ends standard error when a migration fails. The status appears twice as eight hex
// digits, so 10 gives 0x0000000a in both places. The formatted line stays below the 128 bytes of
// the buffer; a longer message would be cut off by snprintf and no longer match.
std::string failureLine(unsigned status)
{
    char line[128];
    snprintf(line, sizeof line,
             "\nHV 3.7 conf file migration failed (0x%08x): Unknown message number (0x%08x)..\n\n",
             status, status);
    return line;
}

TEST(Confcarry37, WrongArgumentCountsPrintTheUsage)
{
    // Zero, two and four arguments surround the accepted count of three. The arguments name a file
    // that exists, so a failed open cannot be mistaken for the usage error, and reading the file
    // back afterwards shows that a run with a wrong count writes nothing.
    ScratchDir dir;
    writeFile(dir.file("a.conf"), "[s]\nk = v\n");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {dir.file("a.conf"), dir.file("a.conf")},
        {dir.file("a.conf"), dir.file("a.conf"), dir.file("a.conf"), dir.file("a.conf")},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.size());
        RunResult run = runProgram(kProgram, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, kUsage);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(readFile(dir.file("a.conf")), "[s]\nk = v\n");
    }
}

TEST(Confcarry37, ListsWithRemovedEntriesIconsAndAMissingStanza)
{
    // Removal ignores case and works on one entry per listed key. PASSWD-DCE occurs twice, so the
    // later copy goes and the first is migrated, while the single Des-Dce disappears altogether.
    // The same holds for diricon: dir2.gif is dropped, dir1.gif stays in the icon list and is also
    // the value written to [icons]. The empty [inherited-env] leaves no trace in the result.
    const std::string zq =
        "[authentication-mechanisms]\n"
        "PASSWD-DCE = /opt/lib/libpwd.so\n"
        "ldap = /opt/lib/libldapauth.so\n"
        "Des-Dce = /opt/lib/libdes.so\n"
        "passwd-dce = second copy\n"
        "\n"
        "[drel-indexing]\n"
        "dirindex = index.html\n"
        "diricon = /icons/dir1.gif\n"
        "image/* = /icons/image.gif\n"
        "diricon = /icons/dir2.gif\n"
        "backicon = /icons/back.gif\n"
        "unknownicon = /icons/unknown.gif\n"
        "text/* = /icons/text.gif\n"
        "\n"
        "[cdsso-peers]\n"
        "peer-a.example.com = peer-a\n"
        "peer-b.example.com = peer-b\n"
        "[drel-encodings]\n"
        ".gz = gzip\n"
        "[authentication-levels]\n"
        "level = unauthenticated\n"
        "level = password\n"
        "[inherited-env]\n";
    // The stanzas cover the different places a list can land: in front of existing entries but
    // below a leading comment ([authentication-levels]), in a stanza that has comments and blank
    // lines but no entries ([content-index-icons]), and in a stanza that is absent
    // ([cdsso-peers]). Old entries are not replaced by a list, which is why ldap and "level =
    // unauthenticated" show up twice afterwards. Single values behave differently: diricon is
    // replaced where it stands, and the new unknownicon goes to the end of [icons], below the
    // blank line.
    const std::string in39 =
        "# Quorvex 3.9 configuration (test)\n"
        "[authentication-levels]\n"
        "# levels in order\n"
        "level = unauthenticated\n"
        "\n"
        "[authentication-mechanisms]\n"
        "ldap = /opt/new/libldap.so\n"
        "# the rest\n"
        "\n"
        "[content-index-icons]\n"
        "\n"
        "# icons for content\n"
        "[content]\n"
        "directory-index = default.html\n"
        "\n"
        "[icons]\n"
        "diricon = /old/dir.gif\n"
        "backicon = /old/back.gif\n"
        "\n"
        "[content-encodings]\n"
        ".Z = compress\n";
    // Each list lands as one block in its 3.7 order at the head of its
    // stanza (at the end of an empty one, under a new header at the end of
    // the file); one removal per listed key, the later duplicate first.
    const std::string expected =
        "# Quorvex 3.9 configuration (test)\n"
        "[authentication-levels]\n"
        "# levels in order\n"
        "level = unauthenticated\n"
        "level = password\n"
        "level = unauthenticated\n"
        "\n"
        "[authentication-mechanisms]\n"
        "PASSWD-DCE = /opt/lib/libpwd.so\n"
        "ldap = /opt/lib/libldapauth.so\n"
        "ldap = /opt/new/libldap.so\n"
        "# the rest\n"
        "\n"
        "[content-index-icons]\n"
        "\n"
        "# icons for content\n"
        "diricon = /icons/dir1.gif\n"
        "image/* = /icons/image.gif\n"
        "text/* = /icons/text.gif\n"
        "[content]\n"
        "directory-index = index.html\n"
        "\n"
        "[icons]\n"
        "diricon = /icons/dir1.gif\n"
        "backicon = /icons/back.gif\n"
        "\n"
        "unknownicon = /icons/unknown.gif\n"
        "[content-encodings]\n"
        ".gz = gzip\n"
        ".Z = compress\n"
        "[cdsso-peers]\n"
        "peer-a.example.com = peer-a\n"
        "peer-b.example.com = peer-b\n" +
        std::string(kDerivedTail);
    // The empty viduviv.conf exists and opens, so none of its items has a value and every change
    // seen here comes from zq.conf.
    Migration m = migrate("", zq, in39);
    EXPECT_EQ(m.run.status, 0) << m.run.err;
    EXPECT_EQ(m.output, expected);
}

TEST(Confcarry37, MissingValuesLeaveTheirEntriesAndPresentOnesReplaceOrAdd)
{
    // Each entry is a different kind of value. The timeout of 70000 does not fit in 16 bits and
    // must arrive whole, an empty logclientid counts as present and overwrites, and "maybe" is not
    // a yes and so becomes "no". The logsize of -559038737 is handled like a missing entry: the
    // 3.9 file keeps its 5.
    const std::string viduviv =
        "[ssl]\n"
        "ssl-v2-timeout = 100\n"
        "ssl-cache-timeout = 70000\n"
        "[aznapi-configuration]\n"
        "logclientid =\n"
        "logaudit = maybe\n"
        "logsize = -559038737\n"
        "[viduviv]\n"
        "unix-group = ivgroup\n";
    const std::string zq =
        "[drel]\n"
        "worker-threads = 50\n"
        "https-port = 8443\n"
        "vovu-help-page = /lib/help.html\n";
    // A replaced line is rewritten completely, so the indentation and the trailing comment of
    // logclientid are lost, while the untouched ssl-v3-timeout keeps its comment. Entries new to
    // [server] are added right before the next header, which puts unix-group and worker-threads
    // below the "# session cache" comment. There is no [acnt-mgt] here, so help gets a new stanza
    // at the end of the file, ahead of the derived ones.
    const std::string in39 =
        "[ssl]\n"
        "ssl-v2-timeout = 1\n"
        "ssl-v3-timeout = 2   # kept as it is\n"
        "[aznapi-configuration]\n"
        "  logclientid=oldclient   # replaced\n"
        "logsize = 5\n"
        "logflush = 6\n"
        "logaudit = yes\n"
        "[server]\n"
        "unix-user = qvxsvc\n"
        "https-port = 443\n"
        "\n"
        "# session cache\n"
        "[session]\n"
        "max-entries = 4096\n"
        "timeout = 3600\n"
        "ssl-id-sessions = yes\n";
    const std::string expected =
        "[ssl]\n"
        "ssl-v2-timeout = 100\n"
        "ssl-v3-timeout = 2   # kept as it is\n"
        "[aznapi-configuration]\n"
        "logclientid = \n"
        "logsize = 5\n"
        "logflush = 6\n"
        "logaudit = no\n"
        "[server]\n"
        "unix-user = qvxsvc\n"
        "https-port = 8443\n"
        "\n"
        "# session cache\n"
        "unix-group = ivgroup\n"
        "worker-threads = 50\n"
        "[session]\n"
        "max-entries = 4096\n"
        "timeout = 70000\n"
        "ssl-id-sessions = yes\n"
        "[acnt-mgt]\n"
        "help = /lib/help.html\n" +
        std::string(kDerivedTail);
    Migration m = migrate(viduviv, zq, in39);
    EXPECT_EQ(m.run.status, 0) << m.run.err;
    EXPECT_EQ(m.output, expected);
}

// Present and missing are different cases for this switch. An empty value is present, counts as no
// and is written as "yes"; without the entry nothing is written. The starting value "kept" is one
// the program would not produce, so finding it again proves that the line was not touched. "TRUE"
// shows that yes is not the sole accepted spelling of a true value.
TEST(Confcarry37, SslIdSessionsIsTheInverseAndUntouchedWhenMissing)
{
    struct Row { const char *cookie; const char *written; };
    const Row rows[] = {{"yes", "no"}, {"no", "yes"}, {"TRUE", "no"}, {"", "yes"}, {nullptr, "kept"}};
    const std::string in39 = "[session]\nssl-id-sessions = kept\n";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.cookie ? row.cookie : "(missing)");
        std::string viduviv = "[ssl]\n";
        if (row.cookie)
            viduviv += std::string("ssl-cookie-sessions = ") + row.cookie + "\n";
        Migration m = migrate(viduviv, "[drel]\n", in39);
        EXPECT_EQ(m.run.status, 0);
        EXPECT_EQ(m.output, "[session]\nssl-id-sessions = " + std::string(row.written) + "\n" +
                                kDerivedTail);
    }
}

// Unlike ssl-id-sessions, a missing switch counts as no here and is written: "kept" turns into
// "none" in the last row. The empty [token], [forms] and [ba] headers are supplied so that the
// derived entries land in existing stanzas, not in newly appended ones.
TEST(Confcarry37, FailoverAuthIsWrittenInEveryRun)
{
    struct Row { const char *cookies; const char *written; };
    const Row rows[] = {{"yes", "both"}, {"no", "none"}, {nullptr, "none"}};
    const std::string in39 = "[failover]\nfailover-auth = kept\n[token]\n[forms]\n[ba]\n";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.cookies ? row.cookies : "(missing)");
        std::string zq = "[drel]\n";
        if (row.cookies)
            zq += std::string("enable-failover-cookies = ") + row.cookies + "\n";
        Migration m = migrate("", zq, in39);
        EXPECT_EQ(m.run.status, 0);
        EXPECT_EQ(m.output, "[failover]\nfailover-auth = " + std::string(row.written) +
                                "\n[token]\ntoken-auth = none\n[forms]\nforms-auth = none\n"
                                "[ba]\nba-auth = https\n");
    }
}

// The anchor is the last single value written to [ldap]. In this input that is ssl-keyfile, which
// is written after max-search-size, so the replicas go directly above it. Each one is inserted in
// front of the previous, which turns r1, r2, r3 into r3, r2, r1. Taking replicas ends at the first
// other entry, so r4, which follows max-search-size, does not appear in the result. The replica
// already in the 3.9 file stays where it was.
TEST(Confcarry37, ReplicasInReverseInFrontOfTheLastLdapWrite)
{
    const std::string zq =
        "[ldap]\n"
        "enabled = yes\n"
        "ldap-replica = r1.example.com,389,readonly,5\n"
        "ldap-replica = r2.example.com,389,readonly,6\n"
        "ldap-replica = r3.example.com,636,readwrite,7\n"
        "max-search-size = 2048\n"
        "ldap-replica = r4.example.com,389,readonly,8\n"
        "ssl-keyfile = /var/keys/ldap.kdb\n";
    const std::string in39 =
        "[ldap]\n"
        "# LDAP settings\n"
        "enabled = yes\n"
        "max-search-size = 1024\n"
        "ssl-keyfile =\n"
        "ssl-keyfile-dn = cn=keylabel\n"
        "ldap-replica = old.example.com,389,readonly,1\n"
        "[failover]\n";
    const std::string expected =
        "[ldap]\n"
        "# LDAP settings\n"
        "enabled = yes\n"
        "max-search-size = 2048\n"
        "ldap-replica = r3.example.com,636,readwrite,7\n"
        "ldap-replica = r2.example.com,389,readonly,6\n"
        "ldap-replica = r1.example.com,389,readonly,5\n"
        "ssl-keyfile = /var/keys/ldap.kdb\n"
        "ssl-keyfile-dn = cn=keylabel\n"
        "ldap-replica = old.example.com,389,readonly,1\n"
        "[failover]\n"
        "failover-auth = none\n"
        "[token]\ntoken-auth = none\n[forms]\nforms-auth = none\n[ba]\nba-auth = https\n";
    Migration m = migrate("", zq, in39);
    EXPECT_EQ(m.run.status, 0) << m.run.err;
    EXPECT_EQ(m.output, expected);
}

// With no single value written to [ldap] there is no anchor line. In an existing stanza the
// replicas then go above the first entry. When the stanza is absent it is created, and its place
// in the second row shows the order of the steps: failover-auth is written with the single values,
// then the replicas, then the token, forms and ba methods.
TEST(Confcarry37, ReplicasWithoutOtherLdapWritesGoToTheStanzaHead)
{
    const std::string zq = "[ldap]\nldap-replica = r1\nldap-replica = r2\n";
    struct Row { std::string in39; std::string expected; };
    const Row rows[] = {
        {"[ldap]\nenabled = yes\n",
         "[ldap]\nldap-replica = r2\nldap-replica = r1\nenabled = yes\n" + std::string(kDerivedTail)},
        {"[server]\n",
         "[server]\n[failover]\nfailover-auth = none\n[ldap]\nldap-replica = r2\nldap-replica = r1\n"
         "[token]\ntoken-auth = none\n[forms]\nforms-auth = none\n[ba]\nba-auth = https\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in39);
        Migration m = migrate("", zq, row.in39);
        EXPECT_EQ(m.run.status, 0);
        EXPECT_EQ(m.output, row.expected);
    }
}

TEST(Confcarry37, AuthenticationDecisionTable)
{
    // 'y' yes, 'n' no, '-' not in the 3.7 file (counts as no).
    struct Row {
        const char *page;        // vovu-login-error-page, or null
        char forms, httpAuth, httpAuthForms;
        int headers;             // http-auth-headers: 0 none, 1 empty stanza, 2 two entries
        const char *token, *formsAuth, *ba;  // the three methods afterwards
        bool headersAuth;        // drel/http-headers-auth became "http"
    };
    // The mixed case is deliberate input: this name still has to be recognised as the token page,
    // while /lib/login.html must not be.
    const char *const kToken = "/lib/TokenLogin.HTML";
    const Row rows[] = {
        {kToken, 'y', 'n', 'n', 0, "https", "none", "none", false},
        {kToken, 'y', 'n', 'y', 0, "none", "none", "none", false},
        {kToken, 'y', 'y', 'n', 0, "https", "none", "http", false},
        {kToken, 'y', 'y', 'y', 0, "both", "none", "none", false},
        {kToken, 'n', 'n', 'n', 0, "none", "none", "none", false},
        {kToken, 'n', '-', 'y', 0, "none", "none", "none", false},
        {kToken, '-', 'y', 'n', 0, "none", "none", "none", false},
        {kToken, 'n', 'y', 'y', 0, "http", "none", "https", false},
        {"/lib/login.html", 'y', 'n', 'n', 0, "none", "https", "none", false},
        {"/lib/login.html", 'y', 'n', 'y', 0, "none", "none", "none", false},
        {"/lib/login.html", 'y', 'y', 'n', 0, "none", "https", "http", false},
        {nullptr, 'y', 'y', 'y', 0, "none", "both", "none", false},
        {nullptr, '-', '-', '-', 0, "none", "none", "https", false},
        {nullptr, 'n', 'n', 'y', 0, "none", "none", "none", false},
        {"/lib/login.html", 'n', 'y', 'n', 0, "none", "none", "http", false},
        {"/lib/login.html", 'n', 'y', 'y', 0, "none", "http", "https", false},
        // http-headers-auth: only with enable-http-auth and a non-empty list
        {nullptr, 'n', 'y', 'n', 2, "none", "none", "http", true},
        {nullptr, 'n', 'y', 'n', 1, "none", "none", "http", false},
        {nullptr, 'n', 'n', 'n', 2, "none", "none", "https", false},
    };
    // The four method entries start as "both", so a result of "none" can come only from a write.
    // http-headers-auth and login start with values that must survive when their conditions are
    // not met.
    const std::string in39 =
        "[drel]\nhttp-headers-auth = none\n"
        "[acnt-mgt]\nlogin = /old/login.html\n"
        "[failover]\nfailover-auth = both\n"
        "[token]\ntoken-auth = both\n"
        "[forms]\nforms-auth = both\n"
        "[ba]\nba-auth = both\n";
    // Builds one switch line of the 3.7 file. '-' gives an empty string, so the entry is absent
    // and not merely set to no.
    auto switchLine = [](const char *name, char value) {
        return value == '-' ? std::string() : std::string(name) + " = " +
                                                  (value == 'y' ? "yes" : "no") + "\n";
    };
    for (const Row &row : rows) {
        std::string zq = "[drel]\n";
        if (row.page)
            zq += std::string("vovu-login-error-page = ") + row.page + "\n";
        zq += switchLine("https-forms-auth", row.forms) +
              switchLine("enable-http-auth", row.httpAuth) +
              switchLine("enable-http-auth-forms", row.httpAuthForms);
        // Value 1 makes a stanza that holds just a comment, which must count as an empty list and
        // leave http-headers-auth alone.
        if (row.headers == 1)
            zq += "[http-auth-headers]\n# none\n";
        if (row.headers == 2)
            zq += "[http-auth-headers]\nheader = qx-user\nheader = qx-groups\n";
        SCOPED_TRACE(zq);
        // The header list is copied to [auth-headers] whenever it has entries, even in the row
        // where enable-http-auth is off and http-headers-auth stays "none". It comes last because
        // that stanza is the one the 3.9 file lacks, so it is appended.
        const std::string expected =
            "[drel]\nhttp-headers-auth = " + std::string(row.headersAuth ? "http" : "none") + "\n" +
            "[acnt-mgt]\nlogin = " + (row.page ? row.page : "/old/login.html") + "\n" +
            "[failover]\nfailover-auth = none\n" +
            "[token]\ntoken-auth = " + row.token + "\n" +
            "[forms]\nforms-auth = " + row.formsAuth + "\n" +
            "[ba]\nba-auth = " + row.ba + "\n" +
            (row.headers == 2 ? "[auth-headers]\nheader = qx-user\nheader = qx-groups\n" : "");
        Migration m = migrate("", zq, in39);
        EXPECT_EQ(m.run.status, 0);
        EXPECT_EQ(m.output, expected);
    }
}

// Every 3.7 item against the 3.9 entry it is written to: each item gets a
// value of its own (booleans a yes/no pattern of their own over five runs),
// and the 3.9 file starts empty, so every write adds a line and the lines
// show stanza, entry, value and the order of the writes.
TEST(Confcarry37, EveryItemLandsUnderIts39NameInRowOrder)
{
    // One line of the mapping from 3.7 to 3.9. The place in the table and the place among the
    // writes differ: logaudit is item 4 but the sixth write, and ssl-cookie-sessions is item 12
    // but the eighteenth.
    struct Item {
        int number;             // the item's place in its table
        bool viduviv;           // viduviv.conf, else zq.conf
        const char *stanza, *entry;
        // Selects the kind of value generated below: 5 gets a number, 7 gets yes or no, and the
        // others get a string.
        int type;
        const char *stanza39, *entry39;  // null: read, never written as such
        // 0 when stanza39 and entry39 are null. Such items are left out before those pointers are
        // used, so the three fields have to be changed together.
        int row;                // its place among the single-value writes
    };
    const Item items[] = {
        {1, true, "ssl", "ssl-v2-timeout", 5, "ssl", "ssl-v2-timeout", 1},
        {2, true, "ssl", "ssl-v3-timeout", 5, "ssl", "ssl-v3-timeout", 2},
        {3, true, "aznapi-configuration", "logclientid", 0, "aznapi-configuration", "logclientid", 3},
        {4, true, "aznapi-configuration", "logaudit", 7, "aznapi-configuration", "logaudit", 6},
        {5, true, "aznapi-configuration", "logsize", 5, "aznapi-configuration", "logsize", 4},
        {6, true, "aznapi-configuration", "logflush", 5, "aznapi-configuration", "logflush", 5},
        {7, true, "viduviv", "unix-user", 0, "server", "unix-user", 7},
        {8, true, "viduviv", "unix-group", 0, "server", "unix-group", 8},
        {9, true, "ssl", "ssl-cache-max-sessions", 5, "session", "max-entries", 9},
        {10, true, "ssl", "ssl-cache-timeout", 5, "session", "timeout", 10},
        {11, true, "ssl", "ssl-cache-inactive-timeout", 5, "session", "inactive-timeout", 11},
        {12, true, "ssl", "ssl-cookie-sessions", 7, "session", "ssl-id-sessions", 18},
        {13, false, "drel", "worker-threads", 5, "server", "worker-threads", 12},
        {14, false, "drel", "tcptimeout", 0, "server", "persistent-con-timeout", 13},
        {15, false, "drel", "init-connect-timeout", 5, "server", "client-connect-timeout", 14},
        {16, false, "drel", "allow-tcp-http", 7, "server", "http", 15},
        {17, false, "drel", "http-tcp-port", 0, "server", "http-port", 16},
        {18, false, "drel", "https-forms-auth", 7, nullptr, nullptr, 0},
        {19, false, "drel", "enable-http-auth", 7, nullptr, nullptr, 0},
        {20, false, "drel", "enable-http-auth-forms", 7, nullptr, nullptr, 0},
        {21, false, "drel", "verify-clients", 0, "certificate", "accept-client-certs", 17},
        {22, false, "drel", "enable-multiplex-proxy-agents", 7, "mpa", "mpa", 19},
        {23, false, "drel", "allow-ssl-http", 7, "server", "https", 20},
        {24, false, "drel", "https-port", 0, "server", "https-port", 21},
        {25, false, "drel", "post-max-read", 5, "server", "post-max-read", 22},
        {26, false, "drel", "vovu-logout-page", 0, "acnt-mgt", "logout", 23},
        {27, false, "drel", "vovu-passwd-page", 0, "acnt-mgt", "passwd-change", 24},
        {28, false, "drel", "vovu-passwd-exp-page", 0, "acnt-mgt", "passwd-expired", 25},
        {29, false, "drel", "vovu-acct-locked-page", 0, "acnt-mgt", "account-locked", 26},
        {30, false, "drel", "vovu-passwd-rep-success-page", 0, "acnt-mgt", "passwd-change-success", 27},
        {31, false, "drel", "vovu-passwd-rep-failure-page", 0, "acnt-mgt", "passwd-change-failure", 28},
        {32, false, "drel", "vovu-help-page", 0, "acnt-mgt", "help", 29},
        {33, false, "drel", "vovu-next-token-page", 0, "acnt-mgt", "next-token", 30},
        {34, false, "drel", "vovu-login-error-page", 0, "acnt-mgt", "login", 31},
        {35, false, "drel", "stepup-login-error-page", 0, "acnt-mgt", "stepup-login", 32},
        {36, false, "drel", "ssl-qop-mgmt", 7, "ssl-qop", "ssl-qop-mgmt", 33},
        {37, false, "drel", "tcp-junction-timeout", 5, "junction", "http-timeout", 34},
        {38, false, "drel", "ssl-junction-timeout", 5, "junction", "https-timeout", 35},
        {39, false, "drel", "cgi-timeout", 5, "cgi", "cgi-timeout", 36},
        {40, false, "drel", "junction-ping-time", 5, "junction", "ping-time", 37},
        {41, false, "drel", "docroot", 0, nullptr, nullptr, 0},
        {42, false, "drel", "serverroot", 0, nullptr, nullptr, 0},
        {43, false, "drel", "errordir", 0, nullptr, nullptr, 0},
        {44, false, "drel", "basic_auth_passwd", 0, "junction", "basicauth-dummy-passwd", 38},
        {45, false, "drel", "jctdb", 0, nullptr, nullptr, 0},
        {46, false, "drel", "url-map-file", 0, nullptr, nullptr, 0},
        {47, false, "drel", "jmt-map-file", 0, nullptr, nullptr, 0},
        {48, false, "drel", "script-filtering", 7, "script-filtering", "script-filter", 39},
        {49, false, "drel", "logsize", 5, "logging", "max-size", 40},
        {50, false, "drel", "logflush", 5, "logging", "flush-time", 41},
        {51, false, "drel", "logreqs", 7, "logging", "requests", 42},
        {52, false, "drel", "reqlog", 0, nullptr, nullptr, 0},
        {53, false, "drel", "logrefs", 7, "logging", "referers", 43},
        {54, false, "drel", "reflog", 0, nullptr, nullptr, 0},
        {55, false, "drel", "logagents", 7, "logging", "agents", 44},
        {56, false, "drel", "agentlog", 0, nullptr, nullptr, 0},
        {57, false, "drel", "loggmttime", 7, "logging", "gmt-time", 45},
        {58, false, "drel", "enable-failover-cookies", 7, "failover", "failover-auth", 46},
        {59, false, "drel", "userdir", 0, "content", "user-dir", 47},
        {60, false, "drel", "failover-cookie-lifetime", 5, "failover", "failover-cookie-lifetime", 48},
        {61, false, "drel", "authtoken-lifetime", 5, "cdsso", "authtoken-lifetime", 49},
        {62, false, "drel-indexing", "dirindex", 0, "content", "directory-index", 50},
        {63, false, "drel-indexing", "diricon", 0, "icons", "diricon", 51},
        {64, false, "drel-indexing", "backicon", 0, "icons", "backicon", 52},
        {65, false, "drel-indexing", "unknownicon", 0, "icons", "unknownicon", 53},
        {66, false, "ldap", "cache-enabled", 7, "ldap", "cache-enabled", 54},
        {67, false, "ldap", "max-search-size", 5, "ldap", "max-search-size", 55},
        {68, false, "ldap", "prefer-readwrite-server", 7, "ldap", "prefer-readwrite-server", 56},
        {69, false, "ldap", "auth-using-compare", 7, "ldap", "auth-using-compare", 57},
        {70, false, "ldap", "ssl-enabled", 7, "ldap", "ssl-enabled", 58},
        {71, false, "ldap", "ssl-keyfile", 0, "ldap", "ssl-keyfile", 59},
        {72, false, "ldap", "ssl-keyfile-dn", 0, "ldap", "ssl-keyfile-dn", 60},
        {73, false, "ldap", "ssl-keyfile-pwd", 0, "ldap", "ssl-keyfile-pwd", 61},
        {74, false, "ldap", "ldap-replica", 8, nullptr, nullptr, 0},
    };
    // The stanzas that steps after the single values write into.
    const std::vector<std::string> later = {"token", "forms", "ba", "drel"};
    // Five runs give 32 yes/no patterns, enough to tell the 19 booleans apart. allow-tcp-http is
    // the third boolean; 3 is binary 00011, so it is yes in runs 0 and 1 and no in the other
    // three. Two swapped booleans would therefore differ in at least one run. More than 31
    // booleans would need another run.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Each file's stanzas in the order of their first item, each with its items.
        std::vector<std::pair<std::string, std::string>> viduvivStanzas, zqStanzas;
        // Booleans: the k-th one (from 1) is yes in the runs where bit `run` of k is set.
        std::vector<std::string> values(std::size(items));
        // Incremented before use, so counting starts at 1 and no boolean is "no" in all the runs.
        int boolean = 0;
        for (size_t i = 0; i < std::size(items); ++i) {
            const Item &item = items[i];
            // In run 2 item 13 gets 3013 and item 14 gets "/v2/14". Item numbers stay below 1000,
            // so no number repeats within a run or between runs, and a value found under the wrong
            // entry points back to its source.
            if (item.type == 7)
                values[i] = (++boolean >> run) & 1 ? "yes" : "no";
            else if (item.type == 5)
                values[i] = std::to_string(1000 * (run + 1) + item.number);
            else
                values[i] = "/v" + std::to_string(run) + "/" + std::to_string(item.number);
            // Items of one stanza need not be neighbours in the table: [ssl] has items 1 and 2 and
            // then 9 to 12. Looking the stanza up by name puts them all under a single header.
            auto &stanzas = item.viduviv ? viduvivStanzas : zqStanzas;
            auto at = std::find_if(stanzas.begin(), stanzas.end(),
                                   [&](const auto &s) { return s.first == item.stanza; });
            if (at == stanzas.end())
                at = stanzas.insert(stanzas.end(), {item.stanza, ""});
            at->second += std::string(item.entry) + " = " + values[i] + "\n";
        }
        std::string viduviv, zq;
        for (const auto &s : viduvivStanzas)
            viduviv += "[" + s.first + "]\n" + s.second;
        for (const auto &s : zqStanzas)
            zq += "[" + s.first + "]\n" + s.second;
        // What the single values alone write into an empty file: stanzas
        // in the order of their first write, entries in row order.
        std::vector<const Item *> byRow;
        for (const Item &item : items)
            if (item.row != 0)
                byRow.push_back(&item);
        // Guards the table itself: 74 items less the 13 that have no 3.9 entry of their own. An
        // item added or dropped without updating this count stops the test here.
        ASSERT_EQ(byRow.size(), 61u);
        // The writes do not follow the table order, and the position in the output depends on the
        // order of the writes.
        std::sort(byRow.begin(), byRow.end(),
                  [](const Item *a, const Item *b) { return a->row < b->row; });
        std::vector<std::string> stanzas;
        std::vector<std::string> blocks;
        for (const Item *item : byRow) {
            // byRow points into items, so subtracting the start of the array gives the item's
            // index even after sorting, and with it the value generated for it.
            const std::string &raw = values[item - items];
            std::string text = raw;
            // Rows 18 and 46 are the two writes that change their value: ssl-id-sessions is the
            // inverse of the cookie switch, and failover-auth turns yes or no into "both" or
            // "none". The others carry the 3.7 text over as it is.
            if (item->row == 18)
                text = raw == "yes" ? "no" : "yes";
            if (item->row == 46)
                text = raw == "yes" ? "both" : "none";
            // stanzas and blocks are parallel: the same index holds a name and the text collected
            // for it. Later writes join the block of an earlier one, so client-connect-timeout,
            // row 14, goes under the [server] header that unix-user opened in row 7.
            auto at = std::find(stanzas.begin(), stanzas.end(), item->stanza39);
            if (at == stanzas.end()) {
                stanzas.push_back(item->stanza39);
                blocks.push_back("[" + std::string(item->stanza39) + "]\n");
                // push_back may move the storage and invalidate the iterator, so it is taken again
                // before it is used as an index.
                at = stanzas.end() - 1;
            }
            blocks[at - stanzas.begin()] += std::string(item->entry39) + " = " + text + "\n";
        }
        std::string expected;
        for (const std::string &block : blocks)
            expected += block;

        Migration m = migrate(viduviv, zq, "");
        EXPECT_EQ(m.run.status, 0) << m.run.err;
        EXPECT_EQ(m.run.err, "");
        // Leave out what the replicas and the authentication methods add.
        std::string written, stanza;
        size_t start = 0;
        while (start < m.output.size()) {
            size_t end = m.output.find('\n', start);
            std::string line = m.output.substr(start, end - start + 1);
            start = end == std::string::npos ? m.output.size() : end + 1;
            // The current stanza is updated before the filter runs, so the header of a left-out
            // stanza is dropped together with its entries. For "[ssl]" the bracket is at position
            // 4, and the three characters from position 1 give "ssl".
            if (line[0] == '[')
                stanza = line.substr(1, line.find(']') - 1);
            // The replicas have to be filtered by line and not by stanza, because [ldap] also
            // holds single values that are compared. rfind with position 0 can match at the start
            // of the line alone, which makes it a prefix test.
            if (std::find(later.begin(), later.end(), stanza) != later.end() ||
                line.rfind("ldap-replica = ", 0) == 0)
                continue;
            written += line;
        }
        EXPECT_EQ(written, expected);
    }
}

TEST(Confcarry37, SampleInstallationMigratesWithoutReports)
{
    const char *root = getenv("ZQ_SOURCE_DIR");
    // Has to be fatal: building a std::string from a null pointer on the next line would be
    // undefined behaviour.
    ASSERT_NE(root, nullptr);
    const std::string samples = std::string(root) + "/examples/confcarry37/";
    Migration m = migrate(readFile(samples + "viduviv.conf"), readFile(samples + "zq.conf"),
                          readFile(samples + "quorvexd.conf"));
    EXPECT_EQ(m.run.status, 0);
    EXPECT_EQ(m.run.err, "");
    EXPECT_EQ(m.output, readFile(zqtest::sourceFile("confcarry37/sample-expected.conf")));
}

TEST(Confcarry37, MissingZqConfEndsWithItsOpenCode)
{
    const std::string in39 = "[server]\nworker-threads = 4\n";
    // viduviv.conf holds a unix-user that would normally be written to [server]. The unchanged
    // output shows that a 3.7 file that cannot be opened stops the run before any value reaches
    // the 3.9 file.
    Migration m = migrate("[viduviv]\nunix-user = qvxsvc\n", std::nullopt, in39);
    EXPECT_EQ(m.run.status, 10);
    EXPECT_EQ(m.output, in39);
    std::string err = normalised(m.run.err);
    // One report for each item looked up in zq.conf: the item table in
    // EveryItemLandsUnderIts39NameInRowOrder has numbers 13 to 74 for that file, which makes 62.
    // Adding or removing a zq.conf item changes this count.
    EXPECT_EQ(occurrences(err, "zq.conf, 10) [src/ZQCore/cfgfile:N]\n"), 62u) << err;
    // the report, then the reason, then the failure line
    const std::regex tail("[\\s\\S]*zq\\.conf, 10\\) \\[src/pkgsrc/config/confcarry37lib:N\\]\n"
                          "confcarry37: cannot open '[^']*/zq\\.conf': No such file or directory\n" +
                          std::regex_replace(failureLine(10), std::regex("[().]"), "\\$&"));
    // regex_match has to cover the whole text, so the pattern starts with [\s\S]*, which takes in
    // the earlier reports across newlines where a plain dot would not. The failure line has its
    // brackets and dots escaped first, so that "(0x0000000a)" is matched literally and not as a
    // group.
    EXPECT_TRUE(std::regex_match(err, tail)) << err;
}

TEST(Confcarry37, MissingOutputFileIsNotCreated)
{
    ScratchDir dir;
    writeFile(dir.file("viduviv.conf"), "[ssl]\n");
    writeFile(dir.file("zq.conf"), "[drel]\nworker-threads = 4\n");
    const std::string out = dir.file("absent/quorvexd.conf");
    const std::string out2 = dir.file("quorvexd.conf");
    // The first path lacks its folder as well, the second lacks just the file. Both must fail with
    // the same code and leave nothing behind, although the 3.7 input has a worker-threads value
    // waiting to be written.
    for (const std::string &path : {out, out2}) {
        SCOPED_TRACE(path);
        RunResult run = runProgram(kProgram, {dir.file("viduviv.conf"), dir.file("zq.conf"), path});
        EXPECT_EQ(run.status, 10);
        EXPECT_FALSE(fileExists(path));
        const std::string tail = "confcarry37: 0x38ad509a: Could not open configuration file (" +
                                 path + ", 10) [src/pkgsrc/config/confcarry37lib:N]\n" +
                                 "confcarry37: cannot open '" + path +
                                 "': No such file or directory\n" + failureLine(10);
        std::string err = normalised(run.err);
        // Both sizes are unsigned, so a shorter text would make the subtraction below wrap to a
        // huge position and substr throw. The fatal check ends the test with a readable failure
        // instead.
        ASSERT_GE(err.size(), tail.size());
        EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
    }
}

} // namespace
