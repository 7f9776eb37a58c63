/*
 * hvadmin_internal.h - what the files of the administration stand-in share
 * among themselves; not for its users (they have zqadminapi.h and
 * hvadmin_store.h).
 *
 *   store.cpp     where the store lives, opening and creating it, its
 *                 schema, contexts, statements, each call as one
 *                 transaction (run); init, the local context, batches
 *   messages.cpp  the stand-in's message catalog and filling responses
 *   calls.cpp     the administration calls, the store operations the
 *                 library lacks (deletes, a group's DN, passwords), and the
 *                 record of what they hand out, which zqadmin_free reads
 *   tasks.cpp     server tasks and the "import" task's junctions
 *   show.cpp      the readable listing of the whole store
 *   hostcopy.cpp  one host's own objects copied out and put back
 *   pgstore.cpp   the store in a PostgreSQL database (the seam below)
 *   response.cpp  the response object, shared with the test double
 *                 (hvadmin_response.h)
 *   policystore.cpp  the store's admin command, a user of hvadmin_store.h
 *
 * Calling sequence of a call on a context
 *     return run(ctx, rsp, write, [&](const Op &op) {
 *         return needArgument(op, name, "group") && query(op, sql, {...});
 *     });
 * run opens the transaction, hands the response out and turns memory
 * running out into the call's failure (an out-of-memory message).  The
 * body returns false after filling the response (say, or a failed query),
 * which undoes all it did.
 */
#ifndef HVADMIN_INTERNAL_H
#define HVADMIN_INTERNAL_H

#include "hvadmin_response.h"
#include "hvadmin_store.h"

#include <sqlite3.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace hvadmin {
struct PgConn;
}

/* A context over a store file (db) or a PostgreSQL database (pg). */
struct zqadmin_context_s {
    sqlite3 *db = nullptr;
    hvadmin::PgConn *pg = nullptr;
    std::string path; /* as shown in messages: a URI's password as **** */
    bool batch = false; /* inside hvadmin_batch_begin/end */
};

namespace hvadmin {

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

/* An open database connection, closed when its owner goes. */
struct DbCloser {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

/* One call's view of the store: where failures are described. */
struct Op {
    sqlite3 *db;
    const std::string &path;
    zqadmin_response_t *r;
    bool opening = false; /* failures are told as a store that cannot be opened */
    PgConn *pg = nullptr; /* set for a PostgreSQL store, db is null then */
};

/* ---- messages.cpp ---- */

/* Installs the stand-in's messages into the catalog (once, from setUp). */
void installMessages();
/* Sets the reason (the first one set wins; 0 sets none) and adds the
 * message with each %s of its catalog text replaced by the next argument. */
void say(zqadmin_response_t *r, unsigned long reason, unsigned long number,
         const std::vector<std::string> &args = {});
/* A store that cannot be opened (see messages.cpp). */
void openFailed(zqadmin_response_t *r, unsigned long number, const std::vector<std::string> &args);

/* ---- store.cpp ---- */

/* The process-wide set-up: our messages resolve before any response can be
 * read, open contexts close at exit, the password hashing is ready. */
void setUp();
/* How long a connection waits for a busy store, in milliseconds. */
long waitMs();
/* A wait for another program's lock this long is said once per process
 * (tellWaiting), so that a run held up by another is not taken for a hung
 * one. */
extern const long kBusyNoticeMs;
void tellWaiting(const std::string &shownStore);
/* The store's path (see hvadmin_store.h); empty when none can be made. */
std::string defaultPath();
/* The first argument of HVADMIN_MSG_STORE_MISSING when there is no path. */
extern const char kNoPath[];

/* Opens the store for use: it must exist, be readable and writable, and be
 * a policy store.  Null with the response filled otherwise. */
Db openStore(const std::string &path, zqadmin_response_t *r);
/* Opens a store in a PostgreSQL database (the URI, and how messages show
 * it): reached, a policy store, brought up to date.  Null with the response
 * filled otherwise. */
PgConn *openServerStore(const std::string &uri, const std::string &shown, zqadmin_response_t *r);
/* A context over an open store (a file's or a database's), closed with
 * hvadmin_context_close or at exit. */
zqadmin_context_t *newContext(Db db, PgConn *pg, const std::string &path);
/* The calls that make a context: the default store opened, the
 * administrator's password checked first when login is set, and the
 * context handed out in *ctx (closed again when ctx is null). */
int openContext(zqadmin_context_t **ctx, zqadmin_response_t **rsp, bool login, const char *user,
                const char *password);

/* The administrator's name and password checked against the store
 * (calls.cpp): 1 when they are right, 0 with the response filled. */
int logIn(const Op &op, const char *user, const char *password);

/* Describes a failed SQLite call in the response. */
void storeFailed(const Op &op, int rc);
/* Runs one statement with its bound values; rows, when wanted, receive the
 * result.  False (with the response filled) on failure. */
bool query(const Op &op, const char *sql, const std::vector<Value> &binds,
           std::vector<Row> *rows = nullptr);
/* Whether a row answers the query; false with *ok false on a failure. */
bool exists(const Op &op, const char *sql, const std::vector<Value> &binds, bool *ok);
/* Runs statements without values; false with the response filled. */
bool execPlain(const Op &op, const char *sql);

/* One statement prepared once and run for many rows, finalized at the end
 * of its scope.  Texts are bound without a copy: each stays alive until the
 * row has been written. */
class Statement {
public:
    Statement(const Op &op, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    /* Runs it once with these values (null: SQL NULL); false with the
     * response filled on failure. */
    bool run(std::initializer_list<const char *> values);
    /* Runs it once (SQLite only) and gives the first column of its first
     * row, null when there is none; false with the response filled. */
    bool first(std::initializer_list<const char *> values, Value *column);
    /* Runs it once (SQLite only), giving each row to `row` as it comes;
     * false with the response filled. */
    bool each(std::initializer_list<const char *> values,
              const std::function<void(sqlite3_stmt *)> &row);

private:
    /* Ready to run again: reset, values unbound. */
    void rewind();
    /* rewind(), then whether `rc` ended the run well (the response filled
     * when not). */
    bool ended(int rc);

    const Op &op_;
    const char *sql_;
    sqlite3_stmt *stmt_ = nullptr;
};

/* zqadmin_free for a response owned by the stand-in's code. */
struct ResponseFree {
    void operator()(zqadmin_response_t *response) const noexcept;
};
/* A response of a call in progress: recorded as handed out from the
 * start, so that giving it to the caller cannot fail. */
using Response = std::unique_ptr<zqadmin_response_t, ResponseFree>;

/* A response for a call that starts now: *rsp cleared, the set-up done.
 * Null when memory runs out. */
Response beginCall(zqadmin_response_t **rsp);
/* Ends a call: hands the response to the caller, or frees it when the
 * caller wants none; gives `result`. */
int endCall(Response r, zqadmin_response_t **rsp, int result) noexcept;
/* Adds the out-of-memory message (or, when even that fails, sets the
 * reason alone). */
void outOfMemory(zqadmin_response_t *r) noexcept;
/* Runs a call's whole body (which begins and ends the call itself); memory
 * running out anywhere in it ends the call with 0 and no response. */
template <typename Body> int guarded(zqadmin_response_t **rsp, Body body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        if (rsp)
            *rsp = nullptr;
        return 0;
    }
}

/* Argon2id hash of a password (see hvadmin_store.h); false when it cannot
 * be made (memory). */
bool hashPassword(const char *password, std::string *hash);
/* The digest by which a record is found among the store's texts: the
 * first eight bytes of its SHA-256, big-endian, as a signed number.  Texts
 * are compared whole as well, so two records with one digest stay two. */
long long textDigest(const char *text, size_t length);
/* A record's whole SHA-256, of which textDigest is the start. */
constexpr size_t kTextHashBytes = 32;
void textHash(const char *text, size_t length, unsigned char hash[kTextHashBytes]);

/* A reference to a call's body that owns nothing, so that passing it
 * allocates nothing (a std::function may). */
struct BodyRef {
    void *body;
    bool (*call)(void *body, const Op &op);
};
int runBody(zqadmin_context_t *ctx, zqadmin_response_t **rsp, bool write, BodyRef body);

/*
 * Runs one call as one transaction (a savepoint inside a batch): writes
 * take the write lock at the start, so a busy store is waited for there.
 * The body, bool(const Op &), fills the response and returns false on
 * failure, which undoes all it did.
 */
template <typename Body>
int run(zqadmin_context_t *ctx, zqadmin_response_t **rsp, bool write, Body &&body)
{
    using B = std::remove_reference_t<Body>;
    return runBody(ctx, rsp, write,
                   BodyRef{const_cast<void *>(static_cast<const void *>(&body)),
                           [](void *b, const Op &op) -> bool { return (*static_cast<B *>(b))(op); }});
}

bool present(const char *text);
/* True when the argument is given; otherwise the response says it is not. */
bool needArgument(const Op &op, const char *text, const char *what);

/* ---- pgstore.cpp: the PostgreSQL side of the seam ----
 *
 * Where the two differ, store.cpp asks op.pg and calls these: connecting
 * and session settings, placeholders and bytea values, how a transaction
 * begins (SERIALIZABLE, where SQLite takes its write lock with BEGIN
 * IMMEDIATE), how a writer waits (lock_timeout, where SQLite has its busy
 * timeout), a call tried again after a serialization conflict or a
 * deadlock, and an advisory lock around creating and upgrading the schema.
 * The schema's few differing words are store.cpp's kDialects. */

/* A call aborted by a conflict with another program's transaction is run
 * again, this many times in all. */
constexpr int kConflictTries = 10;

/* What a database holds where the store should be. */
enum class StoreState { Store, Missing, Foreign };

/* Whether the store's location is a PostgreSQL URI. */
bool isServerUri(const std::string &location);
/* The location as messages show it: a URI's password as ****. */
std::string shownLocation(const std::string &location);
/* Connects and sets the session up; null with the response filled (as a
 * store that cannot be opened). */
PgConn *pgConnect(const std::string &uri, const std::string &shown, zqadmin_response_t *r);
void pgClose(PgConn *pg);
/* What the database holds; false with the response filled. */
bool pgIsStore(const Op &op, StoreState *state);
bool pgQuery(const Op &op, const char *sql, const std::vector<Value> &binds,
             std::vector<Row> *rows = nullptr);
bool pgRun(const Op &op, const char *sql, std::initializer_list<const char *> values);
bool pgExec(const Op &op, const char *sql);
/* Runs a statement whose failure does not matter (a rollback). */
void pgQuietly(PgConn *pg, const char *sql);
bool pgInTransaction(PgConn *pg);
/* Takes the store's schema lock for the rest of the transaction. */
bool pgTakeSchemaLock(const Op &op);
/* Which try of its call the connection is on (1 outside runBody's
 * retries), for the message of a conflict. */
void pgAttempt(PgConn *pg, int attempt);
/* Whether the last failure was a serialization conflict or a deadlock
 * (and forgets it). */
bool pgLastWasConflict(PgConn *pg);
/* A short random pause before trying a call again. */
void pgBackOff(int attempt);
/* A task's input entries recorded in one COPY (not an "import": its
 * list is kept packed). */
bool pgRecordEntries(const Op &op, const std::string &taskId, azn_attrlist_h_t input);
/* textOf on PostgreSQL, for a text that may be large. */
bool pgTextOf(const Op &op, const std::string &body, std::string *id);
/* The junctions of a well-formed "import" list (see tasks.cpp): each
 * record found among the texts (by its digest, then its whole SHA-256 and
 * length) or added to them with COPY, the task's list kept packed
 * (keepImportList), and the junctions merged against the server object's
 * stored ones on this side, so that only what differs is deleted or
 * added. */
bool pgImportJunctions(const Op &op, const std::string &object, const char *version,
                       const std::string &taskId, azn_attrlist_h_t input);

/* ---- tasks.cpp ---- */

/* An "import" task's list packed into one text (see kSchema in store.cpp):
 * the version, then for each of `count` junctions the row of the texts
 * that holds its record and its junction point, or that it has none.
 * Lengths are written before the bytes they count, so any byte but zero
 * may be in a value.  Made to its exact size: the list of half a million
 * junctions is some megabytes. */
std::string packImportList(const char *version, size_t count,
                           const std::function<long long(size_t)> &text,
                           const std::function<const char *(size_t)> &point);
/* The merge of an import's junctions on their key, against the server
 * object's stored ones, done on this side so that only what differs is
 * written: the last junction sent for a junction point counts; a stored
 * junction that differs from it goes, one that is the same stays as it is
 * and that junction is not written again; junctions without a junction
 * point are always added.  point(k) is junction k's junction point (null:
 * none), text(k) the row of the texts that holds its record. */
class PointMerge {
public:
    PointMerge(size_t count, const std::function<const char *(size_t)> &point,
               std::function<long long(size_t)> text);
    /* A stored junction of the server, with its record's row and whether
     * its version is the import's: false when it must go. */
    bool stays(std::string_view point, long long text, bool sameVersion);
    /* Whether junction k is to be written (after every stored one has been
     * seen); they are written in the order sent. */
    bool writes(size_t k) const { return state_[k] == kWrite; }

private:
    enum : unsigned char { kPassedOver, kWrite, kKept };
    std::vector<const char *> points_;  /* by junction, read from the list once */
    std::vector<uint32_t> byPoint_;     /* those with a point, sorted by it, in order sent */
    std::vector<unsigned char> state_;  /* by junction */
    std::function<long long(size_t)> text_;
};
/* Keeps a packed list among the texts, once (see textOf), and names it as
 * the entries of task `taskId`; false with the response filled. */
bool keepImportList(const Op &op, const std::string &taskId, const std::string &packed);
/* The row of the store's texts that holds body, added when there is none;
 * false with the response filled. */
bool textOf(const Op &op, const std::string &body, std::string *id);
/* A task's entries in order, each a row of its position, name and value
 * (a record's body read from the texts), from its rows or, when `packed`
 * (its server_tasks.entries) names one, from its packed list; false with
 * the response filled. */
bool taskEntries(const Op &op, const Value &task, const Value &packed, std::vector<Row> *rows);

/* ---- calls.cpp ---- */

/* What zqadmin_free must know of an object it is given. */
enum class Kind { Response, Group, Acl };
/* Records an object handed to the caller (throws std::bad_alloc). */
void handOut(void *object, Kind kind);

} // namespace hvadmin

#endif /* HVADMIN_INTERNAL_H */
