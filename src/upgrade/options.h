/*
 * options.h - what quorvex-upgrade is asked to do, and where the
 * installation's files are.
 *
 * Command line
 *   quorvex-upgrade [OPTION]... check|plan|apply|status
 *   quorvex-upgrade [OPTION]... rollback [--force] [BACKUP-SET]
 *
 *   Every option that takes a value may also come from a configuration
 *   file (--config): one "key = value" a line, keys named as the long
 *   options without their dashes, "#" starting a comment line (a comment
 *   is a whole line: a "#" after a value is refused, as are a repeated key
 *   and an unknown one, named with the nearest known key).  The command
 *   line wins over the file.  The administrator's password is never an option: it is read from
 *   ZQ_ADMIN_PASSWORD and reaches the programs through that same variable.
 *
 * Which release an installation is
 *   The installation's state record (staterecord.h) says so once an apply
 *   has run.  Without one, the files are looked at:
 *   3.8  quorvexd.conf is in the 3.8 layout (see quorvexdLayout below).
 *   3.7  --viduviv-conf or --zq-conf is given and quorvexd.conf is a 3.9
 *        file, unless the newest backup set of this quorvexd.conf records
 *        an upgrade from 3.7 that was applied and not rolled back.
 *   3.9  quorvexd.conf is a 3.9 file and no 3.7 file is given.
 *   A quorvexd.conf that cannot be read leaves the release unknown, with
 *   the path and the system's reason.
 */
#ifndef QUORVEX_UPGRADE_OPTIONS_H
#define QUORVEX_UPGRADE_OPTIONS_H

#include <string>

namespace upgrade {

/* Exit statuses, the same for every command. */
enum ExitStatus {
    kExitOk = 0,            /* done, or nothing to do */
    kExitRefused = 1,       /* a check failed or the backup set could not be made: nothing changed */
    kExitUsage = 2,         /* wrong command line or configuration file */
    kExitRolledBack = 3,    /* a step failed; every file was put back as it was */
    kExitSetRefused = 4,    /* rollback refused: no such set, or a damaged one; nothing changed */
    kExitRestoreFailed = 5, /* putting the files back failed: the set is kept, see its log */
    kExitChangedSince = 6,  /* rollback refused: a file changed since the apply (--force) */
};

enum class Command { None, Check, Plan, Apply, Rollback, Status };

struct Options {
    Command command = Command::None;
    std::string backupSet;   /* rollback's operand: a set's name or path */
    std::string configFile;
    std::string quorvexdConf;
    std::string viduvivConf;
    std::string zqConf;
    std::string store;       /* the policy store file or URI; empty: where policystore finds it */
    std::string host;        /* the proxy's host, for policyseed_tool */
    std::string junctions;   /* a 3.7 XML backup whose junctions are imported */
    std::string backupVersion;
    std::string server;      /* the server that receives them; empty: quorvexd-<host> */
    std::string backupDir;
    std::string programs;    /* the folder of the four programs and policystore */
    std::string stateDir;    /* where each installation's state record and lock are */
    bool json = false;
    bool force = false;      /* rollback: put back files changed since the apply too */
};

extern const char kUsageText[];
extern const char kVersionText[];

/* Reads the command line (and the configuration file it names) into
 * `options`.  Returns -1 when the command should run; otherwise the exit
 * status to end with (0 after --help or --version, kExitUsage after a
 * message on standard error). */
int parseCommandLine(int argc, char **argv, Options &options);

/* The store as the driver shows it anywhere: a URI's password as ****
 * (one may come in ZQ_POLICY_STORE). */
std::string shownStore(const std::string &store);

/* Fills what neither the command line nor the file gave: the store's path,
 * the programs' folder, the backup folder, the server name. */
void fillDefaults(Options &options);

enum class Release { Unknown, R37, R38, R39 };
const char *releaseName(Release release);   /* "3.7", "3.8", "3.9", "unknown" */

enum class Layout { Unreadable, R38, R39, Unknown };
/* The layout of a quorvexd.conf, as the confcarry38 library tells it from
 * its own rules (conf38_layout in confcarry38lib.h); `error` is the
 * system's reason when it cannot be read. */
Layout quorvexdLayout(const std::string &path, int &error);

struct Installation {
    Release release = Release::Unknown;
    std::string why;   /* how it was told, or why it could not be */
};
struct StateRecord;
/* From the record when there is one (null: none), else from the files. */
Installation findRelease(const Options &options, const StateRecord *record);
Release releaseNamed(const std::string &name);

} // namespace upgrade

#endif
