/*
 * Turns a command line, an optional configuration file, the environment and fixed defaults into
 * one Options, then works out which release the installation is. parseCommandLine reads the
 * options first and then lets the configuration file fill what they left empty. fillDefaults
 * belongs after it: a default set earlier would pass for a command-line value and keep the file's
 * value out. findRelease takes the settings and an optional state record, and falls back on the
 * layout of quorvexd.conf and the backup sets. Errors of usage are printed where they are found
 * and come back as kExitUsage, while findRelease puts its reason into the result and prints
 * nothing.
 */
#include "options.h"
#include "paths.h"

#include "backupset.h"
#include "confcarry38lib.h"
#include "hvadmin_backup.h"
#include "staterecord.h"
#include "trust.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <map>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upgrade {

// A const at namespace scope is private to its source file unless an earlier declaration says
// extern, so options.h must stay included above for other files to link to this text. The defaults
// named here are repeated by hand from fillDefaults and have to change together with it.
const char kUsageText[] =
    "Usage: quorvex-upgrade [OPTION]... check|plan|apply|status\n"
    "  or:  quorvex-upgrade [OPTION]... rollback [--force] [BACKUP-SET]\n"
    "Checks, shows, applies or rolls back the upgrade of a Quorvex 3.7 or 3.8\n"
    "installation to release 3.9.\n"
    "\n"
    "  -c, --config=FILE          read the options below from FILE (key = value)\n"
    "      --quorvexd-conf=PATH   the installation's quorvexd.conf\n"
    "      --viduviv-conf=PATH    the 3.7 viduviv.conf\n"
    "      --zq-conf=PATH         the 3.7 zq.conf\n"
    "      --store=PATH|URI       the policy store: a file, or a postgresql:// URI\n"
    "                             without a password (default: where policystore\n"
    "                             finds it)\n"
    "      --host=NAME            the proxy's host name, for policyseed_tool\n"
    "      --junctions=PATH       a 3.7 XML backup whose junctions are imported\n"
    "      --backup-version=VER   the release of that backup (default HV3.7.1)\n"
    "      --server=NAME          the server that receives them (default quorvexd-HOST)\n"
    "      --backup-dir=DIR       where backup sets are kept\n"
    "                             (default /var/backups/quorvex-upgrade)\n"
    "      --programs=DIR         where the four programs and policystore are\n"
    "                             (default: beside quorvex-upgrade)\n"
    "      --state-dir=DIR        where each installation's state record is kept\n"
    "                             (default /var/lib/quorvex-upgrade; for other users\n"
    "                             than root ~/.local/state/quorvex-upgrade)\n"
    "      --json                 one JSON document on standard output\n"
    "      --force                rollback: put back files (and a shared store's host\n"
    "                             objects) changed since the apply too\n"
    "  -h, --help                 show this text and exit\n"
    "  -V, --version              show the version and exit\n"
    "\n"
    "The administrator's password is read from ZQ_ADMIN_PASSWORD only; a store\n"
    "URI's password from PGPASSFILE (or ZQ_POLICY_STORE).\n"
    "\n"
    "Exit status:\n"
    " 0  done, or nothing to do\n"
    " 1  a check failed, the backup set could not be made, or another run holds the lock; nothing changed\n"
    " 2  wrong command line or configuration file\n"
    " 3  a step failed; every file was put back as it was\n"
    " 4  rollback refused: no such backup set of this installation, not its newest, not trusted, damaged, or a shared store's set given another store\n"
    " 5  putting the files back failed; the backup set is kept\n"
    " 6  rollback refused: a file, or a shared store's host objects, changed since the apply (--force puts it back)\n";

const char kVersionText[] = "quorvex-upgrade 3.9.0\n";

namespace {

// Codes for options without a short letter start at 256, above any value a char can hold, so none
// can collide with 'c', 'h', 'V' or the '?' that getopt_long returns for an error.
enum LongOnly {
    kQuorvexdConf = 256, kViduvivConf, kZqConf, kStore, kHost, kJunctions, kBackupVersion,
    kServer, kBackupDir, kPrograms, kStateDir, kJson, kForce
};

// A new option with a value needs an entry here, in settingFor and in kFileKeys. parseCommandLine
// writes through the pointer settingFor gives for the name found here, so a name missing there
// would be a null dereference. The all-null last entry ends the table for getopt_long and for the
// loop in parseCommandLine.
const struct option kLongOptions[] = {
    {"config", required_argument, nullptr, 'c'},
    {"quorvexd-conf", required_argument, nullptr, kQuorvexdConf},
    {"viduviv-conf", required_argument, nullptr, kViduvivConf},
    {"zq-conf", required_argument, nullptr, kZqConf},
    {"store", required_argument, nullptr, kStore},
    {"host", required_argument, nullptr, kHost},
    {"junctions", required_argument, nullptr, kJunctions},
    {"backup-version", required_argument, nullptr, kBackupVersion},
    {"server", required_argument, nullptr, kServer},
    {"backup-dir", required_argument, nullptr, kBackupDir},
    {"programs", required_argument, nullptr, kPrograms},
    {"state-dir", required_argument, nullptr, kStateDir},
    {"json", no_argument, nullptr, kJson},
    {"force", no_argument, nullptr, kForce},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

/* The setting a key of the configuration file (or a long option) names. */
std::string *settingFor(Options &o, const std::string &key)
{
    // The pointer leads into the caller's Options, so it is valid as long as that object. Null
    // means the name takes no value from a file: "config", "json" and "force" end there just as a
    // misspelt key does.
    if (key == "quorvexd-conf") return &o.quorvexdConf;
    if (key == "viduviv-conf") return &o.viduvivConf;
    if (key == "zq-conf") return &o.zqConf;
    if (key == "store") return &o.store;
    if (key == "host") return &o.host;
    if (key == "junctions") return &o.junctions;
    if (key == "backup-version") return &o.backupVersion;
    if (key == "server") return &o.server;
    if (key == "backup-dir") return &o.backupDir;
    if (key == "programs") return &o.programs;
    if (key == "state-dir") return &o.stateDir;
    return nullptr;
}

/* The keys a configuration file may hold: every option with a value but
 * --config itself. */
const char *const kFileKeys[] = {"quorvexd-conf", "viduviv-conf", "zq-conf", "store",
                                 "host", "junctions", "backup-version", "server",
                                 "backup-dir", "programs", "state-dir"};

// Counts the single-character insertions, deletions and replacements that turn a into b, keeping
// one row of the usual table instead of all of it. Before round i, row[j] is the distance from the
// first i-1 characters of a to the first j of b. "hots" against "host" gives 2, since a swap of
// neighbours counts as two replacements.
size_t editDistance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal keeps the previous round's row[j - 1], which the loop has already overwritten
        // by the time column j needs it. Without it a match or replacement would be priced from
        // the wrong row.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            // The three candidates are dropping a character of a, adding one of b, and pairing the
            // two, which costs 0 when they are equal and 1 otherwise.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Gives a suggestion however far off the key is, because the first known key is taken
// unconditionally. On a tie the earlier entry of kFileKeys stays, as only a strictly smaller
// distance replaces it.
std::string nearestKey(const std::string &key)
{
    std::string best;
    size_t bestDistance = 0;
    for (const char *known : kFileKeys) {
        size_t d = editDistance(key, known);
        if (best.empty() || d < bestDistance) {
            best = known;
            bestDistance = d;
        }
    }
    return best;
}

// Carriage returns count as blanks, so a file with CRLF line ends reads the same: "host = a\r"
// becomes "host = a". Text of blanks alone gives an empty string, which readConfigFile skips as an
// empty line.
std::string trim(const std::string &text)
{
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

/* Paths in the file are taken relative to the file's folder, so that a
 * configuration can sit beside the installation it describes. */
std::string relativeTo(const std::string &folder, const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    return folder + "/" + path;
}

/* A store URI given on a command line shows in ps, and one in a
 * configuration file in every copy of it: neither may carry its password. */
const char kStorePasswordWhy[] =
    "a postgresql:// URI here must not carry a password; keep the password in the file "
    "PGPASSFILE names (~/.pgpass by default), or give the whole URI in ZQ_POLICY_STORE";

/* Fills the settings the command line left empty from the file.  Every
 * error names the file, the line and the key. */
bool readConfigFile(const std::string &file, Options &options, const Options &given)
{
    std::ifstream in(file);
    if (!in) {
        fprintf(stderr, "quorvex-upgrade: cannot read the configuration %s: %s\n", file.c_str(),
                strerror(errno));
        return false;
    }
    // With --config=conf/up.conf the folder is "conf", and a value "etc/q.conf" becomes
    // "conf/etc/q.conf". A bare "up.conf" gives the folder ".", so the result still starts from
    // the current directory.
    std::string folder = folderOf(file);
    std::string line;
    std::map<std::string, int> seen;
    int number = 0;
    // Always returns false, so that a caller can report and leave in one statement. It captures
    // number by reference and therefore names the line being read at the time of the call.
    auto fail = [&](const std::string &key, const std::string &why) {
        fprintf(stderr, "quorvex-upgrade: %s:%d:%s%s %s\n", file.c_str(), number,
                key.empty() ? "" : " ", key.c_str(), why.c_str());
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        std::string text = trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        // The first "=" splits the line and later ones belong to the value, so a store URI ending
        // in "?sslmode=require" comes through whole.
        size_t equals = text.find('=');
        if (equals == std::string::npos)
            return fail(text, "is not a \"key = value\" line");
        std::string key = trim(text.substr(0, equals));
        std::string *target = settingFor(options, key);
        if (target == nullptr)
            return fail(key, "is not a known key; did you mean \"" + nearestKey(key) + "\"?");
        // This stands before the command line is consulted, so a repeated key is refused even when
        // the command line overrides it.
        if (seen.count(key))
            return fail(key, "is given a second time (first on line " + std::to_string(seen[key]) + ")");
        seen[key] = number;
        std::string value = trim(text.substr(equals + 1));
        if (value.find('#') != std::string::npos)
            return fail(key, "holds a \"#\": comments stand on lines of their own");
        /* What the command line gave stays. */
        Options fromCommandLine = given;
        if (!settingFor(fromCommandLine, key)->empty())
            continue;
        if (key == "store" && hvstore_has_password(value.c_str()))
            return fail(key, std::string("holds a password: ") + kStorePasswordWhy);
        // Host, version and server name are plain words, and a store that is a server URI has no
        // folder; prefixing one of these with the file's folder would spoil it. Every other key is
        // a path.
        bool isPath = key != "host" && key != "backup-version" && key != "server" &&
                      !(key == "store" && hvstore_is_server(value.c_str()));
        *target = isPath ? relativeTo(folder, value) : value;
    }
    return true;
}

// An empty result means HOME is unset or empty. Callers test for that, as appending to it would
// otherwise give a path directly under the root.
std::string homeState()
{
    const char *home = getenv("HOME");
    return home && *home ? std::string(home) + "/.local/state" : std::string();
}

} // namespace

int parseCommandLine(int argc, char **argv, Options &options)
{
    int option;
    opterr = 1;
    // GNU getopt_long moves operands behind the options as it goes, so "rollback --force SET"
    // works with an option after the command. --help and --version return as soon as they are met,
    // before later arguments are looked at.
    while ((option = getopt_long(argc, argv, "c:hV", kLongOptions, nullptr)) != -1) {
        switch (option) {
        case 'c': options.configFile = optarg; break;
        case 'h': fputs(kUsageText, stdout); return 0;
        case 'V': fputs(kVersionText, stdout); return 0;
        case kJson: options.json = true; break;
        case kForce: options.force = true; break;
        // With opterr set, getopt_long has already named the bad option on standard error, so only
        // the hint is added.
        case '?':
            fputs("Try 'quorvex-upgrade --help' for more information.\n", stderr);
            return kExitUsage;
        default:
            // Every code without a case of its own belongs to an option with a value. Its long
            // name is looked up again from the code, and the same name finds the setting, as a key
            // of the configuration file does. An option given twice keeps the last value, unlike a
            // repeated key in the file.
            for (const struct option *o = kLongOptions; o->name; ++o)
                if (o->val == option)
                    *settingFor(options, o->name) = optarg;
        }
    }
    if (optind >= argc) {
        fputs("quorvex-upgrade: no command given\n"
              "Try 'quorvex-upgrade --help' for more information.\n", stderr);
        return kExitUsage;
    }
    std::string command = argv[optind++];
    if (command == "check") options.command = Command::Check;
    else if (command == "plan") options.command = Command::Plan;
    else if (command == "apply") options.command = Command::Apply;
    else if (command == "rollback") options.command = Command::Rollback;
    else if (command == "status") options.command = Command::Status;
    else {
        fprintf(stderr, "quorvex-upgrade: unknown command '%s'\n"
                        "Try 'quorvex-upgrade --help' for more information.\n", command.c_str());
        return kExitUsage;
    }
    // Only rollback takes a second operand. For the other commands it is left in place and refused
    // just below as unexpected.
    if (options.command == Command::Rollback && optind < argc)
        options.backupSet = argv[optind++];
    if (optind < argc) {
        fprintf(stderr, "quorvex-upgrade: unexpected operand '%s'\n"
                        "Try 'quorvex-upgrade --help' for more information.\n", argv[optind]);
        return kExitUsage;
    }
    // At this point the store can only hold what the caller or the command line put there, so the
    // message may name --store. readConfigFile tests the file's value itself, and ZQ_POLICY_STORE,
    // which may carry a password, is not read until fillDefaults.
    if (hvstore_has_password(options.store.c_str())) {
        fprintf(stderr, "quorvex-upgrade: --store: %s\n"
                        "Try 'quorvex-upgrade --help' for more information.\n", kStorePasswordWhy);
        return kExitUsage;
    }
    if (!options.configFile.empty()) {
        // The snapshot has to be taken before the file is read: options changes line by line, and
        // given is what still shows which values came from the command line.
        Options given = options;
        if (!readConfigFile(options.configFile, options, given))
            return kExitUsage;
    }
    // Runs after the merge so that it covers values from both sources. A line of the file cannot
    // hold a newline, but the folder of --config can, and relativeTo puts that in front of the
    // file's relative paths.
    for (const std::string *path : {&options.quorvexdConf, &options.viduvivConf, &options.zqConf,
                                    &options.store, &options.junctions}) {
        if (path->find('\n') != std::string::npos) {
            fputs("quorvex-upgrade: a path holds a newline\n", stderr);
            return kExitUsage;
        }
    }
    return -1;
}

// The 16 spare bytes hold the ending null and a mask longer than the password it replaces: a
// one-letter password shown as **** grows by three. If hvstore_shown fails the result is empty, so
// the raw URI is not shown in its place.
std::string shownStore(const std::string &store)
{
    std::vector<char> shown(store.size() + 16);
    return hvstore_shown(store.c_str(), shown.data(), shown.size()) == 0 ? std::string(shown.data())
                                                                        : std::string();
}

void fillDefaults(Options &options)
{
    /* The store is where the administration library looks for it. */
    if (options.store.empty()) {
        const char *env = getenv("ZQ_POLICY_STORE");
        const char *xdg = getenv("XDG_STATE_HOME");
        // ZQ_POLICY_STORE wins, then an absolute XDG_STATE_HOME, then HOME. With HOME=/home/u
        // alone the store is /home/u/.local/state/quorvex/policy-store.db. A relative
        // XDG_STATE_HOME is ignored, as the XDG rules ask, and with none of the three the store
        // stays empty.
        if (env && *env)
            options.store = env;
        else if (xdg && xdg[0] == '/')
            options.store = std::string(xdg) + "/quorvex/policy-store.db";
        else if (!homeState().empty())
            options.store = homeState() + "/quorvex/policy-store.db";
    }
    if (options.programs.empty()) {
        char self[PATH_MAX];
        // readlink does not end its result with a null, so the string is built from the returned
        // length. On failure programs stays empty.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            std::string path(self, static_cast<size_t>(n));
            options.programs = folderOf(path);
        }
    }
    if (options.backupDir.empty())
        options.backupDir = "/var/backups/quorvex-upgrade";
    /* Root's state is the system's; anyone else keeps theirs where the
     * store's per-user default is. */
    if (options.stateDir.empty()) {
        const char *xdg = getenv("XDG_STATE_HOME");
        // The effective user decides, since that is the one whose rights apply when the record is
        // written. Without a usable XDG_STATE_HOME or HOME, another user gets the system folder as
        // well.
        if (geteuid() == 0)
            options.stateDir = "/var/lib/quorvex-upgrade";
        else if (xdg && xdg[0] == '/')
            options.stateDir = std::string(xdg) + "/quorvex-upgrade";
        else if (!homeState().empty())
            options.stateDir = homeState() + "/quorvex-upgrade";
        else
            options.stateDir = "/var/lib/quorvex-upgrade";
    }
    if (options.backupVersion.empty())
        options.backupVersion = "HV3.7.1";
    // Needs the final host, so it follows the merge of command line and file. Without a host there
    // is nothing to build a name from and server stays empty.
    if (options.server.empty() && !options.host.empty())
        options.server = "quorvexd-" + options.host;
}

// Inverse of releaseNamed for the three known releases. These strings also go into reports, and
// records are compared with them, so changing one changes what older records mean.
const char *releaseName(Release release)
{
    switch (release) {
    case Release::R37: return "3.7";
    case Release::R38: return "3.8";
    case Release::R39: return "3.9";
    default: return "unknown";
    }
}

Layout quorvexdLayout(const std::string &path, int &error)
{
    error = 0;
    conf38_layout_t layout;
    if (conf38_layout(path.c_str(), &layout) != 0) {
        // errno is copied at once, before another call can overwrite it; findRelease turns it into
        // text later. A layout that was read but matches neither known one gives Unknown with
        // error 0, which keeps it apart from Unreadable.
        error = errno;
        return Layout::Unreadable;
    }
    return layout == CONF38_LAYOUT_38 ? Layout::R38 : layout == CONF38_LAYOUT_39 ? Layout::R39 : Layout::Unknown;
}

namespace {

/* Whether the newest backup set of this quorvexd.conf recorded a 3.7
 * upgrade that stands (applied, not rolled back). */
std::string applied37Set(const Options &options)
{
    char resolved[PATH_MAX];
    // Sets are matched by the path with its symbolic links resolved, so reaching the file through
    // a link still finds them. When realpath fails the path is compared as given.
    std::string conf = realpath(options.quorvexdConf.c_str(), resolved) ? resolved : options.quorvexdConf;
    std::vector<std::string> sets = listSets(options.backupDir);
    // If untrustedFolder returns anything, no set is consulted, and the installation is judged as
    // though no upgrade had been recorded.
    if (!untrustedFolder(options.backupDir).empty())
        return {};
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
        BackupSet set;
        std::string error;
        // A set that cannot be read is passed over, and the search goes on with the one before it
        // in the list.
        if (!readSet(options.backupDir + "/" + *it, set, error))
            continue;
        bool ours = false;
        for (const SetFile &f : set.files)
            ours = ours || f.original == conf;
        if (!ours)
            continue;
        // The first set found that holds this quorvexd.conf decides alone. If it was rolled back
        // the answer is empty, even when an older set is still marked applied, because the older
        // one no longer describes the files.
        return set.release == "3.7" && readState(set) == "applied" ? set.name : std::string();
    }
    return {};
}

} // namespace

// Any other text gives Unknown, which lets findRelease treat a record with an unfamiliar release
// as if there were none.
Release releaseNamed(const std::string &name)
{
    if (name == "3.7") return Release::R37;
    if (name == "3.8") return Release::R38;
    if (name == "3.9") return Release::R39;
    return Release::Unknown;
}

// A record with a known release comes first, except one of 3.9 beside a 3.8 layout, which leaves
// the release Unknown. Otherwise the layout decides, and a 3.9 layout needs a further look because
// a 3.7 installation has one too. On every path why is filled, as the reports print it.
Installation findRelease(const Options &options, const StateRecord *record)
{
    Installation found;
    if (options.quorvexdConf.empty()) {
        found.why = "no quorvexd.conf given (--quorvexd-conf)";
        return found;
    }
    int error = 0;
    Layout layout = quorvexdLayout(options.quorvexdConf, error);
    if (record != nullptr && releaseNamed(record->release) != Release::Unknown) {
        /* No apply leaves a 3.8 layout behind and a rollback says so in
         * the record: a record of 3.9 beside one describes an installation
         * that was put back or made anew by other means since. */
        if (releaseNamed(record->release) == Release::R39 && layout == Layout::R38) {
            found.why = "the state record " + recordPath(options) + " says 3.9, but " +
                        options.quorvexdConf +
                        " is in the 3.8 layout: it was replaced since; remove the record if "
                        "this is another installation";
            return found;
        }
        found.release = releaseNamed(record->release);
        found.why = "the state record " + recordPath(options) + " says so";
        return found;
    }
    // Matters only for a 3.9 layout. A 3.8 layout is taken as 3.8 even when 3.7 files are named.
    bool given37 = !options.viduvivConf.empty() || !options.zqConf.empty();
    switch (layout) {
    case Layout::Unreadable:
        found.why = options.quorvexdConf + " cannot be read: " + strerror(error);
        return found;
    case Layout::Unknown:
        found.why = "the release of " + options.quorvexdConf + " cannot be told";
        return found;
    case Layout::R38:
        found.release = Release::R38;
        found.why = options.quorvexdConf + " is in the 3.8 layout";
        return found;
    case Layout::R39:
        break;
    }
    if (!given37) {
        found.release = Release::R39;
        found.why = options.quorvexdConf + " is in the 3.9 layout and no 3.7 file is given";
        return found;
    }
    // After an upgrade from 3.7 the same options may still name the old files, so their presence
    // alone does not prove 3.7. An applied set settles it as 3.9; after a rollback applied37Set is
    // empty and the answer is 3.7 again.
    std::string set = applied37Set(options);
    if (!set.empty()) {
        found.release = Release::R39;
        found.why = "backup set " + set + " records the upgrade from 3.7";
        return found;
    }
    found.release = Release::R37;
    found.why = "3.7 files are given beside a 3.9 quorvexd.conf";
    return found;
}

} // namespace upgrade
