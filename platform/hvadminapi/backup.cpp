/*
 * backup.cpp - a policy store copied and put back through SQLite's online
 * backup API (hvadmin_backup.h).
 */
#include "hvadmin_backup.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

struct CloseDb {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

const int kWaitMs = 15000;

int fail(char *why, size_t whySize, const std::string &text)
{
    snprintf(why, whySize, "%s", text.c_str());
    return -1;
}

bool openDb(const char *path, int flags, Db &db, std::string &error)
{
    sqlite3 *handle = nullptr;
    int rc = sqlite3_open_v2(path, &handle, flags, nullptr);
    db.reset(handle);
    if (rc != SQLITE_OK) {
        error = std::string(path) + ": " + (handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        return false;
    }
    sqlite3_busy_timeout(handle, kWaitMs);
    return true;
}

/* Every page of `from` into `to`, in one step, so that the source is read
 * under one read transaction and the destination written in one write
 * transaction; busy or locked stores are waited for. */
bool copyPages(sqlite3 *to, sqlite3 *from, const char *what, std::string &error)
{
    sqlite3_backup *backup = sqlite3_backup_init(to, "main", from, "main");
    if (backup == nullptr) {
        error = std::string(what) + ": " + sqlite3_errmsg(to);
        return false;
    }
    int rc;
    while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED)
        sqlite3_sleep(20);
    int finish = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE || finish != SQLITE_OK) {
        error = std::string(what) + ": " + sqlite3_errstr(rc != SQLITE_DONE ? rc : finish);
        return false;
    }
    return true;
}

} // namespace

extern "C" int hvstore_copy(const char *storePath, const char *copyPath, char *why, size_t whySize)
{
    /* The copy's file is made here, so that its mode is ours to choose and
     * nothing planted at the path is written through. */
    int fd = open(copyPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(why, whySize, std::string(copyPath) + ": " + strerror(errno));
    close(fd);
    std::string error;
    Db from, to;
    bool ok = openDb(storePath, SQLITE_OPEN_READONLY, from, error) &&
              openDb(copyPath, SQLITE_OPEN_READWRITE, to, error) &&
              sqlite3_exec(to.get(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) == SQLITE_OK &&
              copyPages(to.get(), from.get(), storePath, error);
    /* The copy is one file: its own log, if the store's mode made one,
     * is folded in as it closes. */
    if (ok && sqlite3_exec(to.get(), "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = std::string(copyPath) + ": " + sqlite3_errmsg(to.get());
        ok = false;
    }
    to.reset();
    from.reset();
    if (ok) {
        fd = open(copyPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ok = fd >= 0 && fsync(fd) == 0;
        if (!ok)
            error = std::string(copyPath) + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
    }
    if (!ok) {
        unlink(copyPath);
        return fail(why, whySize, error);
    }
    return 0;
}

extern "C" int hvstore_put_back(const char *copyPath, const char *storePath, char *why, size_t whySize)
{
    std::string error;
    Db from, to;
    bool ok = openDb(copyPath, SQLITE_OPEN_READONLY, from, error) &&
              openDb(storePath, SQLITE_OPEN_READWRITE, to, error) &&
              sqlite3_exec(to.get(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) == SQLITE_OK &&
              copyPages(to.get(), from.get(), storePath, error);
    /* The store's readers find it all in the file itself from now on. */
    if (ok && sqlite3_wal_checkpoint_v2(to.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
                  SQLITE_OK) {
        error = std::string(storePath) + ": " + sqlite3_errmsg(to.get());
        ok = false;
    }
    return ok ? 0 : fail(why, whySize, error);
}
