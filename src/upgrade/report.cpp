/*
 * Turns check results, backup sets and diffs into what the user gets to see, as plain text or as
 * JSON. For JSON, documentHead makes the members common to the commands, addChecks extends that
 * document and setJson describes one backup set. printJson comes last: it makes all strings valid
 * UTF-8 and writes the document to standard output. hideSecrets stands apart and masks passwords
 * in the text of a diff.
 */
#include "report.h"

#include <cctype>
#include <cstring>

namespace upgrade {

namespace {

// Looks at the release alone. printChecks and addChecks join it with allOkBesidesRelease, since a
// 3.9 installation can still fail another check and must then be reported in full.
bool nothingToDo(const CheckReport &report)
{
    return report.installation.release == Release::R39;
}

} // namespace

// failuresOnly leaves out the lines of passed checks but not the closing count, which still covers
// all of them.
void printChecks(const CheckReport &report, FILE *out, bool failuresOnly)
{
    const Installation &inst = report.installation;
    fprintf(out, "installation: release %s (%s)\n", releaseName(inst.release), inst.why.c_str());
    if (nothingToDo(report) && report.allOkBesidesRelease()) {
        fputs("nothing to do: the installation is already 3.9\n", out);
        return;
    }
    size_t failed = 0;
    for (const Check &c : report.checks) {
        if (c.ok && failuresOnly) {
            continue;
        } else if (c.ok) {
            // Only a detail starting with "ok: " is shown for a passed check: "ok: 12 found"
            // prints as "(12 found)". A detail shorter than four characters simply compares
            // unequal.
            std::string extra = c.detail.compare(0, 4, "ok: ") == 0 ? " (" + c.detail.substr(4) + ")" : "";
            fprintf(out, "ok    %s%s\n", c.name.c_str(), extra.c_str());
        } else {
            ++failed;
            fprintf(out, "FAIL  %s: %s\n", c.name.c_str(), c.detail.c_str());
        }
    }
    // An unknown release takes precedence over the count, so the closing line cannot claim that
    // all checks passed when the release could not be told.
    if (inst.release == Release::Unknown)
        fputs("check: the installation's release is not known; nothing can be checked\n", out);
    else if (failed == 0)
        fprintf(out, "check: all %zu checks passed\n", report.checks.size());
    else
        fprintf(out, "check: %zu of %zu checks failed\n", failed, report.checks.size());
}

nlohmann::json documentHead(const char *command, const Installation &installation,
                            const std::string &interrupted)
{
    nlohmann::json doc;
    doc["schema"] = 1;
    doc["command"] = command;
    doc["release"] = releaseName(installation.release);
    doc["release_reason"] = installation.why;
    // A default-made json value is null, so the key is present either way and readers need not
    // test for it.
    doc["interrupted"] = interrupted.empty() ? nlohmann::json() : nlohmann::json(interrupted);
    return doc;
}

void addChecks(nlohmann::json &doc, const CheckReport &report)
{
    doc["nothing_to_do"] = nothingToDo(report) && report.allOkBesidesRelease();
    // On a 3.9 installation the checks other than the release suffice; for any other release allOk
    // must hold as well.
    doc["ok"] = report.allOkBesidesRelease() && (nothingToDo(report) || report.allOk());
    // A negative count means there is none and becomes null, while 0 stays a number.
    doc["junctions"] = report.junctions < 0 ? nlohmann::json() : nlohmann::json(report.junctions);
    doc["checks"] = nlohmann::json::array();
    for (const Check &c : report.checks) {
        std::string reason = c.ok ? (c.detail.compare(0, 4, "ok: ") == 0 ? c.detail.substr(4) : "")
                                  : c.detail;
        doc["checks"].push_back({{"id", c.id},
                                 {"status", c.ok ? "ok" : "fail"},
                                 {"path", c.path.empty() ? nlohmann::json() : nlohmann::json(c.path)},
                                 {"reason", reason.empty() ? nlohmann::json() : nlohmann::json(reason)},
                                 {"name", c.name},
                                 {"ok", c.ok},
                                 {"detail", c.detail}});
    }
}

namespace {

/* Length of the valid UTF-8 sequence at text[at], or 0. */
size_t utf8Length(const std::string &text, size_t at)
{
    // The lead byte gives the length, and the bytes after it must each start with the bits 10. C3
    // A9 has length 2; its payload bits 3 and 0x29 make 0xE9, so the result is 2. The caller must
    // pass a position inside the text.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(at);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || at + n > text.size())
        return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(at + k) & 0xC0) != 0x80)
            return 0;
    unsigned long code = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k)
        code = (code << 6) | (byte(at + k) & 0x3F);
    // Smallest code that needs n bytes. C0 AF decodes to 0x2F, below 0x80, and is refused as
    // overlong; surrogates and codes above 0x10FFFF are refused too.
    static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

// Needed because dump throws on a string that is not valid UTF-8, and paths may hold any bytes.
// Keys cannot be changed in place, so an object is rebuilt with escaped ones.
void escapeTree(nlohmann::json &node)
{
    if (node.is_string()) {
        node = utf8Escaped(node.get<std::string>());
    } else if (node.is_array()) {
        for (auto &item : node)
            escapeTree(item);
    } else if (node.is_object()) {
        nlohmann::json fixed = nlohmann::json::object();
        for (auto it = node.begin(); it != node.end(); ++it) {
            nlohmann::json value = it.value();
            escapeTree(value);
            fixed[utf8Escaped(it.key())] = value;
        }
        node = fixed;
    }
}

} // namespace

// Valid text comes back unchanged, backslashes included. Otherwise each bad byte becomes \x and
// two hex digits, and real backslashes are doubled so the two can be told apart: a\b followed by
// byte E9 gives a\\b\xe9.
std::string utf8Escaped(const std::string &text)
{
    bool valid = true;
    for (size_t at = 0; at < text.size() && valid;) {
        size_t n = utf8Length(text, at);
        valid = n > 0;
        at += n;
    }
    if (valid)
        return text;
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t n = utf8Length(text, at);
        if (n == 0) {
            char hexByte[8];
            snprintf(hexByte, sizeof hexByte, "\\x%02x", static_cast<unsigned char>(text[at]));
            out += hexByte;
            // Only one byte is skipped, so a valid character right after a bad byte is kept.
            ++at;
        } else {
            out += text[at] == '\\' ? std::string("\\\\") : text.substr(at, n);
            at += n;
        }
    }
    return out;
}

void printJson(nlohmann::json doc)
{
    escapeTree(doc);
    printf("%s\n", doc.dump(2).c_str());
    fflush(stdout);
}

nlohmann::json setJson(const BackupSet &set, const std::string &state)
{
    nlohmann::json files = nlohmann::json::array();
    for (const SetFile &f : set.files)
        files.push_back({{"original", f.original}, {"size", f.size}, {"sha256", f.sha256},
                         {"store", f.store || f.host},
                         {"kind", f.host ? "host" : f.store ? "store" : "conf"}});
    return {{"name", set.name},       {"path", set.path}, {"release", set.release},
            {"created", set.created}, {"state", state},   {"files", files}};
}

namespace {

bool endsWith(const std::string &text, const char *tail)
{
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

/* One line of the diff, its first character (' ', '-' or '+') kept. */
std::string hideSecretInLine(const std::string &line)
{
    // "+Admin-Passwd = abc" becomes "+Admin-Passwd = ********". The name is searched from index 1,
    // past the diff mark, and "#" is skipped so that commented-out settings are masked too. The
    // mask has a fixed length and does not tell that of the value.
    size_t equals = line.find('=');
    if (line.empty() || equals == std::string::npos)
        return line;
    size_t start = line.find_first_not_of(" \t#", 1);
    if (start == std::string::npos || start >= equals)
        return line;
    size_t end = line.find_last_not_of(" \t", equals - 1);
    std::string name;
    for (size_t k = start; k <= end; ++k)
        name += static_cast<char>(tolower(static_cast<unsigned char>(line[k])));
    if (!endsWith(name, "pwd") && !endsWith(name, "passwd") && !endsWith(name, "password") &&
        !endsWith(name, "secret"))
        return line;
    size_t value = line.find_first_not_of(" \t", equals + 1);
    // With nothing after the "=" there is nothing to hide, and the line shows that the setting is
    // empty.
    if (value == std::string::npos)
        return line;
    return line.substr(0, value) + "********";
}

} // namespace

std::string hideSecrets(const std::string &diff)
{
    std::string shown;
    size_t at = 0;
    for (int number = 0; at < diff.size(); ++number) {
        size_t newline = diff.find('\n', at);
        // A last line without a newline is handled like the others, and none is added to it; at
        // then passes the end and the loop stops.
        size_t end = newline == std::string::npos ? diff.size() : newline;
        std::string line = diff.substr(at, end - at);
        /* The two file names, then hunk heads and lines. */
        bool header = number < 2 || line.rfind("@@", 0) == 0;
        shown += header ? line : hideSecretInLine(line);
        if (newline != std::string::npos)
            shown += '\n';
        at = end + 1;
    }
    return shown;
}

} // namespace upgrade
