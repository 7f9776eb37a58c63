// The policy store's side of the "import" task, through the administration
// library's calls: junctions kept per server object, a refused task and its
// message, a list that is not an import.
#include "aznstandin.h"
#include "hvadmin_store.h"
#include "webmsg.h"
#include "zqstore.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<const char *, const char *>>;

class ImportStore : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(setenv("ZQ_POLICY_STORE", path().c_str(), 1), 0);
        zqadmin_response_t *rsp = nullptr;
        ASSERT_EQ(hvadmin_store_init("vir_arazaz", "pw", &rsp), 1);
        zqadmin_free(rsp);
        ASSERT_EQ(zqadmin_context_createdefault("vir_arazaz", "pw", &ctx, &rsp), 1);
        zqadmin_free(rsp);
        ASSERT_EQ(zqadmin_protobj_create(ctx, "/Quorvex/web1", 5, "Quorvex Server Object", &rsp), 1);
        zqadmin_free(rsp);
    }
    void TearDown() override { hvadmin_context_close(ctx); }

    /* Sends the task; the result, reason and messages. */
    struct Answer {
        int result;
        unsigned long reason;
        std::vector<std::pair<unsigned long, std::string>> messages;
    };
    Answer send(const char *server, const Entries &entries, const char *task = "import")
    {
        azn_attrlist_h_t input = 0, output = 0;
        azn_attrlist_create(&input);
        azn_attrlist_create(&output);
        for (const auto &entry : entries)
            azn_attrlist_add_entry(input, entry.first, entry.second);
        unsigned long count = 0;
        char **replies = nullptr;
        zqadmin_response_t *rsp = nullptr;
        Answer answer{zqadmin_server_performtask(ctx, server, task, &input, &output, &count,
                                                 &replies, &rsp),
                      0,
                      {}};
        answer.reason = zqadmin_response_getreason(rsp);
        for (unsigned long i = 0; i < zqadmin_response_getcount(rsp); ++i)
            answer.messages.emplace_back(zqadmin_response_getcode(rsp, i),
                                         zqadmin_response_getmessage(rsp, i));
        zqadmin_free(rsp);
        azn_attrlist_delete(&input);
        azn_attrlist_delete(&output);
        return answer;
    }

    /* The junctions part of the store's listing. */
    std::string junctions()
    {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        zqadmin_response_t *rsp = nullptr;
        EXPECT_EQ(hvadmin_store_show(ctx, out, &rsp), 1);
        zqadmin_free(rsp);
        fclose(out);
        std::string shown(text, size);
        free(text);
        size_t at = shown.find("junctions:\n");
        return at == std::string::npos ? "(no junctions section)" : shown.substr(at);
    }

    /* Rows of a query run straight on the store, each row's columns
     * joined by '|' (NULL as "(null)"). */
    std::vector<std::string> rows(const char *sql) { return store.rows(sql); }

    std::string path() const { return store.location(); }

    long long logSize() const
    {
        struct stat st;
        return stat((path() + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
    }

    zqtest::ScratchDir scratch;
    zqtest::TestStore store{scratch};
    zqadmin_context_t *ctx = nullptr;
};

/* Cases about the store file itself (SQLite), and about the database's
 * (PostgreSQL). */
class FileStoreImport : public ImportStore {};
class ServerStoreImport : public ImportStore {};

/* The store as its first release left it: no indexes. */
const char kFirstRelease[] =
    "DROP INDEX junctions_by_point; DROP INDEX junctions_by_task;"
    "DROP INDEX protected_objects_by_acl;"
    "DROP INDEX protected_objects_by_type; DROP INDEX acl_entries_by_name;"
    "UPDATE store_info SET value = '1' WHERE key = 'version'";

/* An import of n junctions: every 1000th without a junction point. */
struct Import {
    std::vector<std::string> data, points;
    Entries entries;
    Import(int n, const char *version, const std::string &tag)
    {
        data.reserve(n);
        points.reserve(n);
        for (int i = 0; i < n; ++i) {
            points.push_back("/j" + std::to_string(i));
            data.push_back("<JUNCTION>\n<NAME>" + points.back() + "</NAME>\n<T>" + tag +
                           "</T>\n</JUNCTION>\n");
        }
        entries.emplace_back("version", version);
        for (int i = 0; i < n; ++i)
            entries.emplace_back("junction data", data[i].c_str()),
                entries.emplace_back("junction points",
                                     i % 1000 == 999 ? nullptr : points[i].c_str());
    }
};

TEST_F(ImportStore, TenThousandJunctionsAndAgainOverThemselves)
{
    const int n = 10000;
    Import first(n, "HV3.7.1", "first"), second(n, "HV3.7.2", "second");
    ASSERT_EQ(send("quorvexd-web1", first.entries).result, 1);
    EXPECT_EQ(rows("SELECT count(*), count(point), count(DISTINCT point), min(task), max(task)"
                   " FROM junctions"),
              std::vector<std::string>{"10000|9990|9990|1|1"});
    // Every junction with its own record, in the store as it was sent.
    std::vector<std::string> stored =
        rows("SELECT point, data, version FROM junctions ORDER BY id");
    ASSERT_EQ(stored.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::string point = i % 1000 == 999 ? "(null)" : first.points[i];
        ASSERT_EQ(stored[i], point + "|" + first.data[i] + "|HV3.7.1") << i;
    }

    ASSERT_EQ(send("/Quorvex/web1", second.entries).result, 1);
    // Named junctions replaced in place; unnamed ones added again.
    EXPECT_EQ(rows("SELECT count(*), count(point), count(DISTINCT point) FROM junctions"),
              std::vector<std::string>{"10010|9990|9990"});
    EXPECT_EQ(rows("SELECT task, version, count(*) FROM junctions GROUP BY task, version"),
              (std::vector<std::string>{"1|HV3.7.1|10", "2|HV3.7.2|10000"}));
    stored = rows("SELECT point, data FROM junctions WHERE task = 2 ORDER BY point IS NULL, id");
    ASSERT_EQ(stored.size(), static_cast<size_t>(n));
    EXPECT_EQ(stored[0], "/j0|" + second.data[0]);
    EXPECT_EQ(stored[9989], "/j9998|" + second.data[9998]);
    EXPECT_EQ(stored[9990], "(null)|" + second.data[999]);
    EXPECT_EQ(rows("SELECT count(*) FROM server_task_attributes"),
              std::vector<std::string>{std::to_string(2 * (2 * n + 1))});
}

TEST_F(FileStoreImport, AStoreMadeBeforeTheIndexesGetsThemWhenOpened)
{
    hvadmin_context_close(ctx);
    ctx = nullptr;
    ASSERT_EQ(rows("SELECT value FROM store_info WHERE key = 'version'"),
              std::vector<std::string>{"2"});
    // Lay the store out as the first release of the store left it.
    ASSERT_EQ(store.sql(kFirstRelease), "");

    zqadmin_response_t *rsp = nullptr;
    ASSERT_EQ(zqadmin_context_createdefault("vir_arazaz", "pw", &ctx, &rsp), 1);
    zqadmin_free(rsp);
    EXPECT_EQ(rows("SELECT value FROM store_info WHERE key = 'version'"),
              std::vector<std::string>{"2"});
    // The lookups that grow with the store go through an index.
    const char *lookups[] = {
        "SELECT id FROM junctions WHERE server = 'a' AND point = 'b'",
        "SELECT id FROM junctions WHERE task = 1",
        "SELECT name FROM protected_objects WHERE acl = 'a'",
        "SELECT name FROM protected_objects WHERE type = 5",
        "SELECT id FROM acl_entries WHERE kind = 'group' AND name = 'g'",
    };
    for (const char *lookup : lookups) {
        SCOPED_TRACE(lookup);
        std::vector<std::string> plan = rows((std::string("EXPLAIN QUERY PLAN ") + lookup).c_str());
        ASSERT_FALSE(plan.empty());
        EXPECT_NE(plan[0].find("USING "), std::string::npos) << plan[0];
        EXPECT_EQ(plan[0].find("SCAN"), std::string::npos) << plan[0];
    }
    Entries once = {{"version", "HV3.7.1"}, {"junction data", "<JUNCTION>\na\n</JUNCTION>\n"},
                    {"junction points", "/a"}};
    EXPECT_EQ(send("quorvexd-web1", once).result, 1);
    EXPECT_EQ(send("quorvexd-web1", once).result, 1);
    EXPECT_EQ(rows("SELECT count(*) FROM junctions"), std::vector<std::string>{"1"});
}

TEST_F(FileStoreImport, TheLogIsCutBackAfterALargeImportAndGoneWhenTheStoreIsClosed)
{
    // Another program keeps the store open, so the log cannot simply go.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM junctions", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string body(4000, 'b');
    Import big(3000, "HV3.7.1", body);
    ASSERT_EQ(send("quorvexd-web1", big.entries).result, 1);
    EXPECT_GT(logSize(), 16ll << 20) << "the import went through the log";
    hvadmin_context_close(ctx);
    ctx = nullptr;

    // The next write starts the log afresh and cuts it back.
    zqadmin_response_t *rsp = nullptr;
    ASSERT_EQ(zqadmin_context_createdefault("vir_arazaz", "pw", &ctx, &rsp), 1);
    zqadmin_free(rsp);
    ASSERT_EQ(zqadmin_acl_create(ctx, "after", &rsp), 1);
    zqadmin_free(rsp);
    EXPECT_LE(logSize(), 4ll << 20);
    hvadmin_context_close(ctx);
    ctx = nullptr;
    sqlite3_close(other);
    EXPECT_EQ(logSize(), 0) << "the last program to close the store removes its log";
    EXPECT_EQ(rows("SELECT count(*) FROM junctions"), std::vector<std::string>{"3000"});
}

TEST_F(ImportStore, AJunctionPointImportedAgainIsReplacedAndUnnamedOnesAdded)
{
    Entries first = {{"version", "HV3.7.1"},
                     {"junction data", "<JUNCTION>\nold\n</JUNCTION>\n"},
                     {"junction points", "/jct1"},
                     {"junction data", "<JUNCTION>\nx\n</JUNCTION>\n"},
                     {"junction points", nullptr}};
    Entries second = {{"version", "HV3.7.2"},
                      {"junction data", "<JUNCTION>\nnewer\n</JUNCTION>\n"},
                      {"junction points", "/jct1"},
                      {"junction data", "<JUNCTION>\nx\n</JUNCTION>\n"},
                      {"junction points", nullptr}};
    EXPECT_EQ(send("quorvexd-web1", first).result, 1);
    EXPECT_EQ(send("/Quorvex/web1", second).result, 1);
    EXPECT_EQ(junctions(), "junctions:\n"
                           "  /Quorvex/web1 /jct1 (29 bytes from HV3.7.2, task #2)\n"
                           "  /Quorvex/web1 (no junction point) (25 bytes from HV3.7.1, task #1)\n"
                           "  /Quorvex/web1 (no junction point) (25 bytes from HV3.7.2, task #2)\n");
}

/* An import merges on the junction point: junctions stored as they come
 * again are left alone (they keep the task that brought them), changed
 * ones are replaced, and of one junction point sent twice the last
 * counts. */
TEST_F(ImportStore, AJunctionImportedUnchangedIsLeftAlone)
{
    Entries first = {{"version", "HV3.7.1"},
                     {"junction data", "<JUNCTION>\na\n</JUNCTION>\n"},
                     {"junction points", "/a"},
                     {"junction data", "<JUNCTION>\nb\n</JUNCTION>\n"},
                     {"junction points", "/b"}};
    Entries again = {{"version", "HV3.7.1"},
                     {"junction data", "<JUNCTION>\na\n</JUNCTION>\n"},
                     {"junction points", "/a"},
                     {"junction data", "<JUNCTION>\nb, first\n</JUNCTION>\n"},
                     {"junction points", "/b"},
                     {"junction data", "<JUNCTION>\nb, changed\n</JUNCTION>\n"},
                     {"junction points", "/b"}};
    ASSERT_EQ(send("quorvexd-web1", first).result, 1);
    ASSERT_EQ(send("quorvexd-web1", first).result, 1);
    EXPECT_EQ(junctions(), "junctions:\n"
                           "  /Quorvex/web1 /a (25 bytes from HV3.7.1, task #1)\n"
                           "  /Quorvex/web1 /b (25 bytes from HV3.7.1, task #1)\n");
    ASSERT_EQ(send("quorvexd-web1", again).result, 1);
    EXPECT_EQ(junctions(), "junctions:\n"
                           "  /Quorvex/web1 /a (25 bytes from HV3.7.1, task #1)\n"
                           "  /Quorvex/web1 /b (34 bytes from HV3.7.1, task #3)\n");
    EXPECT_EQ(rows("SELECT data FROM junctions WHERE point = '/b'"),
              std::vector<std::string>{"<JUNCTION>\nb, changed\n</JUNCTION>\n"});
    // Another version is a change too.
    first[0].second = "HV3.7.2";
    ASSERT_EQ(send("quorvexd-web1", first).result, 1);
    EXPECT_EQ(junctions(), "junctions:\n"
                           "  /Quorvex/web1 /a (25 bytes from HV3.7.2, task #4)\n"
                           "  /Quorvex/web1 /b (25 bytes from HV3.7.2, task #4)\n");
}

TEST_F(ImportStore, RecordsOfEverySizeArriveWhole)
{
    // The list packs short values together and gives long ones room of
    // their own; sizes on both sides of each edge, long and short mixed.
    const size_t sizes[] = {1, 8191, 8192, 8193, 30, 32767, 32768, 32769, 5, 100000, 1, 0};
    std::vector<std::string> data, points;
    for (size_t size : sizes) {
        points.push_back("/s" + std::to_string(data.size()));
        std::string record(size, 'a' + static_cast<char>(data.size()));
        data.push_back(record);
    }
    Entries entries = {{"version", "HV3.7.1"}};
    for (size_t i = 0; i < data.size(); ++i) {
        entries.emplace_back("junction data", data[i].c_str());
        entries.emplace_back("junction points", points[i].c_str());
    }
    ASSERT_EQ(send("quorvexd-web1", entries).result, 1);
    std::vector<std::string> stored = rows("SELECT point, data FROM junctions ORDER BY id");
    ASSERT_EQ(stored.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(stored[i], points[i] + "|" + data[i]) << "record " << i << " of " << sizes[i]
                                                         << " bytes";
    stored = rows("SELECT value FROM server_task_attributes WHERE name = 'junction data'"
                  " ORDER BY position");
    ASSERT_EQ(stored.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(stored[i], data[i]) << "entry of record " << i;
}

TEST_F(ImportStore, RefusedTasksKeepNothingAndSayWhyByMessageNumber)
{
    struct Case {
        const char *name;
        const char *server;
        Entries entries;
        unsigned long reason;
        unsigned long number;
        std::string text;
    } cases[] = {
        {"unknown server", "quorvexd-web2", {{"version", "HV3.7.1"}}, HVADMIN_REASON_NOT_FOUND,
         HVADMIN_MSG_SERVER_UNKNOWN, "The server quorvexd-web2 is not known to the policy store."},
        {"no version first", "quorvexd-web1",
         {{"junction data", "<JUNCTION>\n</JUNCTION>\n"}, {"junction points", "/a"}},
         HVADMIN_REASON_INVALID, HVADMIN_MSG_TASK_MALFORMED,
         "The task import for the server quorvexd-web1 is not well formed: the first entry is "
         "not a \"version\" with a value."},
        {"data without its junction point", "quorvexd-web1",
         {{"version", "HV3.7.1"}, {"junction data", "<JUNCTION>\n</JUNCTION>\n"},
          {"junction points", "/a"}, {"junction data", "<JUNCTION>\n</JUNCTION>\n"}},
         HVADMIN_REASON_INVALID, HVADMIN_MSG_TASK_MALFORMED,
         "The task import for the server quorvexd-web1 is not well formed: a \"junction data\" "
         "entry has no \"junction points\" entry after it."},
        {"entries swapped", "quorvexd-web1",
         {{"version", "HV3.7.1"}, {"junction points", "/a"},
          {"junction data", "<JUNCTION>\n</JUNCTION>\n"}},
         HVADMIN_REASON_INVALID, HVADMIN_MSG_TASK_MALFORMED,
         "The task import for the server quorvexd-web1 is not well formed: entry 1 is not "
         "\"junction data\" with a value."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer = send(c.server, c.entries);
        EXPECT_EQ(answer.result, 0);
        EXPECT_EQ(answer.reason, c.reason);
        ASSERT_EQ(answer.messages.size(), 1u);
        EXPECT_EQ(answer.messages[0].first, c.number);
        EXPECT_EQ(answer.messages[0].second, c.text);
        // The number resolves to the catalog text, not to the fallback.
        std::string catalog = zq_i18n_msg(static_cast<unsigned32>(c.number));
        EXPECT_EQ(catalog.find("Unknown message number"), std::string::npos) << catalog;
        EXPECT_NE(catalog.find("%s"), std::string::npos) << catalog;
    }
    EXPECT_EQ(junctions(), "junctions:\n");
}

TEST_F(ImportStore, OtherTasksAreOnlyRecorded)
{
    EXPECT_EQ(send("quorvexd-web1", {{"junction data", "<JUNCTION>\n</JUNCTION>\n"}}, "reload")
                  .result,
              1);
    EXPECT_EQ(junctions(), "junctions:\n");
}

TEST_F(ServerStoreImport, AStoreMadeBeforeTheIndexesGetsThemWhenOpened)
{
    hvadmin_context_close(ctx);
    ctx = nullptr;
    ASSERT_EQ(store.sql(kFirstRelease), "");
    zqadmin_response_t *rsp = nullptr;
    ASSERT_EQ(zqadmin_context_createdefault("vir_arazaz", "pw", &ctx, &rsp), 1);
    zqadmin_free(rsp);
    EXPECT_EQ(rows("SELECT value FROM store_info WHERE key = 'version'"),
              std::vector<std::string>{"2"});
    EXPECT_EQ(rows("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()"
                   " AND indexname NOT LIKE '%pkey' AND indexname NOT LIKE '%key' ORDER BY 1"),
              (std::vector<std::string>{"acl_entries_by_name", "junctions_by_point",
                                        "junctions_by_task", "protected_objects_by_acl",
                                        "protected_objects_by_type"}));
}

/* Bytes of a backup in any encoding, and every byte value but zero, come
 * back as they were sent, on either backend. */
TEST_F(ImportStore, BytesInAnyEncodingAreKeptAsTheyCame)
{
    std::string every;
    for (int c = 1; c < 256; ++c)
        every += static_cast<char>(c);
    const std::string latin1 = "<JUNCTION>\n<NAME>/caf\xe9</NAME>\n</JUNCTION>\n";
    Entries entries = {{"version", "HV3.7.1"},
                       {"junction data", latin1.c_str()},
                       {"junction points", "/caf\xe9"},
                       {"junction data", every.c_str()},
                       {"junction points", "/every\xff\x80"}};
    ASSERT_EQ(send("quorvexd-web1", entries).result, 1);
    EXPECT_EQ(rows("SELECT point, data FROM junctions ORDER BY id"),
              (std::vector<std::string>{"/caf\xe9|" + latin1, "/every\xff\x80|" + every}));
    EXPECT_EQ(rows("SELECT value FROM server_task_attributes ORDER BY position"),
              (std::vector<std::string>{"HV3.7.1", latin1, "/caf\xe9", every, "/every\xff\x80"}));
    // Imported again, the junction point is found by its bytes.
    ASSERT_EQ(send("quorvexd-web1", entries).result, 1);
    EXPECT_EQ(rows("SELECT count(*) FROM junctions"), std::vector<std::string>{"2"});
}

} // namespace
