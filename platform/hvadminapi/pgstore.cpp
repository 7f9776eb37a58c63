/*
 * pgstore.cpp - the policy store in a PostgreSQL database: the server side
 * of the seam that store.cpp describes.  The statements are the SQLite
 * store's own, written with "?" for values; here each becomes a statement
 * prepared once per connection with "$n" in their place.  Columns that
 * hold bytes from a backup are bytea, so that text in any encoding is kept
 * byte for byte: their values travel in binary, and come back in the hex
 * form that is decoded here.
 */
#include "hvadmin_internal.h"

#include "aznstandin.h"
#include "hvadmin_backup.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace hvadmin {

struct PgConn {
    PGconn *conn = nullptr;
    std::string uri; /* for a second connection that asks why this one waits */
    /* Statements prepared on this connection, by their text. */
    struct Prepared {
        std::string name;
        std::vector<Oid> types;
    };
    std::unordered_map<std::string, Prepared> prepared;
    bool lastConflict = false; /* the last failure was a serialization conflict */
    int attempt = 1;           /* of the call under way, for the conflict's message */
};

namespace {

const Oid kByteaOid = 17;

/* The store's own key for pg_advisory_xact_lock: creating and bringing up
 * to date take it, so that two first users do not both do it. */
const char kSchemaLock[] = "SELECT pg_advisory_xact_lock(7351826640394520)";

struct ResultClear {
    void operator()(PGresult *result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

/* The first line of a libpq or server message, without its final dot or
 * newline (our sentences add their own). */
std::string firstLine(const char *text)
{
    std::string line = text ? text : "";
    size_t end = line.find('\n');
    if (end != std::string::npos)
        line.resize(end);
    while (!line.empty() && (line.back() == '.' || line.back() == ' '))
        line.pop_back();
    return line.empty() ? "the server gave no reason" : line;
}

/* What a failed result means; the server's own sentence as the reason. */
void describe(const Op &op, PGresult *result)
{
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string code = state ? state : "";
    std::string reason = firstLine(result && PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)
                                       ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)
                                       : PQerrorMessage(op.pg->conn));
    unsigned long number = HVADMIN_MSG_STORE_FAILED;
    std::vector<std::string> args{op.path, reason};
    if (code == "55P03") {
        number = HVADMIN_MSG_STORE_BUSY;
        args = {op.path, std::to_string(waitMs())};
    } else if (code == "40001" || code == "40P01") {
        number = HVADMIN_MSG_STORE_CONFLICT;
        args = {op.path, std::to_string(op.pg->attempt)};
    } else if (code == "53200") {
        number = HVADMIN_MSG_OUT_OF_MEMORY;
        args = {};
    }
    /* A store that stayed busy is named with the reason first, as on a
     * file. */
    if (op.opening || number == HVADMIN_MSG_STORE_BUSY) {
        openFailed(op.r, number, args);
        return;
    }
    say(op.r, HVADMIN_REASON_STORE, HVADMIN_MSG_STORE_UNUSABLE);
    say(op.r, 0, number, args);
}

bool conflict(PGresult *result)
{
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state && (strcmp(state, "40001") == 0 || strcmp(state, "40P01") == 0);
}

/* "?" placeholders as "$1", "$2"...  Our statements hold no "?" in their
 * literals. */
std::string numbered(const char *sql)
{
    std::string out;
    int n = 0;
    for (const char *p = sql; *p; ++p) {
        if (*p == '?')
            out += "$" + std::to_string(++n);
        else
            out += *p;
    }
    return out;
}

/* Whether the connection's session waits for a lock another session
 * holds.  The waiting connection cannot be asked, so a second one is. */
bool waitsForAnother(const PgConn &pg)
{
    PGconn *other = PQconnectdb(pg.uri.c_str());
    bool waits = false;
    if (other != nullptr && PQstatus(other) == CONNECTION_OK) {
        std::string pid = std::to_string(PQbackendPID(pg.conn));
        const char *values[] = {pid.c_str()};
        Result asked(PQexecParams(other, "SELECT cardinality(pg_blocking_pids($1::int)) > 0", 1,
                                  nullptr, values, nullptr, nullptr, 0));
        waits = PQresultStatus(asked.get()) == PGRES_TUPLES_OK && PQntuples(asked.get()) == 1 &&
                strcmp(PQgetvalue(asked.get(), 0, 0), "t") == 0;
    }
    PQfinish(other);
    return waits;
}

/* The result of the statement just sent, as PQexec would give it (the
 * first failure, else the last result).  A statement still running after
 * kBusyNoticeMs because another program holds a lock it needs is said, as
 * a file store says it. */
Result awaited(const Op &op, bool sent)
{
    PGconn *conn = op.pg->conn;
    if (!sent)
        return Result(PQgetResult(conn));
    bool asked = false;
    auto start = std::chrono::steady_clock::now();
    while (PQisBusy(conn)) {
        int timeout = -1;
        if (!asked) {
            auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
            timeout = waited >= kBusyNoticeMs ? 0 : static_cast<int>(kBusyNoticeMs - waited);
        }
        struct pollfd socket = {PQsocket(conn), POLLIN, 0};
        int ready = poll(&socket, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            asked = true;
            if (waitsForAnother(*op.pg))
                tellWaiting(op.path);
            continue;
        }
        if (ready < 0 || PQconsumeInput(conn) == 0)
            break; /* PQgetResult tells what went wrong */
    }
    Result kept;
    while (PGresult *raw = PQgetResult(conn)) {
        Result next(raw);
        ExecStatusType status = PQresultStatus(raw);
        if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR)
            kept = std::move(next);
        /* A COPY waits for its rows: asking again would give it again. */
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH)
            break;
    }
    return kept;
}

/* The statement prepared on the connection (once); null with the response
 * filled on failure. */
const PgConn::Prepared *prepare(const Op &op, const char *sql)
{
    auto found = op.pg->prepared.find(sql);
    if (found != op.pg->prepared.end())
        return &found->second;
    PgConn::Prepared p;
    p.name = "s" + std::to_string(op.pg->prepared.size() + 1);
    Result made = awaited(
        op, PQsendPrepare(op.pg->conn, p.name.c_str(), numbered(sql).c_str(), 0, nullptr) == 1);
    if (PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
        op.pg->lastConflict = conflict(made.get());
        describe(op, made.get());
        return nullptr;
    }
    Result described = awaited(op, PQsendDescribePrepared(op.pg->conn, p.name.c_str()) == 1);
    if (PQresultStatus(described.get()) != PGRES_COMMAND_OK) {
        describe(op, described.get());
        return nullptr;
    }
    for (int i = 0; i < PQnparams(described.get()); ++i)
        p.types.push_back(PQparamtype(described.get(), i));
    return &op.pg->prepared.emplace(sql, std::move(p)).first->second;
}

int hexDigit(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

/* A column's value as bytes: bytea comes as "\x" and hex digits. */
Value column(PGresult *result, int row, int col)
{
    if (PQgetisnull(result, row, col))
        return std::nullopt;
    const char *text = PQgetvalue(result, row, col);
    size_t length = static_cast<size_t>(PQgetlength(result, row, col));
    if (PQftype(result, col) != kByteaOid || length < 2 || text[0] != '\\' || text[1] != 'x')
        return std::string(text, length);
    std::string bytes((length - 2) / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(hexDigit(text[2 + 2 * i]) << 4 | hexDigit(text[3 + 2 * i]));
    return bytes;
}

/* Runs a prepared statement; the result, or null with the response filled. */
Result runPrepared(const Op &op, const char *sql, size_t count, const char *const *values,
                   const int *lengths)
{
    const PgConn::Prepared *p = prepare(op, sql);
    if (p == nullptr)
        return nullptr;
    std::vector<int> formats(count, 0);
    for (size_t i = 0; i < count && i < p->types.size(); ++i)
        formats[i] = p->types[i] == kByteaOid ? 1 : 0;
    Result result = awaited(op, PQsendQueryPrepared(op.pg->conn, p->name.c_str(),
                                                    static_cast<int>(count), values, lengths,
                                                    formats.data(), 0) == 1);
    ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        op.pg->lastConflict = conflict(result.get());
        describe(op, result.get());
        return nullptr;
    }
    return result;
}

long long number(PGresult *result, int row, int col)
{
    return std::strtoll(PQgetvalue(result, row, col), nullptr, 10);
}

/* Whether the schema the role works in holds any table at all. */
bool schemaIsEmpty(PGconn *conn)
{
    Result r(PQexec(conn, "SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = current_schema()"
                          " LIMIT 1"));
    return PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 0;
}

/* Session settings: how long a statement waits for another writer's lock
 * (the store's wait), no notices, bytea in the hex form column() reads,
 * and large records compressed with LZ4 where the server has it (a server
 * built without it does not list it, and keeps its own default): its own
 * default took a fifth of the time of importing one 100 MB record. */
bool settle(const Op &op)
{
    std::string settings =
        "SET lock_timeout = " + std::to_string(waitMs()) +
        "; SET client_min_messages = warning; SET bytea_output = 'hex';"
        " SELECT set_config('default_toast_compression', 'lz4', false) FROM pg_settings"
        " WHERE name = 'default_toast_compression' AND 'lz4' = ANY(enumvals)";
    return pgExec(op, settings.c_str());
}

} // namespace

bool isServerUri(const std::string &location)
{
    return hvstore_is_server(location.c_str()) == 1;
}

std::string shownLocation(const std::string &location)
{
    /* Each password shown as **** may make the text longer. */
    std::vector<char> shown(location.size() + 64);
    while (hvstore_shown(location.c_str(), shown.data(), shown.size()) != 0)
        shown.resize(shown.size() * 2);
    return shown.data();
}

PgConn *pgConnect(const std::string &uri, const std::string &shown, zqadmin_response_t *r)
{
    auto pg = std::make_unique<PgConn>();
    pg->conn = PQconnectdb(uri.c_str());
    pg->uri = uri;
    if (pg->conn == nullptr)
        throw std::bad_alloc();
    /* The server's notices (a rollback with nothing to undo) are not the
     * program's to print. */
    PQsetNoticeProcessor(pg->conn, [](void *, const char *) {}, nullptr);
    if (PQstatus(pg->conn) != CONNECTION_OK) {
        openFailed(r, HVADMIN_MSG_STORE_UNREACHABLE, {shown, firstLine(PQerrorMessage(pg->conn))});
        pgClose(pg.release());
        return nullptr;
    }
    Op op{nullptr, shown, r, true, pg.get()};
    if (!settle(op)) {
        pgClose(pg.release());
        return nullptr;
    }
    return pg.release();
}

void pgClose(PgConn *pg)
{
    if (pg == nullptr)
        return;
    PQfinish(pg->conn);
    delete pg;
}

bool pgIsStore(const Op &op, StoreState *state)
{
    /* Asked without an error, so that a transaction under way goes on. */
    std::vector<Row> rows;
    if (!pgQuery(op,
                 "SELECT count(*) FROM information_schema.columns WHERE table_schema ="
                 " current_schema() AND table_name = 'store_info' AND column_name IN"
                 " ('key', 'value')",
                 {}, &rows))
        return false;
    if (rows.at(0).at(0) != Value("2")) {
        *state = schemaIsEmpty(op.pg->conn) ? StoreState::Missing : StoreState::Foreign;
        return true;
    }
    rows.clear();
    if (!pgQuery(op, "SELECT value FROM store_info WHERE key = 'format'", {}, &rows))
        return false;
    bool ours = rows.size() == 1 && rows[0].at(0) == Value("quorvex-policy-store");
    *state = ours ? StoreState::Store : StoreState::Foreign;
    return true;
}

bool pgQuery(const Op &op, const char *sql, const std::vector<Value> &binds, std::vector<Row> *rows)
{
    std::vector<const char *> values;
    std::vector<int> lengths;
    for (const Value &v : binds) {
        values.push_back(v ? v->data() : nullptr);
        lengths.push_back(v ? static_cast<int>(v->size()) : 0);
    }
    Result result = runPrepared(op, sql, binds.size(), values.data(), lengths.data());
    if (!result)
        return false;
    if (rows == nullptr)
        return true;
    for (int i = 0; i < PQntuples(result.get()); ++i) {
        Row row;
        for (int c = 0; c < PQnfields(result.get()); ++c)
            row.push_back(column(result.get(), i, c));
        rows->push_back(std::move(row));
    }
    return true;
}

bool pgRun(const Op &op, const char *sql, std::initializer_list<const char *> values)
{
    std::vector<const char *> v(values);
    std::vector<int> lengths;
    for (const char *value : values)
        lengths.push_back(value ? static_cast<int>(strlen(value)) : 0);
    return runPrepared(op, sql, v.size(), v.data(), lengths.data()) != nullptr;
}

bool pgExec(const Op &op, const char *sql)
{
    Result result = awaited(op, PQsendQuery(op.pg->conn, sql) == 1);
    ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return true;
    op.pg->lastConflict = conflict(result.get());
    describe(op, result.get());
    return false;
}

void pgQuietly(PgConn *pg, const char *sql)
{
    Result result(PQexec(pg->conn, sql));
}

bool pgInTransaction(PgConn *pg)
{
    return PQtransactionStatus(pg->conn) != PQTRANS_IDLE;
}

bool pgTakeSchemaLock(const Op &op)
{
    return pgExec(op, kSchemaLock);
}

void pgAttempt(PgConn *pg, int attempt)
{
    pg->attempt = attempt;
}

bool pgLastWasConflict(PgConn *pg)
{
    bool was = pg->lastConflict;
    pg->lastConflict = false;
    return was;
}

void pgBackOff(int attempt)
{
    /* Programs that met each other once should not meet again in step. */
    static thread_local std::minstd_rand random(std::random_device{}());
    int ms = 2 + static_cast<int>(random() % static_cast<unsigned>(10 * attempt));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* ---- bulk loading: COPY in PostgreSQL's binary format ---- */

namespace {

/* Rows sent by COPY ... FROM STDIN (FORMAT binary): the header, then each
 * row as its field count and each field as its length and bytes (integers
 * in network order), then the trailer.  Small fields gather in a buffer; a
 * large one goes to libpq as it is.  A full buffer is sent by a thread of
 * its own while the next one is filled: sent in turn, the rows of half a
 * million records were made here while the server waited, and the server
 * took in each buffer while they waited here.  Only that thread uses the
 * connection from the first buffer sent until finish() or the end. */
class CopyIn {
public:
    CopyIn(const Op &op, const char *sql) : op_(op)
    {
        Result started = awaited(op, PQsendQuery(op.pg->conn, sql) == 1);
        if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
            op_.pg->lastConflict = conflict(started.get());
            describe(op_, started.get());
            return;
        }
        open_ = true;
        buffer_.append("PGCOPY\n\377\r\n\0", 11);
        int32(0); /* flags */
        int32(0); /* header extension */
    }
    void row(int16_t fields)
    {
        uint16_t n = htons(static_cast<uint16_t>(fields));
        buffer_.append(reinterpret_cast<const char *>(&n), 2);
    }
    void integer(long value)
    {
        int32(4);
        int32(static_cast<int32_t>(value));
    }
    void bigint(long long value)
    {
        uint64_t bits = static_cast<uint64_t>(value);
        int32(8);
        int32(static_cast<int32_t>(bits >> 32));
        int32(static_cast<int32_t>(bits & 0xffffffffu));
    }
    void null() { int32(-1); }
    void bytes(const char *value)
    {
        if (value == nullptr) {
            null();
            return;
        }
        bytes(value, strlen(value));
    }
    void bytes(const char *value, size_t length)
    {
        int32(static_cast<int32_t>(length));
        if (length < kBuffer) {
            buffer_.append(value, length);
        } else {
            flush();
            idle();
            put(value, length);
        }
        if (buffer_.size() >= kBuffer)
            flush();
    }
    /* Ends the COPY; false with the response filled when it failed. */
    bool finish()
    {
        if (!open_)
            return false;
        uint16_t trailer = 0xffff;
        buffer_.append(reinterpret_cast<const char *>(&trailer), 2);
        flush();
        stopSender();
        open_ = false;
        if (PQputCopyEnd(op_.pg->conn, failed_ ? "the import was cut short" : nullptr) != 1)
            failed_ = true;
        bool ok = !failed_;
        while (PGresult *raw = PQgetResult(op_.pg->conn)) {
            Result result(raw);
            if (PQresultStatus(raw) != PGRES_COMMAND_OK && ok) {
                op_.pg->lastConflict = conflict(raw);
                describe(op_, raw);
                ok = false;
            }
        }
        if (failed_ && ok)
            describe(op_, nullptr);
        return ok;
    }
    ~CopyIn()
    {
        stopSender();
        if (open_) {
            PQputCopyEnd(op_.pg->conn, "abandoned");
            while (PGresult *raw = PQgetResult(op_.pg->conn))
                PQclear(raw);
        }
    }
    CopyIn(const CopyIn &) = delete;
    CopyIn &operator=(const CopyIn &) = delete;

private:
    static constexpr size_t kBuffer = 1u << 20;
    void int32(int32_t value)
    {
        uint32_t n = htonl(static_cast<uint32_t>(value));
        buffer_.append(reinterpret_cast<const char *>(&n), 4);
    }
    /* Sends now, on this thread (the sender is idle or not started). */
    void put(const char *data, size_t length)
    {
        if (!failed_ && PQputCopyData(op_.pg->conn, data, static_cast<int>(length)) != 1)
            failed_ = true;
    }
    /* Hands the buffer to the sender (sent here when no thread can be
     * started) and starts the next one. */
    void flush()
    {
        if (buffer_.empty())
            return;
        idle();
        if (!sender_.joinable() && !stopped_) {
            try {
                sender_ = std::thread([this] { send(); });
            } catch (const std::system_error &) {
                stopped_ = true;
            }
        }
        if (!sender_.joinable()) {
            put(buffer_.data(), buffer_.size());
            buffer_.clear();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sending_.swap(buffer_);
            busy_ = true;
        }
        wake_.notify_all();
        buffer_.clear();
    }
    /* Waits until the sender has sent what it was given. */
    void idle()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !busy_; });
    }
    void send()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return busy_ || stopped_; });
            if (!busy_)
                return;
            lock.unlock();
            put(sending_.data(), sending_.size());
            lock.lock();
            busy_ = false;
            wake_.notify_all();
        }
    }
    void stopSender()
    {
        if (!sender_.joinable())
            return;
        idle();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        sender_.join();
    }

    const Op &op_;
    std::string buffer_;  /* being filled here */
    std::string sending_; /* being sent by the sender */
    std::thread sender_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool busy_ = false;    /* sending_ holds what is to be sent */
    bool stopped_ = false; /* the sender ends, or none may start */
    std::atomic<bool> failed_{false};
    bool open_ = false;
};

} // namespace

bool pgRecordEntries(const Op &op, const std::string &taskId, azn_attrlist_h_t input)
{
    unsigned long n = azn_standin_count(input);
    if (n == 0)
        return true;
    CopyIn copy(op, "COPY server_task_attributes(task, position, name, value)"
                    " FROM STDIN (FORMAT binary)");
    long task = std::stol(taskId);
    for (unsigned long i = 0; i < n; ++i) {
        const char *name = nullptr, *value = nullptr;
        if (!azn_standin_entry(input, i, &name, &value))
            continue;
        copy.row(4);
        copy.integer(task);
        copy.integer(static_cast<long>(i));
        copy.bytes(name ? name : "");
        copy.bytes(value);
    }
    return copy.finish();
}

namespace {

/* The junctions of an import list: junction k's record is entry 2k + 1,
 * its junction point entry 2k + 2.  What the import keeps of each is a few
 * numbers (half a million short records must not cost a copy of their
 * list again); their texts are read from the list when needed. */
class Junctions {
public:
    explicit Junctions(azn_attrlist_h_t input) : input_(input) {}
    size_t count() const { return (azn_standin_count(input_) - 1) / 2; }
    const char *data(size_t k) const { return entry(2 * k + 1); }
    const char *point(size_t k) const { return entry(2 * k + 2); }
    static unsigned long position(size_t k) { return 2 * k + 1; }

private:
    const char *entry(size_t i) const
    {
        const char *name = nullptr, *value = nullptr;
        azn_standin_entry(input_, i, &name, &value);
        return value;
    }
    azn_attrlist_h_t input_;
};

struct Incoming {
    long long digest;   /* see textDigest */
    long long text = 0; /* its row among the texts */
    uint32_t twin = 0;  /* 1 + an earlier junction of this import with the same record */
};

/* Numbers as a PostgreSQL array literal. */
std::string arrayOf(const std::vector<long long> &numbers)
{
    std::string out = "{";
    for (long long n : numbers) {
        if (out.size() > 1)
            out += ',';
        out += std::to_string(n);
    }
    return out + "}";
}

/* How an answer comes: a row at a time (libpq's single-row mode), for one
 * of a row per junction, which is never held whole; or whole, for one of
 * known small size (a row each costs a result of its own). */
enum class Answer { RowByRow, Whole, WholeInBinary };

/* A column of an answer in binary: a bigint or an integer. */
long long binaryNumber(PGresult *result, int row, int col)
{
    const unsigned char *at = reinterpret_cast<const unsigned char *>(PQgetvalue(result, row, col));
    int length = PQgetlength(result, row, col);
    unsigned long long n = 0;
    for (int i = 0; i < length; ++i)
        n = n << 8 | at[i];
    if (length == 4)
        return static_cast<int32_t>(static_cast<uint32_t>(n));
    return static_cast<long long>(n);
}

/* Runs a query with text values and hands each row of its answer to
 * `row` (the result and the row's number in it); false with the response
 * filled. */
template <typename RowFn>
bool eachRow(const Op &op, Answer how, const char *sql, std::initializer_list<std::string> binds,
             RowFn row)
{
    const PgConn::Prepared *p = prepare(op, sql);
    if (p == nullptr)
        return false;
    std::vector<const char *> values;
    std::vector<int> lengths, formats;
    for (const std::string &v : binds) {
        values.push_back(v.c_str());
        lengths.push_back(static_cast<int>(v.size()));
        formats.push_back(formats.size() < p->types.size() && p->types[formats.size()] == kByteaOid);
    }
    if (PQsendQueryPrepared(op.pg->conn, p->name.c_str(), static_cast<int>(values.size()),
                            values.data(), lengths.data(), formats.data(),
                            how == Answer::WholeInBinary) != 1) {
        describe(op, nullptr);
        return false;
    }
    if (how == Answer::RowByRow)
        PQsetSingleRowMode(op.pg->conn);
    bool ok = true;
    while (PGresult *raw = PQgetResult(op.pg->conn)) {
        Result result(raw);
        ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
            for (int i = 0; ok && i < PQntuples(raw); ++i)
                row(raw, i);
        } else if (ok) {
            op.pg->lastConflict = conflict(raw);
            describe(op, raw);
            ok = false;
        }
    }
    return ok;
}

/* Stored texts up to this size are compared on this side (see
 * findOrAddTexts). */
constexpr size_t kSentBack = 4096;

/* Finds each record among the texts, by its digest and then its bytes: a
 * stored text of up to kSentBack bytes comes back to be compared here, of
 * a longer one the server sends its length and whole SHA-256, so that a
 * large record is neither sent nor copied again.  A record that is not
 * there is added once, under a number taken from the texts' own sequence,
 * with one COPY. */
bool findOrAddTexts(const Op &op, const Junctions &list, std::vector<Incoming> &in)
{
    /* The junctions by digest. */
    std::vector<uint32_t> byDigest(in.size());
    for (uint32_t k = 0; k < in.size(); ++k)
        byDigest[k] = k;
    std::sort(byDigest.begin(), byDigest.end(), [&](uint32_t a, uint32_t b) {
        return in[a].digest < in[b].digest || (in[a].digest == in[b].digest && a < b);
    });
    /* Asked for a slice of the digests at a time, so that the question
     * and its answer stay small (at most kSlice texts of kSentBack bytes
     * come back at once); the smallest number of a match counts, as a
     * lookup by min(id) gives.  The slice's range of digests, besides its
     * list, lets the server see that few rows can match: asked by the list
     * alone, it read the whole table for each slice, which made importing
     * a backup again cost nearly what the first import did. */
    const size_t kSlice = 2500;
    /* Planned once for all slices, not again for each list of digests. */
    if (!pgExec(op, "SET LOCAL plan_cache_mode = force_generic_plan"))
        return false;
    const std::string sentBack = std::to_string(kSentBack);
    for (size_t from = 0, to; from < byDigest.size(); from = to) {
        std::string digests = "{";
        std::vector<long long> slice; /* its digests in order, each answer's found among them */
        for (to = from; to < byDigest.size() && to < from + kSlice; ++to) {
            slice.push_back(in[byDigest[to]].digest);
            digests += (to > from ? "," : "") + std::to_string(slice.back());
        }
        digests += "}";
        bool found = eachRow(
            op, Answer::WholeInBinary,
            "SELECT id, digest, octet_length(body),"
            " CASE WHEN octet_length(body) <= CAST(? AS integer) THEN body ELSE sha256(body) END"
            " FROM texts WHERE digest = ANY(CAST(? AS bigint[]))"
            " AND digest BETWEEN CAST(? AS bigint) AND CAST(? AS bigint)",
            {sentBack, digests, std::to_string(in[byDigest[from]].digest),
             std::to_string(in[byDigest[to - 1]].digest)},
            [&](PGresult *row, int r) {
                long long id = binaryNumber(row, r, 0);
                size_t length = static_cast<size_t>(binaryNumber(row, r, 2));
                const char *stored = PQgetvalue(row, r, 3);
                size_t storedLength = static_cast<size_t>(PQgetlength(row, r, 3));
                auto range =
                    std::equal_range(slice.begin(), slice.end(), binaryNumber(row, r, 1));
                for (auto at = range.first; at != range.second; ++at) {
                    uint32_t k = byDigest[from + static_cast<size_t>(at - slice.begin())];
                    Incoming &j = in[k];
                    if (j.text != 0 && j.text < id)
                        continue;
                    const char *data = list.data(k);
                    if (strlen(data) != length)
                        continue;
                    if (length <= kSentBack) {
                        if (storedLength == length && memcmp(stored, data, length) == 0)
                            j.text = id;
                        continue;
                    }
                    unsigned char mine[kTextHashBytes];
                    textHash(data, length, mine);
                    if (storedLength == kTextHashBytes && memcmp(stored, mine, kTextHashBytes) == 0)
                        j.text = id;
                }
            });
        if (!found)
            return false;
    }
    if (!pgExec(op, "SET LOCAL plan_cache_mode = auto"))
        return false;
    /* A record sent twice is added once: later ones are its twins.  Those
     * added are numbered and sent in the order of their digests, in which
     * a later import looks them up: it then finds them on neighbouring
     * pages, where in the order they came each was on a page of its own
     * (most of the time of importing a backup again). */
    std::vector<uint32_t> added;
    for (size_t from = 0, to; from < byDigest.size(); from = to) {
        for (to = from + 1; to < byDigest.size() && in[byDigest[to]].digest == in[byDigest[from]].digest;)
            ++to;
        for (size_t a = from; a < to; ++a) {
            uint32_t k = byDigest[a];
            Incoming &j = in[k];
            if (j.text != 0)
                continue;
            /* The first earlier one with the same record (a run is in the
             * order the junctions came). */
            for (size_t b = from; b < a && j.twin == 0; ++b) {
                uint32_t other = byDigest[b];
                if (in[other].text == 0 && in[other].twin == 0 &&
                    strcmp(list.data(k), list.data(other)) == 0)
                    j.twin = other + 1;
            }
            if (j.twin == 0)
                added.push_back(k);
        }
    }
    byDigest = std::vector<uint32_t>();
    if (added.empty())
        return true;
    /* Their numbers, in one row (a row each cost more than the numbers),
     * from the sequence found once (found for each number, it cost ten
     * times the numbers themselves). */
    size_t next = 0;
    if (!eachRow(op, Answer::Whole,
                 "WITH s AS MATERIALIZED (SELECT CAST(pg_get_serial_sequence('texts', 'id')"
                 " AS regclass) AS seq) SELECT string_agg(CAST(nextval(s.seq) AS text), ',')"
                 " FROM s, generate_series(1, CAST(? AS integer))",
                 {std::to_string(added.size())}, [&](PGresult *row, int r) {
                     for (const char *at = PQgetvalue(row, r, 0); *at && next < added.size();) {
                         char *end = nullptr;
                         in[added[next++]].text = std::strtoll(at, &end, 10);
                         at = *end == ',' ? end + 1 : end;
                     }
                 }))
        return false;
    if (next != added.size()) {
        storeFailed(op, SQLITE_CORRUPT); /* fewer numbers than asked */
        return false;
    }
    for (Incoming &j : in)
        if (j.twin)
            j.text = in[j.twin - 1].text;
    CopyIn copy(op, "COPY texts(id, digest, body) FROM STDIN (FORMAT binary)");
    for (uint32_t k : added) {
        copy.row(3);
        copy.bigint(in[k].text);
        copy.bigint(in[k].digest);
        copy.bytes(list.data(k));
    }
    return copy.finish();
}

} // namespace

bool pgTextOf(const Op &op, const std::string &body, std::string *id)
{
    /* Known by its length and whole SHA-256, which the server computes for
     * the texts that share its digest: a large text is sent once, when it
     * is added, and not copied on this side on the way. */
    unsigned char hash[kTextHashBytes];
    textHash(body.data(), body.size(), hash);
    std::string digest = std::to_string(textDigest(body.data(), body.size()));
    std::string length = std::to_string(body.size());
    const char *find[] = {digest.c_str(), length.c_str(), reinterpret_cast<const char *>(hash)};
    const int findLengths[] = {static_cast<int>(digest.size()), static_cast<int>(length.size()),
                               static_cast<int>(kTextHashBytes)};
    Result found = runPrepared(op,
                               "SELECT min(id) FROM texts WHERE digest = ? AND"
                               " octet_length(body) = CAST(? AS integer) AND sha256(body) = ?",
                               3, find, findLengths);
    if (!found)
        return false;
    if (PQntuples(found.get()) == 1 && !PQgetisnull(found.get(), 0, 0)) {
        *id = PQgetvalue(found.get(), 0, 0);
        return true;
    }
    Result next = runPrepared(op, "SELECT nextval(pg_get_serial_sequence('texts', 'id'))", 0,
                              nullptr, nullptr);
    if (!next || PQntuples(next.get()) != 1)
        return false;
    *id = PQgetvalue(next.get(), 0, 0);
    const char *add[] = {id->c_str(), digest.c_str(), body.data()};
    const int addLengths[] = {static_cast<int>(id->size()), static_cast<int>(digest.size()),
                              static_cast<int>(body.size())};
    return runPrepared(op, "INSERT INTO texts(id, digest, body) VALUES(?, ?, ?)", 3, add,
                       addLengths) != nullptr;
}

bool pgImportJunctions(const Op &op, const std::string &object, const char *version,
                       const std::string &taskId, azn_attrlist_h_t input)
{
    Junctions list(input);
    if (list.count() >= UINT32_MAX)
        throw std::bad_alloc(); /* more than a list can hold */
    std::vector<Incoming> in(list.count());
    for (size_t k = 0; k < in.size(); ++k) {
        const char *data = list.data(k);
        in[k].digest = textDigest(data, strlen(data));
    }
    if (!findOrAddTexts(op, list, in))
        return false;

    if (!keepImportList(op, taskId,
                        packImportList(version, in.size(), [&](size_t k) { return in[k].text; },
                                       [&](size_t k) { return list.point(k); })))
        return false;
    long task = std::stol(taskId);

    /* The merge on the junction's key, against the server's junctions as
     * they come from the store. */
    std::vector<long long> gone;
    PointMerge merge(
        in.size(), [&](size_t k) { return list.point(k); }, [&](size_t k) { return in[k].text; });
    bool merged = eachRow(op, Answer::RowByRow,
                          "SELECT point, id, text, version = CAST(? AS bytea) FROM junctions"
                          " WHERE server = ? AND point IS NOT NULL",
                          {version, object}, [&](PGresult *row, int r) {
                              Value point = column(row, r, 0);
                              if (point && !merge.stays(*point, number(row, r, 2),
                                                        *PQgetvalue(row, r, 3) == 't'))
                                  gone.push_back(number(row, r, 1));
                          });
    if (!merged)
        return false;
    if (!gone.empty() &&
        !pgQuery(op, "DELETE FROM junctions WHERE id = ANY(CAST(? AS bigint[]))",
                 {arrayOf(gone)}))
        return false;
    CopyIn copy(op, "COPY junctions(server, point, text, version, task) FROM STDIN"
                    " (FORMAT binary)");
    for (size_t k = 0; k < in.size(); ++k) {
        if (!merge.writes(k))
            continue;
        copy.row(5);
        copy.bytes(object.c_str());
        copy.bytes(list.point(k));
        copy.integer(static_cast<long>(in[k].text));
        copy.bytes(version);
        copy.integer(task);
    }
    return copy.finish();
}

} // namespace hvadmin
