// A policy store for one test on the run's backend (see zqstore.h).
#include "zqstore.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace zqtest {
namespace {

// Gives a test its own policy store, either a SQLite file or a freshly created PostgreSQL
// database, and lets it run SQL there or hold a lock on it. The two run helpers open a connection
// for a single call, return an empty string or the error text, and can collect rows as joined
// text. TestStore uses an empty database_ as the mark of a SQLite store and picks the helper by
// it. StoreWriteLock instead keeps one connection with an open transaction until its destructor
// rolls it back.
struct PgFinish {
    void operator()(PGconn *c) const noexcept { PQfinish(c); }
};
struct PgClear {
    void operator()(PGresult *r) const noexcept { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, PgFinish>;
using Result = std::unique_ptr<PGresult, PgClear>;

/* The URI of another database of the cluster. */
std::string databaseUri(const std::string &database)
{
    // Swaps only the database part and keeps the parameters: "/postgres?x=1" with database zqt_7_1
    // becomes "/zqt_7_1?x=1". A URI without that part comes back unchanged.
    std::string uri = clusterUri();
    const std::string from = "/postgres?";
    size_t at = uri.find(from);
    return at == std::string::npos ? uri : uri.replace(at, from.size(), "/" + database + "?");
}

/* Runs statements on a database; empty or the error. */
std::string pgRun(const std::string &uri, const std::string &statements,
                  std::vector<std::string> *rows = nullptr)
{
    // libpq returns a connection object even when connecting fails; the error text is read from
    // it, and the owner still has to finish it.
    Conn conn(PQconnectdb(uri.c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK)
        return PQerrorMessage(conn.get());
    // Drops server notices, such as those of a cascading drop, which libpq would otherwise print
    // to stderr.
    PQsetNoticeProcessor(conn.get(), [](void *, const char *) {}, nullptr);
    // Several statements in one string run as a single transaction unless they contain their own
    // transaction commands, and only the last result is returned.
    Result r(PQexec(conn.get(), statements.c_str()));
    ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        return PQresultErrorMessage(r.get());
    for (int i = 0; rows && i < PQntuples(r.get()); ++i) {
        std::string row;
        for (int c = 0; c < PQnfields(r.get()); ++c) {
            std::string value = PQgetisnull(r.get(), i, c) ? "(null)" : PQgetvalue(r.get(), i, c);
            // Such a value arrives in escaped text form. It is turned back into raw bytes and
            // assigned with its length, since it may contain zero bytes.
            if (PQftype(r.get(), c) == 17 && !PQgetisnull(r.get(), i, c)) {
                size_t length = 0;
                unsigned char *bytes = PQunescapeBytea(
                    reinterpret_cast<const unsigned char *>(value.c_str()), &length);
                value.assign(reinterpret_cast<char *>(bytes), length);
                PQfreemem(bytes);
            }
            // Columns are joined with a bar, so the values a, NULL and b give "a|(null)|b".
            row += (c ? "|" : "") + value;
        }
        rows->push_back(row);
    }
    return "";
}

std::string sqliteRun(const std::string &path, const std::string &statements,
                      std::vector<std::string> *rows = nullptr)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // A failed open usually still leaves a handle, which holds the message and has to be
        // closed. The text is copied before closing frees it.
        std::string error = sqlite3_errmsg(db);
        sqlite3_close(db);
        return error;
    }
    std::string error;
    // Without rows, sqlite3_exec runs every statement in the string. With rows, only the first
    // statement is prepared and stepped, so pass a single query.
    if (rows == nullptr) {
        char *message = nullptr;
        if (sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
            error = message ? message : "failed";
        sqlite3_free(message);
    } else {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, statements.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            error = sqlite3_errmsg(db);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
                // The byte count is asked for after the text, so it refers to the converted text,
                // and zero bytes inside a value survive. SQL NULL gives a null pointer.
                row += (c ? "|" : "") +
                       (text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, c)))
                             : std::string("(null)"));
            }
            rows->push_back(row);
        }
        // Has to come before the close, which SQLite refuses while a statement is still open. A
        // null statement is accepted.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return error;
}

} // namespace

bool onPostgres()
{
    // Any value other than "pg", or none, selects SQLite.
    const char *backend = getenv("ZQ_TEST_BACKEND");
    return backend && std::string(backend) == "pg";
}

std::string clusterDir()
{
    const char *dir = getenv("ZQ_TEST_PG_DIR");
    return dir && *dir ? dir : ZQ_TEST_PG_DIR_BUILT;
}

std::string clusterUri()
{
    std::string file = clusterDir() + "/uri";
    if (!fileExists(file)) {
        // Marks the test as failed but does not stop it; the caller goes on with an empty URI.
        ADD_FAILURE() << "no PostgreSQL test cluster (" << file
                      << " is missing): the CTest fixture pgcluster.start starts it";
        return "";
    }
    std::string uri = readFile(file);
    // The file may end in newlines, which must not become part of the last URI parameter.
    while (!uri.empty() && uri.back() == '\n')
        uri.pop_back();
    return uri;
}

TestStore::TestStore(const ScratchDir &dir, const std::string &file)
{
    if (!onPostgres()) {
        // Only the path is noted; no file is opened or created here.
        location_ = dir.file(file);
        return;
    }
    makeDatabase();
}

TestStore::TestStore(OnServer)
{
    // Creates a server database whatever onPostgres says.
    makeDatabase();
}

void TestStore::makeDatabase()
{
    static std::atomic<int> counter{0};
    // The process id keeps parallel test processes apart and the counter keeps stores within one
    // process apart: the second store of process 4321 is zqt_4321_2.
    database_ = "zqt_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    // Sent as a lone statement over the cluster's URI, because PostgreSQL does not allow CREATE
    // DATABASE inside a transaction block.
    std::string error = pgRun(clusterUri(), "CREATE DATABASE " + database_);
    EXPECT_EQ(error, "") << "creating the test database";
    location_ = databaseUri(database_);
}

TestStore::~TestStore()
{
    // Goes through the cluster's URI, as a database cannot be dropped from a connection to itself.
    // FORCE ends sessions still open on it, which would otherwise make the drop fail.
    if (!database_.empty())
        pgRun(clusterUri(), "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
}

std::string TestStore::sql(const std::string &statements) const
{
    return database_.empty() ? sqliteRun(location_, statements) : pgRun(location_, statements);
}

std::vector<std::string> TestStore::rows(const std::string &query) const
{
    std::vector<std::string> out;
    std::string error = database_.empty() ? sqliteRun(location_, query, &out)
                                          : pgRun(location_, query, &out);
    EXPECT_EQ(error, "") << query;
    return out;
}

void TestStore::remove()
{
    if (database_.empty()) {
        // The side files go too, since SQLite could otherwise apply a leftover log or journal to a
        // new file of the same name. Missing ones are ignored.
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            unlink((location_ + suffix).c_str());
        return;
    }
    /* The schema goes, the database and its connections' rights stay. */
    std::string error = pgRun(location_, "DROP SCHEMA public CASCADE; CREATE SCHEMA public");
    EXPECT_EQ(error, "") << "emptying the test database";
}

StoreWriteLock::StoreWriteLock(const TestStore &store, const std::string &statements)
    : location_(store.location())
{
    if (store.database().empty()) {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open(location_.c_str(), &db), SQLITE_OK);
        // IMMEDIATE takes SQLite's write lock at once instead of at the first write, so other
        // writers are held off even when statements is empty.
        EXPECT_EQ(sqlite3_exec(db, ("BEGIN IMMEDIATE; " + statements).c_str(), nullptr, nullptr,
                               nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite_ = db;
        return;
    }
    // Kept as a plain pointer in pg_ rather than in Conn, because the connection and its locks
    // must outlast the constructor.
    PGconn *conn = PQconnectdb(location_.c_str());
    pg_ = conn;
    // This lock mode blocks even plain reads of the listed tables. The status checked below is
    // that of the last statement, so statements should not end in a query that returns rows.
    Result r(PQexec(conn, ("BEGIN; LOCK TABLE groups, group_members, objectspaces, acls,"
                           " acl_entries, protected_objects, server_tasks, junctions"
                           " IN ACCESS EXCLUSIVE MODE; " + statements)
                              .c_str()));
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn);
}

StoreWriteLock::~StoreWriteLock()
{
    if (sqlite_) {
        // Undoes whatever statements changed, so the store is left as it was before the lock.
        sqlite3_exec(static_cast<sqlite3 *>(sqlite_), "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(static_cast<sqlite3 *>(sqlite_));
    }
    if (pg_) {
        Result r(PQexec(static_cast<PGconn *>(pg_), "ROLLBACK"));
        PQfinish(static_cast<PGconn *>(pg_));
    }
}

bool StoreWriteLock::someoneWaits() const
{
    std::vector<std::string> rows;
    // Uses a connection of its own and reads only server activity, so it does not wait on the
    // locked tables. The database filter leaves out sessions of other tests on the same cluster.
    pgRun(location_,
          "SELECT 1 FROM pg_stat_activity WHERE datname = current_database()"
          " AND wait_event_type = 'Lock'",
          &rows);
    return !rows.empty();
}

} // namespace zqtest
