/*
 * hvsvc_standin.cpp - stand-in for the suite's serviceability and
 * message-catalog library.  See hvsvc_standin.h for what it keeps of the
 * real library's contract.
 */
#include "hvsvc_standin.h"
#include "zqmsgtables.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <errno.h>
#include <string>
#include <vector>

// Calls that register components, define message tables or set names write into one process-wide
// state object, and the printing and lookup calls read it back. A printed message goes through
// three steps: its arguments are read by the kinds string, its text is found by number in the
// known tables, and the two are merged into a report on stderr. Calls that can be made to fail
// first ask failureDue, before changing anything. Handles are owned by that state and stay valid
// until hv_standin_reset deletes them, while the tables are only pointed to and must outlive their
// use.
struct dce_svc_handle_s_t {
    std::string component;
    const dce_svc_subcomp_s_t *subcomponents;
};

namespace {

// A borrowed view of a table. The rows must be in ascending order of message number, because
// lookup searches by halves.
struct Catalog {
    const dce_msg_table_s_t *rows;
    unsigned32 count;
};

struct PendingFailure {
    std::string call;
    // Calls still to come up to and including the failing one; 0 means due.
    unsigned countdown;
    error_status_t status;
};

struct StandinState {
    std::vector<Catalog> defined;    /* by hv_msg_define_msg_table */
    std::vector<Catalog> installed;  /* by other stand-ins */
    std::vector<dce_svc_handle_s_t *> handles;
    std::vector<PendingFailure> failures;
    std::string progname;
    std::string nlxDir;
    // Tells a directory set to "" from one set to null, which nlxDir alone cannot.
    bool haveNlxDir = false;
    unsigned msgLookups = 0;
};

StandinState &state()
{
    static StandinState *s = new StandinState; /* lives as long as the process */
    return *s;
}

/* The proxy's own catalogs, as installed with the suite. */
const Catalog kProxyCatalogs[] = {
    {webcore_svc_g_table, webcore_svc_g_table_rows},
    {drel_svc_g_table, drel_svc_g_table_rows},
    {webmisc_svc_g_table, webmisc_svc_g_table_rows},
    {nsupper_svc_g_table, nsupper_svc_g_table_rows},
    {adm_svc_g_table, adm_svc_g_table_rows},
};

// The names must match the strings given to failureDue, since hv_standin_fail_call accepts no
// others.
const char *const kFailableCalls[] = {"hv_svc_register", "hv_msg_define_msg_table",
                                      "hv_svc_set_progname", "hv_get_path"};

/* True, with the status to give, when a pending failure for `call` is due
 * now.  Every pending failure of the call counts this call, so several of
 * them each fail the call they were asked for; two asked for the same call
 * fail it and the one after. */
bool failureDue(const char *call, error_status_t *status)
{
    // Counting down comes before the search, so that one failing call still advances the others.
    // With countdowns 1 and 3 pending, the first call fails, the second leaves 1 and succeeds, and
    // the third fails. An entry already at 0 is not lowered again, as the unsigned count would
    // wrap.
    auto &failures = state().failures;
    for (PendingFailure &f : failures)
        if (f.call == call && f.countdown > 0)
            --f.countdown;
    for (size_t i = 0; i < failures.size(); ++i) {
        if (failures[i].call == call && failures[i].countdown == 0) {
            if (status)
                *status = failures[i].status;
            // Erased once reported, so each request fails a single call.
            failures.erase(failures.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

const char *lookup(const Catalog &catalog, unsigned32 number)
{
    // Finds the first row not below the number. For rows 10, 20, 30 and number 20, the range 0..3
    // shrinks to 0..1 and then to 1..1, and row 1 matches. An empty table ends with low equal to
    // count, which the check after the loop catches before reading a row.
    size_t low = 0, high = catalog.count;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (catalog.rows[mid].message < number)
            low = mid + 1;
        else
            high = mid;
    }
    if (low < catalog.count && catalog.rows[low].message == number)
        return catalog.rows[low].text;
    return nullptr;
}

const char *findText(unsigned32 number)
{
    // The first match wins, so a table defined by the program hides the same number in the proxy's
    // catalogs, and those hide the installed ones.
    for (const Catalog &c : state().defined)
        if (const char *t = lookup(c, number))
            return t;
    for (const Catalog &c : kProxyCatalogs)
        if (const char *t = lookup(c, number))
            return t;
    for (const Catalog &c : state().installed)
        if (const char *t = lookup(c, number))
            return t;
    return nullptr;
}

/* One argument as its kinds string announced it. */
struct Argument {
    char kind;           /* 's' text, 'i' signed, 'u' unsigned */
    const char *text;
    long long value;
};

/* Reads the arguments that the kinds string names: %s, %d, %i, %u, %x, %lx,
 * %ld, %lu.  Anything else stops the reading: the rest are not touched. */
std::vector<Argument> readArguments(const char *kinds, va_list args)
{
    std::vector<Argument> out;
    for (const char *p = kinds ? kinds : ""; *p;) {
        if (*p++ != '%')
            continue;
        bool isLong = false;
        if (*p == 'l') {
            isLong = true;
            ++p;
        }
        Argument a{'i', nullptr, 0};
        switch (*p) {
        case 's': a.kind = 's'; a.text = va_arg(args, const char *); break;
        case 'd': case 'i':
            a.value = isLong ? va_arg(args, long) : va_arg(args, int);
            break;
        case 'u': case 'x': case 'X':
            a.kind = 'u';
            a.value = isLong ? static_cast<long long>(va_arg(args, unsigned long))
                             : static_cast<long long>(va_arg(args, unsigned));
            break;
        default:
            // Without a known type the position of the next argument is unknown too, so reading
            // cannot go on. A lone % at the end also stops here.
            return out;
        }
        ++p;
        out.push_back(a);
    }
    return out;
}

/* Fills the catalog text's conversions from the arguments.  Each conversion
 * is re-built from the characters we accept and given to snprintf alone,
 * with an argument of the type it names. */
std::string fillText(const char *text, const std::vector<Argument> &arguments)
{
    std::string out;
    size_t next = 0;
    for (const char *p = text; *p;) {
        if (*p != '%') {
            // A line break in the catalog text becomes a space, so that it does not split the
            // report.
            out += *p == '\n' ? ' ' : *p;
            ++p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        std::string format = "%";
        const char *q = p + 1;
        // strchr also finds the terminating null, so *q is tested first to keep the scan from
        // passing the end of the text.
        while (*q && strchr("-+ #0", *q))
            format += *q++;
        while (isdigit(static_cast<unsigned char>(*q)) && format.size() < 8)
            format += *q++;
        if (*q == '.') {
            format += *q++;
            while (isdigit(static_cast<unsigned char>(*q)) && format.size() < 12)
                format += *q++;
        }
        // As an example, %08lx with the value 31 is re-built as %08llx and prints 0000001f.
        while (*q == 'l' || *q == 'h')
            ++q; /* the length is ours to choose, from the argument */
        char conversion = *q ? *q++ : '\0';
        p = q;
        char buffer[512];
        // The argument is used up even if its kind does not fit the conversion, which keeps later
        // conversions matched with their own arguments. Too few arguments give <?>.
        const Argument *a = next < arguments.size() ? &arguments[next++] : nullptr;
        if (a == nullptr || conversion == '\0') {
            out += "<?>";
        } else if (conversion == 's') {
            format += 's';
            // Output beyond 511 characters is cut off by snprintf.
            snprintf(buffer, sizeof buffer, format.c_str(),
                     a->kind == 's' ? (a->text ? a->text : "(null)") : "<?>");
            out += buffer;
        } else if (strchr("diuxX", conversion) && a->kind != 's') {
            if (conversion == 'd' || conversion == 'i') {
                format += "lld";
                snprintf(buffer, sizeof buffer, format.c_str(), a->value);
            } else {
                format += "ll";
                format += conversion;
                // Values were widened to 64 bits when read, so a signed -1 shown with %x would
                // print sixteen f digits; the mask brings it back to ffffffff. It also limits long
                // values to their low 32 bits.
                snprintf(buffer, sizeof buffer, format.c_str(),
                         static_cast<unsigned long long>(a->value) & 0xffffffffull);
            }
            out += buffer;
        } else {
            out += "<?>";
        }
    }
    return out;
}

} // namespace

extern "C" {

void hv_svc_printf_withfile(dce_svc_handle_s_t *handle, const char *file, int line,
                            const char *argkinds, unsigned32 subcomponent, unsigned32 attributes,
                            unsigned32 message, ...)
{
    (void)handle;
    (void)subcomponent;
    (void)attributes;
    va_list args;
    va_start(args, message);
    // Read before the text is looked up, so that a message with no catalog text still shows its
    // arguments.
    std::vector<Argument> arguments = readArguments(argkinds, args);
    va_end(args);

    const char *text = findText(message);
    std::string body;
    if (text) {
        body = fillText(text, arguments);
    } else {
        body = "(no catalog text)";
        for (const Argument &a : arguments)
            body += " " + (a.kind == 's' ? std::string(a.text ? a.text : "(null)")
                                         : std::to_string(a.value));
    }
    // One branch makes a temporary string, so the whole expression is a temporary too, and the
    // reference keeps it alive to the end of the function.
    const std::string &name = state().progname.empty()
                                  ? std::string(program_invocation_short_name)
                                  : state().progname;
    char number[16];
    snprintf(number, sizeof number, "0x%08x", message);
    std::string report = name + ": " + number + ": " + body + " [" + (file ? file : "?") +
                         ":" + std::to_string(line) + "]\n";
    fputs(report.c_str(), stderr);
    fflush(stderr);
}

dce_svc_handle_s_t *hv_svc_register(const dce_svc_subcomp_s_t *table, const char *component,
                                    error_status_t *status)
{
    // A planned failure leaves no handle behind and sets the status itself. On success the status
    // is written unconditionally, so it must not be null.
    if (failureDue("hv_svc_register", status))
        return nullptr;
    *status = 0;
    auto *handle = new dce_svc_handle_s_t{component ? component : "", table};
    state().handles.push_back(handle);
    return handle;
}

void hv_msg_define_msg_table(const dce_msg_table_s_t *table, unsigned32 rows,
                             error_status_t *status)
{
    if (failureDue("hv_msg_define_msg_table", status))
        return;
    *status = 0;
    // Tables are appended, not replaced; if two hold the same number, the one defined first
    // supplies the text.
    state().defined.push_back({table, rows});
}

void hv_svc_set_progname(const char *name, error_status_t *status)
{
    if (failureDue("hv_svc_set_progname", status))
        return;
    *status = 0;
    state().progname = name ? name : "";
}

const char *hv_msg_get_msg(unsigned32 message, error_status_t *status)
{
    (void)status;
    // Counts lookups that find nothing as well. hv_msg_get_default_msg does not count.
    ++state().msgLookups;
    return findText(message);
}

const char *hv_msg_get_default_msg(unsigned32 message, error_status_t *status)
{
    const char *text = findText(message);
    if (status)
        *status = text ? 0 : 1;
    return text;
}

const char *hv_get_path(const char *default_path)
{
    // There is no status parameter, so a planned failure shows only as null and its status is
    // dropped.
    if (failureDue("hv_get_path", nullptr))
        return nullptr;
    return default_path;
}

void nlx_set_dir(const char *directory)
{
    state().haveNlxDir = directory != nullptr;
    state().nlxDir = directory ? directory : "";
}

int hv_standin_fail_call(const char *call, unsigned nth, error_status_t status)
{
    for (const char *known : kFailableCalls) {
        if (call && strcmp(call, known) == 0) {
            // An nth of 0 is taken as 1, the next call. Requests add up until they fire or are
            // reset.
            state().failures.push_back({known, nth == 0 ? 1 : nth, status});
            return 0;
        }
    }
    // An unknown or null name plans nothing, so a misspelt call is reported to the caller.
    return -1;
}

// Handles given out earlier are deleted and must not be used afterwards. Installed catalogs and
// the lookup count are kept, so a caller counting lookups across a reset should compare before and
// after.
void hv_standin_reset(void)
{
    StandinState &s = state();
    s.failures.clear();
    s.defined.clear();
    for (dce_svc_handle_s_t *h : s.handles)
        delete h;
    s.handles.clear();
    s.progname.clear();
    s.nlxDir.clear();
    s.haveNlxDir = false;
}

void hv_standin_install_catalog(const dce_msg_table_s_t *table, unsigned32 rows)
{
    // Compared by address, so installing the same table repeatedly keeps one entry.
    for (const Catalog &c : state().installed)
        if (c.rows == table)
            return;
    state().installed.push_back({table, rows});
}

const char *hv_standin_nlx_dir(void)
{
    // The pointer refers to the stored string and holds only until the directory is next set or
    // the state is reset.
    return state().haveNlxDir ? state().nlxDir.c_str() : nullptr;
}

const char *hv_standin_progname(void)
{
    // A name set to "" reads back as null, the same as one never set.
    return state().progname.empty() ? nullptr : state().progname.c_str();
}

unsigned hv_standin_msg_lookups(void)
{
    return state().msgLookups;
}

unsigned hv_standin_registrations(void)
{
    return static_cast<unsigned>(state().handles.size());
}

} // extern "C"
