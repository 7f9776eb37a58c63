/*
 * tasks.cpp - server tasks: finding the server a task is for, recording
 * each task with its input entries, and the junctions that an "import"
 * task brings to its server (see hvadmin_store.h, "Server tasks").
 */
#include "hvadmin_internal.h"

#include "aznstandin.h"

#include <cstring>

namespace hvadmin {
namespace {

/* The server task whose junctions the store keeps (see importJunctions). */
const char kImportTask[] = "import";

/* The names under which a server object's server may be addressed:
 * "/Quorvex/web1" is quorvexd-web1; "/Quorvex/web1-i2" may also be
 * i2-quorvexd-web1 (host web1, instance i2). */
bool serverMatches(const std::string &object, const std::string &server)
{
    static const std::string prefix = "/Quorvex/";
    if (object.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string rest = object.substr(prefix.size());
    if (rest.empty())
        return false;
    if (server == object || server == "quorvexd-" + rest)
        return true;
    for (size_t dash = rest.find('-'); dash != std::string::npos; dash = rest.find('-', dash + 1)) {
        std::string host = rest.substr(0, dash), instance = rest.substr(dash + 1);
        if (!host.empty() && !instance.empty() && server == instance + "-quorvexd-" + host)
            return true;
    }
    return false;
}

/* Entry i of an attribute list: true with its name (never null) and value
 * (null when absent). */
bool listEntry(azn_attrlist_h_t list, unsigned long i, const char **name, const char **value)
{
    *name = nullptr;
    *value = nullptr;
    return azn_standin_entry(list, i, name, value) && *name != nullptr;
}

/*
 * The "import" task: its input list holds "version", then for each junction
 * "junction data" (the record) followed by "junction points" (its junction
 * point, absent when the record has none).  Each junction is stored for the
 * server object; one with the junction point of a stored junction of that
 * server replaces it, one without a junction point is always added.  On
 * SQLite, texts[i / 2] is the text that recordTask found or added for the
 * record in entry i.
 */
bool importJunctions(const Op &op, const std::string &object, const char *server,
                     const std::string &taskId, azn_attrlist_h_t input,
                     const std::vector<long long> &texts)
{
    unsigned long n = azn_standin_count(input);
    auto malformed = [&](const std::string &why) {
        say(op.r, HVADMIN_REASON_INVALID, HVADMIN_MSG_TASK_MALFORMED, {kImportTask, server, why});
        return false;
    };
    const char *name, *version;
    if (n == 0 || !listEntry(input, 0, &name, &version) || strcmp(name, "version") != 0 ||
        !present(version))
        return malformed("the first entry is not a \"version\" with a value");
    if (n % 2 != 1)
        return malformed("a \"junction data\" entry has no \"junction points\" entry after it");
    for (unsigned long i = 1; i < n; i += 2) {
        const char *dataName, *data, *pointName, *point;
        if (!listEntry(input, i, &dataName, &data) || strcmp(dataName, "junction data") != 0 ||
            !data)
            return malformed("entry " + std::to_string(i) + " is not \"junction data\" with a value");
        if (!listEntry(input, i + 1, &pointName, &point) ||
            strcmp(pointName, "junction points") != 0)
            return malformed("entry " + std::to_string(i + 1) + " is not \"junction points\"");
    }
    if (op.pg)
        return pgImportJunctions(op, object, version, taskId, input);
    /* One lookup by server and junction point per junction, through their
     * index: a junction stored unchanged is left alone; one that differs
     * is deleted and the junction inserted anew, so importing over a store
     * costs about what a first import does.  Not an upsert: one that
     * rewrites the task reference may fail halfway through its row, so
     * SQLite keeps a statement journal for every row it runs, a copy of
     * each page it touches (a write to a scratch file once that journal has
     * spilled), which cost the import most of its time.  A plain insert and
     * a delete need none. */
    Statement add(op, "INSERT INTO junctions(server, point, text, version, task)"
                      " VALUES(?, ?, ?, ?, ?)");
    Statement same(op, "SELECT text = ? AND version = ? FROM junctions"
                       " WHERE server = ? AND point = ?");
    Statement drop(op, "DELETE FROM junctions WHERE server = ? AND point = ?");
    for (unsigned long i = 1; i < n; i += 2) {
        const char *dataName, *data, *pointName, *point;
        listEntry(input, i, &dataName, &data);
        listEntry(input, i + 1, &pointName, &point);
        std::string textId = std::to_string(texts.at(i / 2));
        const char *text = textId.c_str();
        Value stored;
        if (point && !same.first({text, version, object.c_str(), point}, &stored))
            return false;
        if (stored && *stored == "1")
            continue;
        if ((stored && !drop.run({object.c_str(), point})) ||
            !add.run({object.c_str(), point, text, version, taskId.c_str()}))
            return false;
    }
    return true;
}

/* The server object the task's server names; false (with the response
 * filled) when there is none. */
bool findServer(const Op &op, const char *server, std::string *object)
{
    std::vector<Row> objects;
    if (!query(op, "SELECT name FROM protected_objects WHERE type = 5", {}, &objects))
        return false;
    for (const Row &row : objects)
        if (row[0] && serverMatches(*row[0], server)) {
            *object = *row[0];
            return true;
        }
    say(op.r, HVADMIN_REASON_NOT_FOUND, HVADMIN_MSG_SERVER_UNKNOWN, {server});
    return false;
}

/* Whether an entry of a task's list is a junction's record, kept among
 * the store's texts. */
bool isRecord(bool import, const char *name, const char *value)
{
    return import && value != nullptr && name != nullptr && strcmp(name, "junction data") == 0;
}

/* The row of the store's texts that holds `body`, added when there is
 * none (SQLite; PostgreSQL finds them all at once). */
class Texts {
public:
    explicit Texts(const Op &op)
        : find_(op, "SELECT min(id) FROM texts WHERE digest = ? AND body = ?"),
          add_(op, "INSERT INTO texts(digest, body) VALUES(?, ?) RETURNING id")
    {
    }
    bool idOf(const char *body, long long *id)
    {
        std::string digest = std::to_string(textDigest(body, strlen(body)));
        Value found;
        if (!find_.first({digest.c_str(), body}, &found))
            return false;
        if (!(found && !found->empty()) && !add_.first({digest.c_str(), body}, &found))
            return false;
        *id = std::stoll(found.value_or("0"));
        return true;
    }

private:
    Statement find_, add_;
};

/* Records the task with every entry of its input list; *id gets its
 * number.  The records of an "import" are kept among the texts; on SQLite
 * (*texts)[i / 2] gets the text of the record in entry i (records are at
 * odd positions in a well-formed list; a list with one elsewhere is
 * refused afterwards, and the call undone).  A number, not a string, for each: half a million short
 * records would otherwise cost as much again as their list. */
bool recordTask(const Op &op, const char *server, const char *task, const azn_attrlist_h_t *input,
                std::string *id, std::vector<long long> *texts)
{
    std::vector<Row> rows;
    if (!query(op, "INSERT INTO server_tasks(server, task) VALUES(?, ?) RETURNING id",
               {Value(server), Value(task)}, &rows))
        return false;
    *id = rows.at(0).at(0).value_or("");
    bool import = strcmp(task, kImportTask) == 0;
    if (op.pg)
        return input == nullptr || import || pgRecordEntries(op, *id, *input);
    unsigned long n = input ? azn_standin_count(*input) : 0;
    Statement record(op, "INSERT INTO server_task_attributes VALUES(?, ?, ?, ?, ?)");
    Texts stored(op);
    texts->assign(import ? n / 2 + 1 : 0, 0);
    for (unsigned long i = 0; i < n; ++i) {
        const char *name = nullptr;
        const char *value = nullptr;
        if (!azn_standin_entry(*input, i, &name, &value))
            continue;
        std::string position = std::to_string(i);
        long long *text = import ? &(*texts)[i / 2] : nullptr;
        bool ok = isRecord(import, name, value)
                      ? stored.idOf(value, text) &&
                            record.run({id->c_str(), position.c_str(), name, nullptr,
                                        std::to_string(*text).c_str()})
                      : record.run({id->c_str(), position.c_str(), name ? name : "", value,
                                    nullptr});
        if (!ok)
            return false;
    }
    return true;
}

} // namespace
} // namespace hvadmin

using namespace hvadmin;

extern "C" int zqadmin_server_performtask(zqadmin_context_t *ctx, const char *server,
                                          const char *task, azn_attrlist_h_t *input,
                                          azn_attrlist_h_t *output, unsigned long *replyCount,
                                          char ***replies, zqadmin_response_t **rsp)
{
    (void)output; /* the stand-in's servers send nothing back */
    if (replyCount)
        *replyCount = 0;
    if (replies)
        *replies = nullptr;
    return run(ctx, rsp, true, [&](const Op &op) {
        if (!needArgument(op, server, "server") || !needArgument(op, task, "task"))
            return false;
        std::string object, id;
        std::vector<long long> texts;
        if (!findServer(op, server, &object) ||
            !recordTask(op, server, task, input, &id, &texts))
            return false;
        if (strcmp(task, kImportTask) == 0)
            return importJunctions(op, object, server, id, input ? *input : 0, texts);
        return true;
    });
}
