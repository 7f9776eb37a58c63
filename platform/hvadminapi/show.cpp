/*
 * show.cpp - "policystore show": the whole store written readably, as a
 * table of sections.  Each section is a heading, the query of its rows, how
 * one row is written and, for sections whose rows have rows of their own
 * (a group's members, an ACL's entries, a task's attributes), the query of
 * those by the row's first column (or how they are read) and how each is
 * written.
 */
#include "hvadmin_internal.h"

#include <cstdio>

namespace hvadmin {
namespace {

/* A column as written: its text, or "(none)" when it is null. */
std::string shown(const Value &value)
{
    return value ? *value : std::string("(none)");
}

using WriteRow = void (*)(std::string &text, const Row &row);

/* The rows of a row's own, read from the row; false with the response
 * filled. */
using ReadChildren = bool (*)(const Op &op, const Row &row, std::vector<Row> *children);

struct Section {
    const char *heading;
    const char *rows;
    WriteRow writeRow;
    const char *children; /* bound to the row's first column; null: none */
    WriteRow writeChild;
    ReadChildren readChildren = nullptr; /* in place of `children` */
};

const Section kSections[] = {
    {"administrators:", "SELECT name FROM administrators ORDER BY name",
     [](std::string &text, const Row &row) { text += "  " + shown(row[0]) + "\n"; }, nullptr,
     nullptr},
    {"groups:", "SELECT name, dn, description FROM groups ORDER BY name",
     [](std::string &text, const Row &row) {
         text += "  " + shown(row[0]) + "\n    dn: " + shown(row[1]) + "\n    description: " +
                 shown(row[2]) + "\n";
     },
     "SELECT principal FROM group_members WHERE grp = ? ORDER BY principal",
     [](std::string &text, const Row &member) { text += "    member: " + shown(member[0]) + "\n"; }},
    {"objectspaces:", "SELECT name, type, description FROM objectspaces ORDER BY name",
     [](std::string &text, const Row &row) {
         text += "  " + shown(row[0]) + " (type " + shown(row[1]) + ") " + shown(row[2]) + "\n";
     },
     nullptr, nullptr},
    {"protected objects:",
     "SELECT name, type, description, acl FROM protected_objects ORDER BY name",
     [](std::string &text, const Row &row) {
         text += "  " + shown(row[0]) + " (type " + shown(row[1]) + ") " + shown(row[2]) +
                 "\n    acl: " + shown(row[3]) + "\n";
     },
     nullptr, nullptr},
    {"acls:", "SELECT name, description FROM acls ORDER BY name",
     [](std::string &text, const Row &row) {
         text += "  " + shown(row[0]) + "\n    description: " + shown(row[1]) + "\n";
     },
     "SELECT kind, name, actions FROM acl_entries WHERE acl = ? ORDER BY id",
     [](std::string &text, const Row &entry) {
         /* any-other and unauthenticated entries have no name */
         text += "    " + shown(entry[0]) + (shown(entry[1]).empty() ? "" : " " + shown(entry[1])) +
                 ": " + shown(entry[2]) + "\n";
     }},
    {"server tasks:", "SELECT id, server, task, entries FROM server_tasks ORDER BY id",
     [](std::string &text, const Row &row) {
         text += "  #" + shown(row[0]) + " " + shown(row[1]) + ": " + shown(row[2]) + "\n";
     },
     nullptr,
     [](std::string &text, const Row &entry) {
         text += "    " + shown(entry[1]) + " = " +
                 (entry[2] ? "\"" + *entry[2] + "\"" : "(absent)") + "\n";
     },
     [](const Op &op, const Row &task, std::vector<Row> *entries) {
         return taskEntries(op, task[0], task[3], entries);
     }},
    {"junctions:",
     "SELECT j.server, j.point, j.version, j.task, octet_length(x.body) FROM junctions j"
     " JOIN texts x ON x.id = j.text ORDER BY j.server, j.point IS NULL, j.point, j.id",
     [](std::string &text, const Row &row) {
         text += "  " + shown(row[0]) + " " + (row[1] ? *row[1] : "(no junction point)") + " (" +
                 shown(row[4]) + " bytes from " + shown(row[2]) + ", task #" + shown(row[3]) +
                 ")\n";
     },
     nullptr, nullptr},
};

/* Appends one section to the text; false (with the response filled) when
 * the store cannot be read. */
bool writeSection(const Op &op, const Section &section, std::string &text)
{
    text += section.heading;
    text += "\n";
    std::vector<Row> rows;
    if (!query(op, section.rows, {}, &rows))
        return false;
    for (const Row &row : rows) {
        section.writeRow(text, row);
        if (section.children == nullptr && section.readChildren == nullptr)
            continue;
        std::vector<Row> children;
        if (section.readChildren ? !section.readChildren(op, row, &children)
                                 : !query(op, section.children, {row[0]}, &children))
            return false;
        for (const Row &child : children)
            section.writeChild(text, child);
    }
    return true;
}

} // namespace
} // namespace hvadmin

using namespace hvadmin;

extern "C" int hvadmin_store_show(zqadmin_context_t *ctx, FILE *out, zqadmin_response_t **rsp)
{
    std::string text;
    int result = run(ctx, rsp, false, [&](const Op &op) {
        text = "policy store " + op.path + "\n";
        for (const Section &section : kSections)
            if (!writeSection(op, section, text))
                return false;
        return true;
    });
    if (result == 1 && (fputs(text.c_str(), out) == EOF || fflush(out) != 0))
        return 0;
    return result;
}
