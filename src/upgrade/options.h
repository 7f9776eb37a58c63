/*
 * options.h - what quorvex-upgrade is asked to do, and where the
 * installation's files are.
 *
 * Command line
 *   quorvex-upgrade [OPTION]... check|plan|apply|status
 *   quorvex-upgrade [OPTION]... rollback [BACKUP-SET]
 *
 *   Every file option may also come from a configuration file (--config):
 *   one "key = value" a line, keys named as the long options without their
 *   dashes, "#" starting a comment line.  The command line wins over the
 *   file.  The administrator's password is never an option: it is read from
 *   ZQ_ADMIN_PASSWORD and reaches the programs through that same variable.
 *
 * Which release an installation is
 *   3.8  quorvexd.conf is in the 3.8 layout (see quorvexdLayout below).
 *   3.7  viduviv.conf or zq.conf is there and quorvexd.conf is a 3.9 file,
 *        unless the newest backup set of this quorvexd.conf records an
 *        upgrade from 3.7 that was applied and not rolled back.
 *   3.9  quorvexd.conf is a 3.9 file and no 3.7 file is left to carry.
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
};

enum class Command { None, Check, Plan, Apply, Rollback, Status };

struct Options {
    Command command = Command::None;
    std::string backupSet;   /* rollback's operand: a set's name or path */
    std::string configFile;
    std::string quorvexdConf;
    std::string viduvivConf;
    std::string zqConf;
    std::string store;       /* the policy store file; empty: where policystore finds it */
    std::string host;        /* the proxy's host, for policyseed_tool */
    std::string junctions;   /* a 3.7 XML backup whose junctions are imported */
    std::string backupVersion;
    std::string server;      /* the server that receives them; empty: quorvexd-<host> */
    std::string backupDir;
    std::string programs;    /* the folder of the four programs and policystore */
    bool json = false;
};

extern const char kUsageText[];
extern const char kVersionText[];

/* Reads the command line (and the configuration file it names) into
 * `options`.  Returns -1 when the command should run; otherwise the exit
 * status to end with (0 after --help or --version, kExitUsage after a
 * message on standard error). */
int parseCommandLine(int argc, char **argv, Options &options);

/* Fills what neither the command line nor the file gave: the store's path,
 * the programs' folder, the backup folder, the server name. */
void fillDefaults(Options &options);

enum class Release { Unknown, R37, R38, R39 };
const char *releaseName(Release release);   /* "3.7", "3.8", "3.9", "unknown" */

enum class Layout { Missing, Unreadable, R38, R39, Unknown };
/* The layout of a quorvexd.conf: 3.9 when it holds a stanza or entry that
 * only 3.9 has ([reauthentication], [uraf-ad], [failover-attributes],
 * request-body-max-read); 3.8 when it holds a comment that 3.9 rewords
 * (the "Halvane" ones); otherwise the release its heading comment names
 * ("release 3.8" / "release 3.9"). */
Layout quorvexdLayout(const std::string &path);

struct Installation {
    Release release = Release::Unknown;
    std::string why;   /* how it was told, or why it could not be */
};
Installation findRelease(const Options &options);

} // namespace upgrade

#endif
