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

#include <algorithm>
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

    /* The store's whole listing. */
    std::string listing()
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
        return shown;
    }

    /* The junctions part of the store's listing. */
    std::string junctions()
    {
        std::string shown = listing();
        size_t at = shown.find("junctions:\n");
        return at == std::string::npos ? "(no junctions section)" : shown.substr(at);
    }

    /* The section of the store's listing that starts with `heading`. */
    std::string section(const std::string &heading)
    {
        std::string all = listing();
        size_t at = all.find(heading + "\n");
        if (at == std::string::npos)
            return "(no section " + heading + ")";
        size_t end = all.find(":\n", at + heading.size() + 1);
        end = end == std::string::npos ? all.size() : all.rfind('\n', end) + 1;
        return all.substr(at, end - at);
    }

    void reopen()
    {
        hvadmin_context_close(ctx);
        zqadmin_response_t *rsp = nullptr;
        ASSERT_EQ(zqadmin_context_createdefault("vir_arazaz", "pw", &ctx, &rsp), 1);
        zqadmin_free(rsp);
    }

    /* The store's size with no program using it: the file (its free pages
     * included; the last program to close it has emptied the log), or the
     * tables of the database with their indexes and out-of-line values. */
    long long storeSize()
    {
        hvadmin_context_close(ctx);
        ctx = nullptr;
        long long size = -1;
        if (zqtest::onPostgres()) {
            std::vector<std::string> total =
                rows("SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c"
                     " JOIN pg_namespace n ON n.oid = c.relnamespace"
                     " WHERE n.nspname = current_schema() AND c.relkind = 'r'");
            if (total.size() == 1)
                size = std::stoll(total[0]);
        } else {
            struct stat st;
            EXPECT_EQ(logSize(), 0);
            if (stat(path().c_str(), &st) == 0)
                size = st.st_size;
        }
        zqadmin_response_t *rsp = nullptr;
        EXPECT_EQ(zqadmin_context_createdefault("vir_arazaz", "pw", &ctx, &rsp), 1);
        zqadmin_free(rsp);
        return size;
    }

    /* Rows of a query run straight on the store, each row's columns
     * joined by '|' (NULL as "(null)"). */
    std::vector<std::string> rows(const char *sql) { return store.rows(sql); }

    std::string path() const { return store.location(); }

    /* The texts that are records, not an import's packed list, in the
     * order they were added. */
    std::vector<std::string> records()
    {
        return rows("SELECT body FROM texts WHERE id NOT IN"
                    " (SELECT entries FROM server_tasks WHERE entries IS NOT NULL) ORDER BY id");
    }

    /* The foreign keys of the junctions table. */
    std::vector<std::string> junctionReferences()
    {
        return rows(zqtest::onPostgres()
                        ? "SELECT count(*) FROM pg_constraint WHERE contype = 'f'"
                          " AND conrelid = CAST('junctions' AS regclass)"
                        : "SELECT count(*) FROM pragma_foreign_key_list('junctions')");
    }

    /* Task n's lines of the store's listing, its heading included. */
    std::string taskListing(int n)
    {
        std::string tasks = section("server tasks:");
        size_t at = tasks.find("  #" + std::to_string(n) + " ");
        if (at == std::string::npos)
            return "(no task #" + std::to_string(n) + ")";
        size_t end = tasks.find("\n  #", at);
        return tasks.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }

    /* A task's lines of the listing as an import of these entries writes
     * them. */
    static std::string listed(int n, const char *server, const Entries &entries)
    {
        std::string text = "  #" + std::to_string(n) + " " + server + ": import\n";
        for (const auto &entry : entries)
            text += std::string("    ") + entry.first + " = " +
                    (entry.second ? "\"" + std::string(entry.second) + "\"" : "(absent)") + "\n";
        return text;
    }

    long long logSize() const
    {
        struct stat st;
        return stat((path() + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
    }

    zqtest::ScratchDir scratch;
    zqtest::TestStore store{scratch};
    zqadmin_context_t *ctx = nullptr;
};

/* Cases about the store file itself (SQLite). */
class FileStoreImport : public ImportStore {};

/* The store as version 2 laid it out, in the words of either backend:
 * each record both in its task's entry and in its junction.  Version 1 is
 * the same without the indexes. */
std::string secondRelease(const std::string &pwhash)
{
    const bool pg = zqtest::onPostgres();
    const std::string id = pg ? "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
                              : "INTEGER PRIMARY KEY";
    const std::string text = pg ? "TEXT COLLATE \"C\"" : "TEXT";
    const std::string bytes = pg ? "BYTEA" : "TEXT";
    return "CREATE TABLE store_info(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
           "CREATE TABLE administrators(name " + text + " PRIMARY KEY, pwhash TEXT NOT NULL);"
           "CREATE TABLE groups(name " + text + " PRIMARY KEY, dn " + text + ", cn " + text +
           ", description " + text + " NOT NULL DEFAULT '');"
           "CREATE TABLE group_members(grp " + text + " NOT NULL REFERENCES groups(name)"
           " ON DELETE CASCADE, principal " + text + " NOT NULL, PRIMARY KEY(grp, principal));"
           "CREATE TABLE objectspaces(name " + text + " PRIMARY KEY, type INTEGER NOT NULL,"
           " description " + text + " NOT NULL);"
           "CREATE TABLE acls(name " + text + " PRIMARY KEY, description " + text +
           " NOT NULL DEFAULT '');"
           "CREATE TABLE acl_entries(id " + id + ", acl " + text +
           " NOT NULL REFERENCES acls(name) ON DELETE CASCADE, kind " + text + " NOT NULL,"
           " name " + text + " NOT NULL, actions " + text + " NOT NULL, UNIQUE(acl, kind, name));"
           "CREATE TABLE protected_objects(name " + text + " PRIMARY KEY, type INTEGER NOT NULL,"
           " description " + text + " NOT NULL, acl " + text + " REFERENCES acls(name));"
           "CREATE TABLE server_tasks(id " + id + ", server " + text + " NOT NULL, task " + text +
           " NOT NULL);"
           "CREATE TABLE server_task_attributes(task INTEGER NOT NULL REFERENCES server_tasks(id)"
           " ON DELETE CASCADE, position INTEGER NOT NULL, name " + bytes + " NOT NULL, value " +
           bytes + ", PRIMARY KEY(task, position));"
           "CREATE TABLE junctions(id " + id + ", server " + text + " NOT NULL, point " + bytes +
           ", data " + bytes + " NOT NULL, version " + bytes + " NOT NULL, task INTEGER NOT NULL"
           " REFERENCES server_tasks(id) ON DELETE CASCADE);"
           "CREATE UNIQUE INDEX junctions_by_point ON junctions(server, point);"
           "CREATE INDEX junctions_by_task ON junctions(task);"
           "CREATE INDEX protected_objects_by_acl ON protected_objects(acl);"
           "CREATE INDEX protected_objects_by_type ON protected_objects(type);"
           "CREATE INDEX acl_entries_by_name ON acl_entries(kind, name);"
           "INSERT INTO store_info VALUES('format', 'quorvex-policy-store'), ('version', '2');"
           "INSERT INTO administrators VALUES('vir_arazaz', '" + pwhash + "');"
           "INSERT INTO protected_objects VALUES('/Quorvex/web1', 5, 'Quorvex Server Object',"
           " NULL);"
           "INSERT INTO server_tasks(server, task) VALUES('quorvexd-web1', 'import'),"
           " ('quorvexd-web1', 'reload'), ('/Quorvex/web1', 'import');"
           "INSERT INTO server_task_attributes VALUES(1, 0, 'version', 'HV3.7.1'),"
           " (1, 1, 'junction data', '<JUNCTION>\na\n</JUNCTION>\n'), (1, 2, 'junction points', '/a'),"
           " (1, 3, 'junction data', '<JUNCTION>\nb\n</JUNCTION>\n'), (1, 4, 'junction points', NULL),"
           " (2, 0, 'junction data', 'kept as it is'),"
           " (3, 0, 'version', 'HV3.7.2'),"
           " (3, 1, 'junction data', '<JUNCTION>\nc\n</JUNCTION>\n'), (3, 2, 'junction points', '/c'),"
           " (3, 3, 'junction data', '<JUNCTION>\nb\n</JUNCTION>\n'), (3, 4, 'junction points', NULL);"
           "INSERT INTO junctions(server, point, data, version, task) VALUES"
           " ('/Quorvex/web1', '/a', '<JUNCTION>\na\n</JUNCTION>\n', 'HV3.7.1', 1),"
           " ('/Quorvex/web1', NULL, '<JUNCTION>\nb\n</JUNCTION>\n', 'HV3.7.1', 1),"
           " ('/Quorvex/web1', '/c', '<JUNCTION>\nc\n</JUNCTION>\n', 'HV3.7.2', 3),"
           " ('/Quorvex/web1', NULL, '<JUNCTION>\nb\n</JUNCTION>\n', 'HV3.7.2', 3);";
}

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
        rows("SELECT j.point, x.body, j.version FROM junctions j JOIN texts x ON x.id = j.text"
             " ORDER BY j.id");
    ASSERT_EQ(stored.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::string point = i % 1000 == 999 ? "(null)" : first.points[i];
        ASSERT_EQ(stored[i], point + "|" + first.data[i] + "|HV3.7.1") << i;
    }

    ASSERT_EQ(send("/Quorvex/web1", second.entries).result, 1);
    // Named junctions replaced in place; unnamed ones added again.
    EXPECT_EQ(rows("SELECT count(*), count(point), count(DISTINCT point) FROM junctions"),
              std::vector<std::string>{"10010|9990|9990"});
    EXPECT_EQ(rows("SELECT task, version, count(*) FROM junctions GROUP BY task, version"
                   " ORDER BY task"),
              (std::vector<std::string>{"1|HV3.7.1|10", "2|HV3.7.2|10000"}));
    stored = rows("SELECT j.point, x.body FROM junctions j JOIN texts x ON x.id = j.text"
                  " WHERE j.task = 2 ORDER BY j.point IS NULL, j.id");
    ASSERT_EQ(stored.size(), static_cast<size_t>(n));
    EXPECT_EQ(stored[0], "/j0|" + second.data[0]);
    EXPECT_EQ(stored[9989], "/j9998|" + second.data[9998]);
    EXPECT_EQ(stored[9990], "(null)|" + second.data[999]);
    // Each record once: the tasks' packed lists and the junctions share
    // it; an import's list writes no row of entries.
    EXPECT_EQ(rows("SELECT count(*) FROM server_task_attributes"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows("SELECT count(*) FROM texts"),
              std::vector<std::string>{std::to_string(2 * n + 2)});
    EXPECT_EQ(records().size(), static_cast<size_t>(2 * n));
    EXPECT_EQ(taskListing(1), listed(1, "quorvexd-web1", first.entries));
    EXPECT_EQ(taskListing(2), listed(2, "/Quorvex/web1", second.entries));
}

TEST_F(FileStoreImport, TheLogIsCutBackAfterALargeImportAndGoneWhenTheStoreIsClosed)
{
    // Another program keeps the store open, so the log cannot simply go.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM junctions", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string body(4000, 'b');
    Import big(5000, "HV3.7.1", body);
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
    EXPECT_EQ(rows("SELECT count(*) FROM junctions"), std::vector<std::string>{"5000"});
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
    EXPECT_EQ(rows("SELECT x.body FROM junctions j JOIN texts x ON x.id = j.text WHERE j.point = '/b'"),
              std::vector<std::string>{"<JUNCTION>\nb, changed\n</JUNCTION>\n"});
    // Another version is a change too.
    first[0].second = "HV3.7.2";
    ASSERT_EQ(send("quorvexd-web1", first).result, 1);
    EXPECT_EQ(junctions(), "junctions:\n"
                           "  /Quorvex/web1 /a (25 bytes from HV3.7.2, task #4)\n"
                           "  /Quorvex/web1 /b (25 bytes from HV3.7.2, task #4)\n");
}

/* Of a junction point sent twice, the last is the one compared with the
 * stored junction: sent with an earlier change before it, a stored
 * junction that the last one equals stays as it is (its task too); one
 * that only the earlier one equals goes. */
TEST_F(ImportStore, OfAJunctionPointSentTwiceTheLastIsComparedWithTheStoredOne)
{
    Entries first = {{"version", "HV3.7.1"},
                     {"junction data", "<JUNCTION>\na\n</JUNCTION>\n"},
                     {"junction points", "/a"},
                     {"junction data", "<JUNCTION>\nb\n</JUNCTION>\n"},
                     {"junction points", "/b"}};
    Entries twice = {{"version", "HV3.7.1"},
                     {"junction data", "<JUNCTION>\na, changed\n</JUNCTION>\n"},
                     {"junction points", "/a"},
                     {"junction data", "<JUNCTION>\nb\n</JUNCTION>\n"},
                     {"junction points", "/b"},
                     {"junction data", "<JUNCTION>\na\n</JUNCTION>\n"},
                     {"junction points", "/a"},
                     {"junction data", "<JUNCTION>\nb, changed\n</JUNCTION>\n"},
                     {"junction points", "/b"}};
    ASSERT_EQ(send("quorvexd-web1", first).result, 1);
    ASSERT_EQ(send("quorvexd-web1", twice).result, 1);
    EXPECT_EQ(junctions(), "junctions:\n"
                           "  /Quorvex/web1 /a (25 bytes from HV3.7.1, task #1)\n"
                           "  /Quorvex/web1 /b (34 bytes from HV3.7.1, task #2)\n");
    EXPECT_EQ(rows("SELECT x.body FROM junctions j JOIN texts x ON x.id = j.text ORDER BY j.point"),
              (std::vector<std::string>{"<JUNCTION>\na\n</JUNCTION>\n",
                                        "<JUNCTION>\nb, changed\n</JUNCTION>\n"}));
}

TEST_F(ImportStore, RecordsOfEverySizeArriveWhole)
{
    // The list packs short values together and gives long ones room of
    // their own, and a store compares short ones where it reads them and
    // long ones by their hash; sizes on both sides of each edge, long and
    // short mixed.
    const size_t sizes[] = {1,     8191, 8192,   8193, 30, 32767, 32768, 32769,
                            5,     4095, 100000, 4096, 1,  4097,  0};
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
    std::vector<std::string> stored =
        rows("SELECT j.point, x.body FROM junctions j JOIN texts x ON x.id = j.text ORDER BY j.id");
    ASSERT_EQ(stored.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(stored[i], points[i] + "|" + data[i]) << "record " << i << " of " << sizes[i]
                                                         << " bytes";
    EXPECT_EQ(taskListing(1), listed(1, "quorvexd-web1", entries));
    // Sent again, each is found as stored: nothing is added or replaced.
    std::vector<std::string> texts = records();
    std::vector<std::string> junctionRows = rows("SELECT id, text FROM junctions ORDER BY id");
    ASSERT_EQ(send("quorvexd-web1", entries).result, 1);
    EXPECT_EQ(records(), texts);
    EXPECT_EQ(rows("SELECT id, text FROM junctions ORDER BY id"), junctionRows);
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

/* A store of an earlier version is brought to the current one when it is
 * first opened, its tasks and junctions as they were: each record kept
 * once, shared by the tasks' entries and the junctions. */
TEST_F(ImportStore, AnOlderStoreIsBroughtUpToDateWhenFirstOpened)
{
    const std::string tasks =
        "server tasks:\n"
        "  #1 quorvexd-web1: import\n"
        "    version = \"HV3.7.1\"\n"
        "    junction data = \"<JUNCTION>\na\n</JUNCTION>\n\"\n"
        "    junction points = \"/a\"\n"
        "    junction data = \"<JUNCTION>\nb\n</JUNCTION>\n\"\n"
        "    junction points = (absent)\n"
        "  #2 quorvexd-web1: reload\n"
        "    junction data = \"kept as it is\"\n"
        "  #3 /Quorvex/web1: import\n"
        "    version = \"HV3.7.2\"\n"
        "    junction data = \"<JUNCTION>\nc\n</JUNCTION>\n\"\n"
        "    junction points = \"/c\"\n"
        "    junction data = \"<JUNCTION>\nb\n</JUNCTION>\n\"\n"
        "    junction points = (absent)\n";
    const std::string junctionList =
        "junctions:\n"
        "  /Quorvex/web1 /a (25 bytes from HV3.7.1, task #1)\n"
        "  /Quorvex/web1 /c (25 bytes from HV3.7.2, task #3)\n"
        "  /Quorvex/web1 (no junction point) (25 bytes from HV3.7.1, task #1)\n"
        "  /Quorvex/web1 (no junction point) (25 bytes from HV3.7.2, task #3)\n";
    std::vector<std::string> pwhash = rows("SELECT pwhash FROM administrators");
    ASSERT_EQ(pwhash.size(), 1u);
    for (const char *version : {"2", "1"}) {
        SCOPED_TRACE(std::string("version ") + version);
        hvadmin_context_close(ctx);
        ctx = nullptr;
        store.remove();
        ASSERT_EQ(store.sql(secondRelease(pwhash[0])), "");
        if (std::string(version) == "1") {
            ASSERT_EQ(store.sql(kFirstRelease), "");
        }

        zqadmin_response_t *rsp = nullptr;
        ASSERT_EQ(zqadmin_context_createdefault("vir_arazaz", "pw", &ctx, &rsp), 1);
        zqadmin_free(rsp);
        EXPECT_EQ(rows("SELECT value FROM store_info WHERE key = 'version'"),
                  std::vector<std::string>{"4"});
        EXPECT_EQ(section("server tasks:"), tasks);
        EXPECT_EQ(junctions(), junctionList);
        EXPECT_EQ(junctionReferences(), std::vector<std::string>{"0"});
        // Three records, each once; the reload's entry stays where it was.
        EXPECT_EQ(rows("SELECT count(*), count(DISTINCT body) FROM texts"),
                  std::vector<std::string>{"3|3"});
        EXPECT_EQ(rows("SELECT task, position FROM server_task_attributes WHERE value IS NOT NULL"
                       " AND name = 'junction data'"),
                  std::vector<std::string>{"2|0"});
        EXPECT_EQ(rows("SELECT count(*) FROM junctions j JOIN server_task_attributes a"
                       " ON a.text = j.text"),
                  std::vector<std::string>{"6"});
        // The lookups that grow with the store go through an index.
        if (zqtest::onPostgres()) {
            EXPECT_EQ(rows("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()"
                           " AND indexname NOT LIKE '%pkey' AND indexname NOT LIKE '%key'"
                           " ORDER BY 1"),
                      (std::vector<std::string>{"acl_entries_by_name", "junctions_by_point",
                                                "junctions_by_task", "protected_objects_by_acl",
                                                "protected_objects_by_type", "texts_by_digest"}));
        } else {
            for (const char *lookup :
                 {"SELECT id FROM junctions WHERE server = 'a' AND point = 'b'",
                  "SELECT id FROM junctions WHERE task = 1",
                  "SELECT name FROM protected_objects WHERE acl = 'a'",
                  "SELECT name FROM protected_objects WHERE type = 5",
                  "SELECT id FROM acl_entries WHERE kind = 'group' AND name = 'g'",
                  "SELECT id FROM texts WHERE digest = 1"}) {
                SCOPED_TRACE(lookup);
                std::vector<std::string> plan =
                    rows((std::string("EXPLAIN QUERY PLAN ") + lookup).c_str());
                ASSERT_FALSE(plan.empty());
                EXPECT_NE(plan[0].find("USING "), std::string::npos) << plan[0];
                EXPECT_EQ(plan[0].find("SCAN"), std::string::npos) << plan[0];
            }
        }
        // Imported again, the migrated records are found: nothing new is
        // kept, the unchanged junction stays with its task.
        Entries again = {{"version", "HV3.7.1"},
                         {"junction data", "<JUNCTION>\na\n</JUNCTION>\n"},
                         {"junction points", "/a"}};
        ASSERT_EQ(send("quorvexd-web1", again).result, 1);
        EXPECT_EQ(records().size(), 3u);
        EXPECT_EQ(junctions(), junctionList);
        // The tasks kept before show as they did; the new one's list is
        // kept packed.
        EXPECT_EQ(section("server tasks:"), tasks + listed(4, "quorvexd-web1", again));
        EXPECT_EQ(rows("SELECT id FROM server_tasks WHERE entries IS NOT NULL"),
                  std::vector<std::string>{"4"});
        // A second program opening it finds it current.
        reopen();
        EXPECT_EQ(rows("SELECT value FROM store_info WHERE key = 'version'"),
                  std::vector<std::string>{"4"});
    }
}

/* A store of version 3 keeps its imports' entries as rows: they show as
 * they did, and later imports keep theirs packed. */
TEST_F(ImportStore, AVersionThreeStoreKeepsItsTasksAndPacksNewLists)
{
    // Version 3's tables: tasks without the packed list's column,
    // junctions with foreign keys to their text and task.
    ASSERT_EQ(store.sql(zqtest::onPostgres()
                            ? "ALTER TABLE server_tasks DROP COLUMN entries;"
                              "ALTER TABLE junctions ADD FOREIGN KEY(text) REFERENCES texts(id),"
                              " ADD FOREIGN KEY(task) REFERENCES server_tasks(id) ON DELETE CASCADE"
                            : "CREATE TABLE tasks_v3(id INTEGER PRIMARY KEY, server TEXT NOT NULL,"
                              " task TEXT NOT NULL); DROP TABLE server_tasks;"
                              " ALTER TABLE tasks_v3 RENAME TO server_tasks; DROP TABLE junctions;"
                              " CREATE TABLE junctions(id INTEGER PRIMARY KEY, server TEXT NOT NULL,"
                              " point TEXT, text INTEGER NOT NULL REFERENCES texts(id),"
                              " version TEXT NOT NULL, task INTEGER NOT NULL"
                              " REFERENCES server_tasks(id) ON DELETE CASCADE);"
                              " CREATE UNIQUE INDEX junctions_by_point ON junctions(server, point);"
                              " CREATE INDEX junctions_by_task ON junctions(task)"),
              "");
    ASSERT_EQ(junctionReferences(), std::vector<std::string>{"2"});
    ASSERT_EQ(store.sql("UPDATE store_info SET value = '3' WHERE key = 'version';"
                        "INSERT INTO server_tasks(server, task) VALUES('quorvexd-web1', 'import');"
                        "INSERT INTO texts(digest, body) VALUES(7, '<JUNCTION>\na\n</JUNCTION>\n');"
                        "INSERT INTO server_task_attributes VALUES(1, 0, 'version', 'HV3.7.1', NULL),"
                        " (1, 1, 'junction data', NULL, 1), (1, 2, 'junction points', '/a', NULL);"
                        "INSERT INTO junctions(server, point, text, version, task)"
                        " VALUES('/Quorvex/web1', '/a', 1, 'HV3.7.1', 1)"),
              "");
    reopen();
    EXPECT_EQ(rows("SELECT value FROM store_info WHERE key = 'version'"),
              std::vector<std::string>{"4"});
    Entries before = {{"version", "HV3.7.1"},
                      {"junction data", "<JUNCTION>\na\n</JUNCTION>\n"},
                      {"junction points", "/a"}};
    EXPECT_EQ(section("server tasks:"), "server tasks:\n" + listed(1, "quorvexd-web1", before));
    EXPECT_EQ(junctionReferences(), std::vector<std::string>{"0"});
    EXPECT_EQ(junctions(), "junctions:\n  /Quorvex/web1 /a (25 bytes from HV3.7.1, task #1)\n");
    Entries next = {{"version", "HV3.7.2"},
                    {"junction data", "<JUNCTION>\nb\n</JUNCTION>\n"},
                    {"junction points", nullptr}};
    ASSERT_EQ(send("quorvexd-web1", next).result, 1);
    EXPECT_EQ(section("server tasks:"), "server tasks:\n" + listed(1, "quorvexd-web1", before) +
                                            listed(2, "quorvexd-web1", next));
    EXPECT_EQ(rows("SELECT id, CASE WHEN entries IS NULL THEN 'rows' ELSE 'packed' END"
                   " FROM server_tasks ORDER BY id"),
              (std::vector<std::string>{"1|rows", "2|packed"}));
    EXPECT_EQ(rows("SELECT count(*) FROM server_task_attributes"), std::vector<std::string>{"3"});
}

/* Importing the same backup again costs a task row and what differs, not
 * the records nor the task's list again: both tasks refer to one packed
 * list. */
TEST_F(ImportStore, TheSameBackupImportedAgainBarelyGrowsTheStore)
{
    Import backup(2000, "HV3.7.1", std::string(1000, 'r'));
    long long records = 0;
    for (const std::string &record : backup.data)
        records += static_cast<long long>(record.size());
    ASSERT_EQ(send("quorvexd-web1", backup.entries).result, 1);
    long long first = storeSize();
    ASSERT_EQ(send("quorvexd-web1", backup.entries).result, 1);
    long long second = storeSize();
    ASSERT_GT(first, records);
    EXPECT_LE(second - first, records / 50) << "from " << first << " to " << second << " bytes";
    EXPECT_EQ(rows("SELECT count(*) FROM texts"), std::vector<std::string>{"2001"});
    EXPECT_EQ(rows("SELECT task, count(*) FROM junctions GROUP BY task ORDER BY task"),
              (std::vector<std::string>{"1|2000", "2|2"}));
    EXPECT_EQ(rows("SELECT count(DISTINCT entries), count(entries) FROM server_tasks"),
              std::vector<std::string>{"1|2"});
    EXPECT_EQ(taskListing(2), listed(2, "quorvexd-web1", backup.entries));
}

/* A record that comes twice in one import, or that the store holds
 * already, is kept once; records that differ by a byte, or only in
 * length, stay apart. */
TEST_F(ImportStore, ARecordSentTwiceOrAlreadyStoredIsKeptOnce)
{
    const std::string a = "<JUNCTION>\na\n</JUNCTION>\n";
    const std::string b = "<JUNCTION>\nb\n</JUNCTION>\n";
    const std::string longer = a + " ";
    Entries first = {{"version", "HV3.7.1"}, {"junction data", a.c_str()}, {"junction points", "/a"}};
    Entries second = {{"version", "HV3.7.1"},   {"junction data", b.c_str()},
                      {"junction points", "/b"}, {"junction data", a.c_str()},
                      {"junction points", "/a2"}, {"junction data", b.c_str()},
                      {"junction points", "/b2"}, {"junction data", longer.c_str()},
                      {"junction points", "/a3"}};
    ASSERT_EQ(send("quorvexd-web1", first).result, 1);
    ASSERT_EQ(send("quorvexd-web1", second).result, 1);
    // Each once (an import numbers its new records in the order of their
    // digests).
    std::vector<std::string> kept = records();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{a, longer, b}));
    EXPECT_EQ(rows("SELECT j.point, x.body FROM junctions j JOIN texts x ON x.id = j.text"
                   " ORDER BY j.point"),
              (std::vector<std::string>{"/a|" + a, "/a2|" + a, "/a3|" + longer, "/b|" + b,
                                        "/b2|" + b}));
    EXPECT_EQ(taskListing(2), listed(2, "quorvexd-web1", second));
}

/* A record is found among the stored texts, and one sent twice kept once,
 * whether the store holds few texts beside the import (which may then go
 * through the digests in one pass) or many more (a lookup each). */
TEST_F(ImportStore, ARecordIsFoundAgainInASmallStoreAndInALargeOne)
{
    for (int fillers : {0, 200}) {
        SCOPED_TRACE(std::to_string(fillers) + " other records stored first");
        const std::string tag = std::to_string(fillers);
        const std::string a = "<JUNCTION>\na " + tag + "\n</JUNCTION>\n";
        const std::string b = "<JUNCTION>\nb " + tag + "\n</JUNCTION>\n";
        const std::string pa = "/a" + tag, pa2 = "/a2-" + tag, pb = "/b" + tag, pb2 = "/b2-" + tag;
        std::vector<std::string> filler;
        for (int i = 0; i < fillers; ++i)
            filler.push_back("<JUNCTION>\nfiller " + std::to_string(i) + "\n</JUNCTION>\n");
        Entries first = {{"version", "HV3.7.1"}};
        for (const std::string &f : filler) {
            first.emplace_back("junction data", f.c_str());
            first.emplace_back("junction points", nullptr);
        }
        first.emplace_back("junction data", a.c_str());
        first.emplace_back("junction points", pa.c_str());
        Entries second = {{"version", "HV3.7.1"},       {"junction data", b.c_str()},
                          {"junction points", pb.c_str()}, {"junction data", a.c_str()},
                          {"junction points", pa2.c_str()}, {"junction data", b.c_str()},
                          {"junction points", pb2.c_str()}};
        size_t before = records().size();
        ASSERT_EQ(send("quorvexd-web1", first).result, 1);
        ASSERT_EQ(send("quorvexd-web1", second).result, 1);
        std::vector<std::string> kept = records();
        ASSERT_EQ(kept.size(), before + filler.size() + 2);
        std::vector<std::string> added(kept.begin() + static_cast<long>(before), kept.end());
        std::vector<std::string> expected = filler;
        expected.push_back(a);
        expected.push_back(b);
        std::sort(added.begin(), added.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(added, expected);
        const std::string mine = "SELECT j.point, x.body FROM junctions j JOIN texts x"
                                 " ON x.id = j.text WHERE j.point LIKE '%" + tag + "'";
        std::vector<std::string> junctions = rows(mine.c_str());
        std::sort(junctions.begin(), junctions.end());
        std::vector<std::string> sent = {pa + "|" + a, pa2 + "|" + a, pb + "|" + b, pb2 + "|" + b};
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(junctions, sent);
    }
}

/* A stored text that shares a record's digest but not its bytes (a stored
 * text changed behind the store's back stands in for another record with
 * the same digest) is not taken for it: the record is added. */
TEST_F(ImportStore, ARecordIsNotTakenForAnotherWithItsDigest)
{
    const std::string c = "<JUNCTION>\nc\n</JUNCTION>\n";
    const std::string other = "<JUNCTION>\nC\n</JUNCTION>\n";
    Entries first = {{"version", "HV3.7.1"}, {"junction data", c.c_str()}, {"junction points", "/c"}};
    ASSERT_EQ(send("quorvexd-web1", first).result, 1);
    ASSERT_EQ(store.sql(("UPDATE texts SET body = '" + other + "' WHERE body = '" + c + "'").c_str()),
              "");
    Entries again = {{"version", "HV3.7.1"}, {"junction data", c.c_str()}, {"junction points", "/c2"}};
    ASSERT_EQ(send("quorvexd-web1", again).result, 1);
    EXPECT_EQ(records(), (std::vector<std::string>{other, c}));
    EXPECT_EQ(rows("SELECT x.body FROM junctions j JOIN texts x ON x.id = j.text"
                   " WHERE j.point = '/c2'"),
              std::vector<std::string>{c});
}

/* A large record is found again by its bytes, compared to the last one,
 * among the stored texts that share its digest. */
TEST_F(ImportStore, ALargeRecordIsFoundAgainByItsBytes)
{
    const std::string a(2 << 20, 'a');
    std::string b = a;
    b.back() = 'b';
    Entries both = {{"version", "HV3.7.1"},   {"junction data", a.c_str()},
                    {"junction points", "/a"}, {"junction data", b.c_str()},
                    {"junction points", "/b"}};
    ASSERT_EQ(send("quorvexd-web1", both).result, 1);
    // Both records under b's digest: a, the older, is looked at first.
    ASSERT_EQ(store.sql("UPDATE texts SET digest = (SELECT digest FROM texts WHERE id ="
                        " (SELECT max(id) FROM texts WHERE length(body) > 1000000))"
                        " WHERE length(body) > 1000000"),
              "");
    Entries again = {{"version", "HV3.7.2"}, {"junction data", b.c_str()}, {"junction points", "/b2"}};
    ASSERT_EQ(send("quorvexd-web1", again).result, 1);
    EXPECT_EQ(rows("SELECT count(*) FROM texts WHERE length(body) > 1000000"),
              std::vector<std::string>{"2"});
    EXPECT_EQ(rows("SELECT j.point, length(x.body), substr(x.body, length(x.body)) FROM junctions j"
                   " JOIN texts x ON x.id = j.text ORDER BY j.point"),
              (std::vector<std::string>{"/a|2097152|a", "/b|2097152|b", "/b2|2097152|b"}));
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
    EXPECT_EQ(rows("SELECT j.point, x.body FROM junctions j JOIN texts x ON x.id = j.text"
                   " ORDER BY j.id"),
              (std::vector<std::string>{"/caf\xe9|" + latin1, "/every\xff\x80|" + every}));
    EXPECT_EQ(taskListing(1), listed(1, "quorvexd-web1", entries));
    // Imported again, the junction point is found by its bytes.
    ASSERT_EQ(send("quorvexd-web1", entries).result, 1);
    EXPECT_EQ(rows("SELECT count(*) FROM junctions"), std::vector<std::string>{"2"});
}

} // namespace
