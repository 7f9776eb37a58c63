/*
 * zqstore.h - a policy store for one test, on the backend the test run is
 * for: a file in a scratch folder, or a new database of the throwaway
 * PostgreSQL cluster that the test fixture starts (scripts/pgcluster.sh).
 *
 * The backend is ZQ_TEST_BACKEND ("pg" for PostgreSQL, anything else for
 * the file), which CTest sets for each registration of a store-facing test
 * program (zq_add_gtest STORES).  On PostgreSQL the cluster's URI is read
 * from ZQ_TEST_PG_DIR/uri; a run for PostgreSQL without a cluster fails
 * every test that asks for a store, it never skips.
 */
#ifndef ZQ_TEST_STORE_H
#define ZQ_TEST_STORE_H

#include "zqtest.h"

#include <string>
#include <vector>

namespace zqtest {

/* Whether this run's stores are PostgreSQL databases. */
bool onPostgres();

/* The test cluster's URI as its superuser (postgresql:///postgres?...), or
 * empty with a test failure when there is none. */
std::string clusterUri();
/* The test cluster's folder (its socket is in DIR/socket). */
std::string clusterDir();

/* Asks for a database of the test cluster whatever the run's backend. */
struct OnServer {};

class TestStore {
public:
    /* A store location, not yet made: DIR/<file> for SQLite, a new empty
     * database for PostgreSQL (dropped with the object). */
    explicit TestStore(const ScratchDir &dir, const std::string &file = "store.db");
    /* A new empty database of the test cluster, for tests of a store that
     * hosts share (the cluster fixture must be required). */
    explicit TestStore(OnServer);
    ~TestStore();
    TestStore(const TestStore &) = delete;
    TestStore &operator=(const TestStore &) = delete;

    /* What ZQ_POLICY_STORE gets. */
    const std::string &location() const { return location_; }
    /* The database's name (PostgreSQL). */
    const std::string &database() const { return database_; }
    /* Runs statements straight on the store, as its owner: empty on
     * success, else the error text. */
    std::string sql(const std::string &statements) const;
    /* Rows of a query, columns joined by '|', NULL as "(null)"; bytes as
     * they are stored. */
    std::vector<std::string> rows(const std::string &query) const;
    /* Removes the store (the file, or the database's contents), so that it
     * can be made again. */
    void remove();

private:
    void makeDatabase();

    std::string location_;
    std::string database_;
};

/* Another program's write transaction on the store, held while the object
 * lives: SQLite's write lock, which every call's transaction waits for, or
 * on PostgreSQL locks on the store's tables that every call waits for (a
 * login, which reads only the administrators, goes on).  The statements
 * run inside it. */
class StoreWriteLock {
public:
    StoreWriteLock(const TestStore &store, const std::string &statements = "");
    ~StoreWriteLock();
    StoreWriteLock(const StoreWriteLock &) = delete;
    StoreWriteLock &operator=(const StoreWriteLock &) = delete;
    /* PostgreSQL: whether another session waits for a lock of ours. */
    bool someoneWaits() const;

private:
    void *sqlite_ = nullptr;
    void *pg_ = nullptr;
    std::string location_;
};

} // namespace zqtest

#endif
