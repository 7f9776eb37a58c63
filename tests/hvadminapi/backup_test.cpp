// A policy store copied and put back through the store library's backup
// pair (hvadmin_backup.h), on plain SQLite stores in WAL mode: the copy
// holds what was committed, never what another connection has pending;
// putting it back restores the rows in place; nothing is written through
// a planted link.
#include "hvadmin_backup.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

sqlite3 *openStore(const std::string &path)
{
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    return db;
}

void exec(sqlite3 *db, const std::string &sql)
{
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
}

/* The rows of table t, in order, as one text. */
std::string rows(const std::string &path)
{
    sqlite3 *db = openStore(path);
    std::string out;
    sqlite3_stmt *stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT v FROM t ORDER BY v", -1, &stmt, nullptr), SQLITE_OK);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
        out += reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)) + std::string(";");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

} // namespace

TEST(StoreBackup, CopyHoldsTheCommittedStateAndPutBackRestoresIt)
{
    zqtest::ScratchDir dir;
    std::string store = dir.file("store.db"), copy = dir.file("copy.db");
    sqlite3 *db = openStore(store);
    exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES('a'), ('b');");
    /* Another connection has a write under way: the copy must not see it,
     * nor wait for it. */
    sqlite3 *writer = openStore(store);
    exec(writer, "BEGIN IMMEDIATE; INSERT INTO t VALUES('pending');");
    char why[512] = "";
    ASSERT_EQ(hvstore_copy(store.c_str(), copy.c_str(), why, sizeof why), 0) << why;
    exec(writer, "ROLLBACK");
    sqlite3_close(writer);
    EXPECT_EQ(rows(copy), "a;b;");
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(zqtest::fileExists(copy + "-wal"));

    exec(db, "DELETE FROM t WHERE v = 'a'; INSERT INTO t VALUES('later');");
    struct stat before;
    ASSERT_EQ(stat(store.c_str(), &before), 0);
    sqlite3_close(db);
    ASSERT_EQ(hvstore_put_back(copy.c_str(), store.c_str(), why, sizeof why), 0) << why;
    EXPECT_EQ(rows(store), "a;b;");
    struct stat after;
    ASSERT_EQ(stat(store.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST(StoreBackup, FailuresSayWhyAndWriteNothing)
{
    zqtest::ScratchDir dir;
    std::string store = dir.file("store.db");
    sqlite3 *db = openStore(store);
    exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES('a');");
    sqlite3_close(db);
    char why[512] = "";

    /* A link planted where the copy goes is not written through. */
    zqtest::writeFile(dir.file("victim"), "not a store\n");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("planted.db").c_str()), 0);
    EXPECT_EQ(hvstore_copy(store.c_str(), dir.file("planted.db").c_str(), why, sizeof why), -1);
    EXPECT_NE(std::string(why).find("planted.db"), std::string::npos) << why;
    EXPECT_EQ(zqtest::readFile(dir.file("victim")), "not a store\n");

    /* A store that is not there: no copy is left behind. */
    EXPECT_EQ(hvstore_copy(dir.file("none.db").c_str(), dir.file("copy.db").c_str(), why, sizeof why), -1);
    EXPECT_NE(std::string(why).find("none.db"), std::string::npos) << why;
    EXPECT_FALSE(zqtest::fileExists(dir.file("copy.db")));

    /* Putting back a copy that is not there leaves the store as it was. */
    EXPECT_EQ(hvstore_put_back(dir.file("gone.db").c_str(), store.c_str(), why, sizeof why), -1);
    EXPECT_NE(std::string(why).find("gone.db"), std::string::npos) << why;
    EXPECT_EQ(rows(store), "a;");
}
