// The reading half of the 3.7 migration, through the library's functions.
#include "confcarry37lib.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

using zqtest::ScratchDir;
using zqtest::writeFile;

namespace {

// The list's entries, slot 0 first, as "key=value"; removed slots as "-".
std::vector<std::string> slots(const kvlist_t &list, size_t size)
{
    // The walk goes by the caller's size, not by list.count, because a delete lowers count and
    // leaves a hole: after two deletes from a list of four, count is 2 but four slots still have
    // to be shown. A slot counts as removed when its key is null, and its value is then not
    // touched. An entry with an empty value shows as "b=", which keeps it apart from "-".
    std::vector<std::string> out;
    for (size_t i = 0; i < size; ++i)
        out.push_back(list.entries[i].key ? std::string(list.entries[i].key) + "=" +
                                                list.entries[i].value
                                          : "-");
    return out;
}

// The struct is returned by value, so the caller's copy refers to the same entries and must
// release them with free_kvlist when any were loaded. The file is closed before the list is
// returned, so the entries have to outlive the handle they were read through.
kvlist_t load(const std::string &path, const char *stanza)
{
    // Starting from -1 means that the 0 expected below has to come from stzFileOpen and not from a
    // value left untouched.
    int code = -1;
    stanzaFile *file = stzFileOpen(path.c_str(), STZ_READ_ONLY, &code);
    EXPECT_EQ(code, 0);
    kvlist_t list = {0, nullptr, nullptr};
    loadAllEntries(file, stanza, &list);
    stzFileClose(file);
    return list;
}

TEST(NotThereValue, EachMarkableTypeRoundTripsAndPresentValuesAreThere)
{
    // The literal is not written through: marking a text as not there replaces the pointer, so
    // dropping const here does no harm.
    char *text = const_cast<char *>("x");
    char **texts = &text;
    uint16_t int16 = 7;
    int32_t int32 = 7;
    unsigned char flag = 1;
    struct Row { int type; void *field; };
    // Each row pairs a type number with storage of the matching width: 0 a text pointer, 8 a
    // pointer to texts, 3 a 16-bit integer, 5 a 32-bit integer, 7 a one-byte flag. A wrong pairing
    // would make the setter write past the variable or fill just part of it.
    const Row rows[] = {{0, &text}, {8, &texts}, {3, &int16}, {5, &int32}, {7, &flag}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.type);
        // This check has to come before the marking, which overwrites the present value.
        EXPECT_FALSE(isNotThereValue(row.field, row.type));
        setNotThereValue(row.field, row.type);
        EXPECT_TRUE(isNotThereValue(row.field, row.type));
    }
    // Pointer types are marked with null, the others with a fixed bit pattern of their own width.
    // As a signed 32-bit number 0xdeadbeef is 3735928559 - 4294967296 = -559038737, the literal
    // used just below.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(texts, nullptr);
    EXPECT_EQ(int16, 0xFFFF);
    EXPECT_EQ(int32, static_cast<int32_t>(0xdeadbeef));
    EXPECT_EQ(flag, 0xFF);
    // the marker is in-band: the integer itself reads as not there
    int32_t same = -559038737;
    EXPECT_TRUE(isNotThereValue(&same, 5));
}

TEST(NotThereValue, OtherTypesAreReportedLeftAloneAndCountAsThere)
{
    int32_t field = 42;
    testing::internal::CaptureStderr();
    // The setter gets type 2 and the query type 6, so the two reports can be told apart in the
    // captured text and show that both functions complain on their own. The 42 must survive the
    // setter, and the query must answer false, which makes an unsupported item count as present.
    setNotThereValue(&field, 2);
    bool notThere = isNotThereValue(&field, 6);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(field, 42);
    EXPECT_FALSE(notThere);
    // The match starts at the colon before the message code and stops at the colon after the
    // source path, so the text in front and whatever follows the path are free to differ.
    EXPECT_NE(err.find(": 0x38ad51d2: Unsupported configuration item type (2) "
                       "[src/pkgsrc/config/confcarry37lib:"),
              std::string::npos) << err;
    EXPECT_NE(err.find("Unsupported configuration item type (6)"), std::string::npos) << err;
}

TEST(LoadAllEntries, StanzaIsLoadedLastEntryFirst)
{
    ScratchDir dir;
    // The neighbouring stanzas show that loading starts at the header asked for and stops at the
    // next one. The comment and the blank line inside [list] must not take a slot.
    writeFile(dir.file("zq.conf"), "[other]\nz = 0\n[list]\na = 1\n# note\n\nb =\nc = x = y\n"
                                   "[after]\nq = 1\n");
    kvlist_t list = load(dir.file("zq.conf"), "list");
    ASSERT_EQ(list.count, 3);
    // Slots are filled from the highest index down: a goes to slot 2, b to slot 1 and c to slot 0.
    // The line "c = x = y" is split at its first separator, so the rest stays in the value, 5
    // characters long without a terminator.
    EXPECT_EQ(slots(list, 3), (std::vector<std::string>{"c=x = y", "b=", "a=1"}));
    EXPECT_EQ(list.entries[0].keyLength, 1u);
    EXPECT_EQ(list.entries[0].valueLength, 5u);
    EXPECT_EQ(list.entries[1].valueLength, 0u);
    EXPECT_EQ(list.cursor, nullptr) << "no slot is left to fill";
    // The release must also reset the struct, so that the list can be tested for emptiness or
    // filled again without a stale pointer.
    free_kvlist(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.entries, nullptr);
}

TEST(LoadAllEntries, MissingOrEmptyStanzaLeavesTheList)
{
    ScratchDir dir;
    writeFile(dir.file("zq.conf"), "[empty]\n# nothing\n[other]\nz = 0\n");
    // A stanza holding just a comment and one that does not exist must look the same to the
    // caller: count 0 and no array. There is then nothing to release, hence no free_kvlist here.
    for (const char *stanza : {"empty", "absent"}) {
        SCOPED_TRACE(stanza);
        kvlist_t list = load(dir.file("zq.conf"), stanza);
        EXPECT_EQ(list.count, 0);
        EXPECT_EQ(list.entries, nullptr);
    }
}

TEST(LoadAllEntries, MalformedLineEmptiesThatListWithOneReport)
{
    ScratchDir dir;
    writeFile(dir.file("zq.conf"), "[bad]\na = 1\nno separator\nc = 3\n[good]\nd = 4\n");
    testing::internal::CaptureStderr();
    int code = -1;
    stanzaFile *file = stzFileOpen(dir.file("zq.conf").c_str(), STZ_READ_ONLY, &code);
    kvlist_t bad = {0, nullptr, nullptr}, good = {0, nullptr, nullptr};
    // The entry "a = 1" comes before the malformed line and is valid, yet it must go too: a stanza
    // is loaded whole or not at all.
    loadAllEntries(file, "bad", &bad);
    // This reads through the same handle after the failed load, so the error must not stick to the
    // file.
    loadAllEntries(file, "good", &good);
    stzFileClose(file);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad.count, 0);
    EXPECT_EQ(bad.entries, nullptr);
    ASSERT_EQ(good.count, 1);
    EXPECT_STREQ(good.entries[0].key, "d");
    EXPECT_NE(err.find(": 0x38ad51d1: Error msg returned from stanza function: (No separator "
                       "between entry name and value). For entry: bad/. "
                       "[src/pkgsrc/config/confcarry37lib:"),
              std::string::npos) << err;
    // A single newline shows that loading stopped at the malformed line and that the good stanza
    // added no report.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    free_kvlist(&good);
}

TEST(DeleteKvlistEntry, RemovesOneMatchFromSlotZeroIgnoringCase)
{
    ScratchDir dir;
    writeFile(dir.file("zq.conf"), "[m]\nPASSWD-DCE = first\nldap = l\nDes-Dce = d\npasswd-dce = later\n");
    // Last entry first gives slot 0 passwd-dce=later, slot 1 Des-Dce=d, slot 2 ldap=l and slot 3
    // PASSWD-DCE=first.
    kvlist_t list = load(dir.file("zq.conf"), "m");
    ASSERT_EQ(list.count, 4);
    delete_kvlist_entry(&list, "passwd-dce");   // slot 0 holds the later line
    delete_kvlist_entry(&list, "DES-DCE");
    delete_kvlist_entry(&list, "rpc-dce");      // not there: nothing happens
    EXPECT_EQ(list.count, 2);
    // Deleting leaves holes and does not move the other entries, so all four slots are inspected
    // though count is 2. The older PASSWD-DCE stays, since one call removes one match.
    EXPECT_EQ(slots(list, 4), (std::vector<std::string>{"-", "-", "ldap=l", "PASSWD-DCE=first"}));
    // The search now has to step over null keys in slots 0 and 1 before it finds the match in slot
    // 3. A loop bounded by count, 2 at this point, would not reach it.
    delete_kvlist_entry(&list, "passwd-dce");   // past the removed slots
    delete_kvlist_entry(&list, "ldap");
    EXPECT_EQ(list.count, 0);
    delete_kvlist_entry(&list, "ldap");         // an emptied list stays empty
    EXPECT_EQ(list.count, 0);
    // Count is already 0 here; the release must leave the entries pointer null all the same.
    free_kvlist(&list);
    EXPECT_EQ(list.entries, nullptr);
}

TEST(ReadConfigFiles, ValuesListsAndNotThereMarks)
{
    ScratchDir dir;
    writeFile(dir.file("viduviv.conf"),
              "[ssl]\nssl-v2-timeout = 100\nssl-cache-timeout = 70000\nssl-cookie-sessions = YES\n"
              "[aznapi-configuration]\nlogclientid =\nlogaudit = maybe\nlogsize = -559038737\n");
    writeFile(dir.file("zq.conf"),
              "[drel]\nworker-threads = 50\nhttps-port = 443\n"
              "[ldap]\nldap-replica = r1\nldap-replica = r2\nenabled = yes\nldap-replica = r3\n"
              "[authentication-levels]\nlevel = unauthenticated\nlevel = password\n");
    testing::internal::CaptureStderr();
    int status = readConfigFiles(dir.file("viduviv.conf").c_str(), dir.file("zq.conf").c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    const migration_state_t &ms = migration_state;
    EXPECT_EQ(ms.sslV2Timeout, 100);
    // 70000 does not fit in 16 bits, where it would wrap to 4464, so this catches a value narrowed
    // on its way into the state.
    EXPECT_EQ(ms.sslCacheTimeout, 70000);
    EXPECT_TRUE(isNotThereValue(&ms.sslV3Timeout, 5));
    // The item is present in the file, so it adds no missing report, yet its value equals the
    // marker and later reads as not there.
    EXPECT_TRUE(isNotThereValue(&ms.aznlogsize, 5)) << "the marker read from the file";
    // A flag has three states: YES gives 1 whatever its case, a word such as "maybe" gives 0, and
    // a missing item, as with allow_http below, keeps the marker 0xFF.
    EXPECT_EQ(ms.sslCookieSessions, 1);
    EXPECT_EQ(ms.aznlogaudit, 0);
    // An item with an empty value gives an empty text, whereas a missing one gives null, as
    // unixUser does. Code that reads the state must keep the two apart.
    ASSERT_NE(ms.logclientid, nullptr);
    EXPECT_STREQ(ms.logclientid, "");
    EXPECT_EQ(ms.unixUser, nullptr);
    EXPECT_EQ(ms.max_incoming, 50);
    EXPECT_STREQ(ms.ssl_http_port, "443");
    EXPECT_EQ(ms.allow_http, 0xFF);
    ASSERT_NE(ms.ldap_replica, nullptr);
    EXPECT_STREQ(ms.ldap_replica[0], "r1");
    EXPECT_STREQ(ms.ldap_replica[1], "r2");
    EXPECT_EQ(ms.ldap_replica[2], nullptr) << "only the first run of replicas";
    ASSERT_EQ(ms.authn_levels.count, 2);
    EXPECT_STREQ(ms.authn_levels.entries[0].value, "password");
    EXPECT_EQ(ms.authn_mechs.count, 0);
    // one report per missing item: 12 - 6 of viduviv.conf, 62 - 3 of zq.conf
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 6 + 59) << err;
    EXPECT_NE(err.find("Configuration item missing (ssl, ssl-v3-timeout)"), std::string::npos);
    free_all_data();
    EXPECT_EQ(ms.logclientid, nullptr);
    EXPECT_EQ(ms.ldap_replica, nullptr);
    EXPECT_EQ(ms.authn_levels.entries, nullptr);
}

TEST(ReadConfigFiles, UnreadableZqConfReturnsItsOpenCode)
{
    ScratchDir dir;
    writeFile(dir.file("viduviv.conf"), "[viduviv]\nunix-user = qvxsvc\n");
    testing::internal::CaptureStderr();
    // The second file was not created. The first is read before it, which is why unixUser is
    // filled although the call fails.
    int status = readConfigFiles(dir.file("viduviv.conf").c_str(), dir.file("zq.conf").c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 10);
    EXPECT_STREQ(migration_state.unixUser, "qvxsvc") << "values read before stay";
    EXPECT_TRUE(isNotThereValue(&migration_state.max_incoming, 5));
    // 62 item opens by the loader, then the lists' own open
    std::string open = "Could not open configuration file (" + dir.file("zq.conf") + ", 10)";
    size_t n = 0;
    // Resuming one character after the last hit moves the search on. The pattern ends before the
    // source suffix, so messages with and without it are both counted: 62 + 1 = 63.
    for (size_t at = err.find(open); at != std::string::npos; at = err.find(open, at + 1))
        ++n;
    EXPECT_EQ(n, 63u) << err;
    EXPECT_NE(err.find(open + " [src/pkgsrc/config/confcarry37lib:"), std::string::npos);
    free_all_data();
}

} // namespace

namespace {

// The state holds its texts and lists where LeakSanitizer still sees them
// (a global), so a forgotten release would go unnoticed by it: check that
// every owning field is empty again.
void expectStateReleased()
{
    // Looking at raw bytes covers the owning fields without naming them, but it ties the check to
    // the declaration order of migration_state_t. Numbers and flags between the two ranges are
    // left out because they may rightly be non-zero; an owning field added among them would go
    // unchecked.
    const auto *bytes = reinterpret_cast<const unsigned char *>(&migration_state);
    size_t owned = offsetof(migration_state_t, sslV2Timeout);  // the texts and the replicas
    EXPECT_TRUE(std::all_of(bytes, bytes + owned, [](unsigned char b) { return b == 0; }));
    size_t lists = offsetof(migration_state_t, authn_levels);  // the lists and the output file
    EXPECT_TRUE(std::all_of(bytes + lists, bytes + sizeof migration_state,
                            [](unsigned char b) { return b == 0; }));
}

TEST(Migrate37conffiles, EveryPathReleasesTheState)
{
    ScratchDir dir;
    writeFile(dir.file("viduviv.conf"), "[viduviv]\nunix-user = qvxsvc\nunix-group = qvxsvc\n");
    writeFile(dir.file("zq.conf"), "[drel]\nhttps-port = 443\n[ldap]\nldap-replica = r1\n"
                                   "[authentication-levels]\nlevel = password\n");
    writeFile(dir.file("good.conf"), "[server]\n");
    writeFile(dir.file("bad.conf"), "[server]\nno separator\n");
    struct Row { const char *zq; const char *out; int status; };
    // The rows stop the migration at successive stages, so the state holds a different amount when
    // it must be released: everything read and written, the first file alone, both files before
    // any output, and both files with the output open.
    const Row rows[] = {
        {"zq.conf", "good.conf", 0},
        {"absent.conf", "good.conf", 10},   // zq.conf cannot be read
        {"zq.conf", "absent.conf", 10},     // the output file cannot be opened
        {"zq.conf", "bad.conf", 1},         // a write fails
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.zq) + " into " + row.out);
        testing::internal::CaptureStderr();
        // The temporary strings behind these c_str() pointers live until the end of the full
        // expression, so they last for the whole call.
        int status = migrate37conffiles(dir.file("viduviv.conf").c_str(), dir.file(row.zq).c_str(),
                                        dir.file(row.out).c_str());
        // The text is dropped, but the call is needed: it ends the capture, and Google Test allows
        // one stderr capture at a time, so the next round could not start its own.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, row.status);
        expectStateReleased();
    }
}

} // namespace
