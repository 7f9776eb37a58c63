/*
 * hostcopy.cpp - a logical copy of one host's own objects in the store,
 * and putting exactly those back (hvadmin_store.h: hvadmin_host_export,
 * hvadmin_host_restore).  A store that a fleet shares cannot be copied
 * whole and put back: that would undo every other host's work since.  The
 * host's own objects are its principal's group memberships, its server
 * object, the tasks sent to its server and the junctions kept for it;
 * what the fleet shares (objectspaces, ACLs, groups) is never written.
 *
 * The copy is text, one row a line, every value in hex (or "-" for none),
 * so that bytes from a backup come back as they were on either backend:
 *   quorvex-host-copy 1
 *   host <hex> <hex server>
 *   membership <group> <principal>
 *   object <name> <type> <description> <acl>
 *   task <id> <server> <task>
 *   attribute <task id> <position> <name> <value>
 *   junction <id> <point> <data> <version> <task id>
 *   end
 * Rows come in a fixed order, so that two copies of the same rows are the
 * same text: what a restore compares against the rows an upgrade left.
 */
#include "hvadmin_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace hvadmin {
namespace {

const char kHeader[] = "quorvex-host-copy 1";

std::string hex(const Value &v)
{
    if (!v)
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(v->size() * 2 + 1);
    for (unsigned char c : *v) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "=" : out; /* "=" is the empty value */
}

bool unhex(const std::string &field, Value *v)
{
    if (field == "-") {
        *v = std::nullopt;
        return true;
    }
    if (field == "=") {
        *v = std::string();
        return true;
    }
    if (field.size() % 2 != 0)
        return false;
    std::string out;
    for (size_t i = 0; i < field.size(); i += 2) {
        auto nibble = [](char c) -> int {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        int hi = nibble(field[i]), lo = nibble(field[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    *v = out;
    return true;
}

std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; in >> f;)
        out.push_back(f);
    return out;
}

struct Host {
    std::string host, server, object;
    std::string principals[2];
};

Host hostOf(const std::string &host, const std::string &server)
{
    /* The principal as policyseed_tool names it, for either registry. */
    return Host{host, server, "/Quorvex/" + host, {"quorvexd/" + host, "quorvexd-" + host}};
}

const char kTasks[] =
    "SELECT id, server, task, entries FROM server_tasks WHERE server = ? OR server = ?"
    " OR id IN (SELECT task FROM junctions WHERE server = ?) ORDER BY id";

/* The host's rows, one line each, in the copy's order. */
bool hostRows(const Op &op, const Host &h, std::vector<std::string> *lines)
{
    std::vector<Row> rows;
    auto line = [&](const char *kind, const Row &row) {
        std::string text = kind;
        for (const Value &v : row)
            text += " " + hex(v);
        lines->push_back(text);
    };
    if (!query(op,
               "SELECT grp, principal FROM group_members WHERE principal = ? OR principal = ?"
               " ORDER BY grp, principal",
               {Value(h.principals[0]), Value(h.principals[1])}, &rows))
        return false;
    for (const Row &r : rows)
        line("membership", r);
    rows.clear();
    if (!query(op,
               "SELECT name, CAST(type AS TEXT), description, acl FROM protected_objects"
               " WHERE name = ?",
               {Value(h.object)}, &rows))
        return false;
    for (const Row &r : rows)
        line("object", r);
    rows.clear();
    if (!query(op, kTasks, {Value(h.server), Value(h.object), Value(h.object)}, &rows))
        return false;
    std::vector<Row> tasks = rows;
    for (const Row &r : tasks)
        lines->push_back("task " + r[0].value_or("") + " " + hex(r[1]) + " " + hex(r[2]));
    for (const Row &t : tasks) {
        rows.clear();
        if (!taskEntries(op, t[0], t[3], &rows))
            return false;
        for (const Row &r : rows)
            lines->push_back("attribute " + t[0].value_or("") + " " + r[0].value_or("") + " " +
                             hex(r[1]) + " " + hex(r[2]));
    }
    rows.clear();
    if (!query(op,
               "SELECT j.id, j.point, x.body, j.version, j.task FROM junctions j"
               " JOIN texts x ON x.id = j.text WHERE j.server = ? ORDER BY j.id",
               {Value(h.object)}, &rows))
        return false;
    for (const Row &r : rows)
        lines->push_back("junction " + r[0].value_or("") + " " + hex(r[1]) + " " + hex(r[2]) + " " +
                         hex(r[3]) + " " + r[4].value_or(""));
    return true;
}

/* The rows with the numbers the store gives (a task's, a junction's)
 * replaced by their place in the copy.  A restore gives the rows it puts
 * back new numbers in the copy's order, so a row is known by its content:
 * rows put back unchanged are the same rows. */
std::vector<std::string> byContent(const std::vector<std::string> &lines)
{
    std::map<std::string, std::string> tasks;
    size_t junctions = 0;
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        std::vector<std::string> f = fields(line);
        auto task = [&](size_t i) {
            if (i >= f.size())
                return;
            auto found = tasks.find(f[i]);
            if (found == tasks.end())
                found = tasks.emplace(f[i], "t" + std::to_string(tasks.size() + 1)).first;
            f[i] = found->second;
        };
        if (!f.empty() && (f[0] == "task" || f[0] == "attribute")) {
            task(1);
        } else if (!f.empty() && f[0] == "junction" && f.size() > 1) {
            f[1] = "j" + std::to_string(++junctions);
            task(5);
        }
        std::string text;
        for (const std::string &field : f)
            text += (text.empty() ? "" : " ") + field;
        out.push_back(text);
    }
    return out;
}

/* A row named as a reader knows it. */
std::string describe(const std::string &line)
{
    std::vector<std::string> f = fields(line);
    auto text = [&](size_t i) {
        Value v;
        return i < f.size() && unhex(f[i], &v) ? v.value_or("(none)") : std::string("?");
    };
    if (f.empty())
        return "?";
    if (f[0] == "membership")
        return "membership of " + text(2) + " in " + text(1);
    if (f[0] == "object")
        return "server object " + text(1);
    if (f[0] == "task" && f.size() > 3)
        return "task " + f[1] + " (" + text(3) + ")";
    if (f[0] == "attribute" && f.size() > 2)
        return "entry " + f[2] + " of task " + f[1];
    if (f[0] == "junction" && f.size() > 1)
        return "junction " + (f[2] == "-" ? "#" + f[1] : text(2));
    return f[0];
}

/* Reads a copy: the host line and the rows; false with `why` set. */
bool readCopy(FILE *in, std::string *host, std::string *server, std::vector<std::string> *lines,
              std::string *why)
{
    std::string all;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
        all.append(buffer, n);
    if (ferror(in)) {
        *why = strerror(errno);
        return false;
    }
    std::istringstream text(all);
    std::string line;
    if (!std::getline(text, line) || line != kHeader) {
        *why = "it is not a host copy";
        return false;
    }
    Value h, s;
    if (!std::getline(text, line) || fields(line).size() != 3 || fields(line)[0] != "host" ||
        !unhex(fields(line)[1], &h) || !unhex(fields(line)[2], &s) || !h || !s) {
        *why = "its host line is damaged";
        return false;
    }
    *host = *h;
    *server = *s;
    bool ended = false;
    while (std::getline(text, line)) {
        if (line == "end") {
            ended = true;
            break;
        }
        lines->push_back(line);
    }
    if (!ended || std::getline(text, line)) {
        *why = "it is cut short or has more after its end";
        return false;
    }
    return true;
}

bool badCopy(const Op &op, const std::string &line)
{
    say(op.r, HVADMIN_REASON_INVALID, HVADMIN_MSG_HOST_COPY_BAD, {"the row \"" + line.substr(0, 80) + "\" is damaged"});
    return false;
}

/* The copy's rows in place of the host's rows now, its tasks under new
 * numbers (the store gives them, so they never meet another host's). */
bool putBack(const Op &op, const Host &h, const std::vector<std::string> &lines)
{
    if (!query(op, "DELETE FROM junctions WHERE server = ?", {Value(h.object)}))
        return false;
    std::vector<Row> tasks;
    if (!query(op, kTasks, {Value(h.server), Value(h.object), Value(h.object)}, &tasks))
        return false;
    /* A task's junctions go with it (they refer to it without a foreign
     * key); its entries' rows follow it through theirs. */
    for (const Row &t : tasks)
        if (!query(op, "DELETE FROM junctions WHERE task = ?", {t[0]}) ||
            !query(op, "DELETE FROM server_tasks WHERE id = ?", {t[0]}))
            return false;
    if (!query(op, "DELETE FROM group_members WHERE principal = ? OR principal = ?",
               {Value(h.principals[0]), Value(h.principals[1])}) ||
        !query(op, "DELETE FROM protected_objects WHERE name = ?", {Value(h.object)}))
        return false;
    std::map<std::string, std::string> newId;
    std::map<std::string, bool> isImport; /* by the copy's task number */
    for (const std::string &line : lines) {
        std::vector<std::string> f = fields(line);
        std::vector<Value> v(f.size());
        auto value = [&](size_t i) { return i < f.size() && unhex(f[i], &v[i]); };
        auto plain = [&](size_t i) { return i < f.size() && !f[i].empty() && f[i].find_first_not_of("0123456789") == std::string::npos; };
        bool ok;
        if (f[0] == "membership" && f.size() == 3) {
            ok = value(1) && value(2) &&
                 query(op, "INSERT INTO group_members VALUES(?, ?)", {v[1], v[2]});
        } else if (f[0] == "object" && f.size() == 5) {
            ok = value(1) && value(2) && value(3) && value(4) && v[2] &&
                 query(op, "INSERT INTO protected_objects(name, type, description, acl)"
                           " VALUES(?, ?, ?, ?)",
                       {v[1], v[2], v[3], v[4]});
        } else if (f[0] == "task" && f.size() == 4) {
            std::vector<Row> id;
            ok = plain(1) && value(2) && value(3) &&
                 query(op, "INSERT INTO server_tasks(server, task) VALUES(?, ?) RETURNING id",
                       {v[2], v[3]}, &id) &&
                 !id.empty() && id[0][0];
            if (ok) {
                newId[f[1]] = *id[0][0];
                isImport[f[1]] = v[3] && *v[3] == "import";
            }
        } else if (f[0] == "attribute" && f.size() == 5) {
            ok = plain(1) && plain(2) && newId.count(f[1]) && value(3) && value(4);
            /* An import's junction records are kept among the store's
             * texts, as the import itself keeps them. */
            std::string text;
            bool record = ok && isImport[f[1]] && v[3] && *v[3] == "junction data" && v[4];
            ok = ok && (!record || textOf(op, *v[4], &text)) &&
                 query(op, "INSERT INTO server_task_attributes VALUES(?, ?, ?, ?, ?)",
                       {Value(newId[f[1]]), Value(f[2]), v[3], record ? Value() : v[4],
                        record ? Value(text) : Value()});
        } else if (f[0] == "junction" && f.size() == 6) {
            std::string text;
            ok = plain(5) && newId.count(f[5]) && value(2) && value(3) && value(4) && v[3] &&
                 textOf(op, *v[3], &text) &&
                 query(op, "INSERT INTO junctions(server, point, text, version, task)"
                           " VALUES(?, ?, ?, ?, ?)",
                       {Value(h.object), v[2], Value(text), v[4], Value(newId[f[5]])});
        } else {
            return badCopy(op, line);
        }
        if (!ok) {
            /* A failed statement has said why; a value that did not read has not. */
            if (zqadmin_response_getcount(op.r) == 0)
                return badCopy(op, line);
            return false;
        }
    }
    return true;
}

} // namespace
} // namespace hvadmin

using namespace hvadmin;

extern "C" int hvadmin_host_export(zqadmin_context_t *ctx, const char *host, const char *server,
                                   FILE *out, zqadmin_response_t **rsp)
{
    std::string text;
    int result = run(ctx, rsp, false, [&](const Op &op) {
        if (!needArgument(op, host, "host") || !needArgument(op, server, "server"))
            return false;
        Host h = hostOf(host, server);
        std::vector<std::string> lines;
        if (!hostRows(op, h, &lines))
            return false;
        text = std::string(kHeader) + "\nhost " + hex(Value(h.host)) + " " + hex(Value(h.server)) + "\n";
        for (const std::string &line : lines)
            text += line + "\n";
        text += "end\n";
        return true;
    });
    if (result == 1 && (fputs(text.c_str(), out) == EOF || fflush(out) != 0))
        return 0;
    return result;
}

extern "C" int hvadmin_host_restore(zqadmin_context_t *ctx, FILE *copy, FILE *expected,
                                    zqadmin_response_t **rsp)
{
    std::string host, server, why;
    std::vector<std::string> lines, after;
    bool readable = readCopy(copy, &host, &server, &lines, &why);
    std::string expectedHost, expectedServer;
    if (readable && expected != nullptr &&
        (!readCopy(expected, &expectedHost, &expectedServer, &after, &why) ||
         expectedHost != host || expectedServer != server)) {
        readable = false;
        if (why.empty())
            why = "the two copies are of different hosts";
    }
    return run(ctx, rsp, true, [&](const Op &op) {
        if (!readable) {
            say(op.r, HVADMIN_REASON_INVALID, HVADMIN_MSG_HOST_COPY_BAD, {why});
            return false;
        }
        Host h = hostOf(host, server);
        if (expected != nullptr) {
            std::vector<std::string> now;
            if (!hostRows(op, h, &now))
                return false;
            std::vector<std::string> wasKey = byContent(after), nowKey = byContent(now);
            std::multiset<std::string> left(wasKey.begin(), wasKey.end()),
                found(nowKey.begin(), nowKey.end());
            /* Each row named once, by its own numbers: gone, new, or (both)
             * changed. */
            std::map<std::string, int> differs;
            for (size_t i = 0; i < after.size(); ++i)
                if (found.count(wasKey[i]) == 0)
                    differs[describe(after[i])] |= 1;
            for (size_t i = 0; i < now.size(); ++i)
                if (left.count(nowKey[i]) == 0)
                    differs[describe(now[i])] |= 2;
            std::string changed;
            for (const auto &d : differs)
                changed += (changed.empty() ? "" : ", ") + d.first +
                           (d.second == 3 ? " changed" : d.second == 1 ? " removed" : " added");
            if (!changed.empty()) {
                say(op.r, HVADMIN_REASON_CHANGED, HVADMIN_MSG_HOST_CHANGED, {host, op.path, changed});
                return false;
            }
        }
        return putBack(op, h, lines);
    });
}
