/*
 * backfill_tool - imports the junctions of a release-3.7 XML backup into a
 * running release-3.9 Quorvex server, in one "import" task sent through the
 * administration library.
 *
 *   backfill_tool -s <servername> -p <password> -f <backup file> -v <version>
 *
 * Exit status 0 once the server has taken the task; 1 on a usage error, a
 * failed login (its message on standard output), a backup that cannot be
 * read, is empty, is damaged (holds a zero byte) or holds no junction (one
 * line on standard error naming it and the reason), or a task the server
 * refused (its messages on standard error).
 *
 * Without -p the password is taken from the environment variable
 * ZQ_ADMIN_PASSWORD (see adminpwd.h); -p wins.  The password's copy is
 * wiped once the login is done.  An empty -s is refused like a missing one.
 */
#include "adminowner.h"
#include "adminpwd.h"
#include "junctionUpgrade.h"
#include "webmsg.h"
#include "zqadminapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

/* The administrator the tool logs in as. */
const char kAdminUser[] = "vir_arazaz";

/* Settings, each a private copy of its option's argument. */
char *serverName = nullptr;
char *adminPassword = nullptr;
char *backupFile = nullptr;
char *version = nullptr;

/* The administration context; lives until the process ends. */
zqadmin_context_t *context = nullptr;

const char kUsageText[] =
    "Usage: backfill_tool -s <servername> -p <password> -f <backup file name> -v <version>\n"
    "  -s <servername>          Quorvex server to import junctions too: quorvexd-<hostname>\n"
    "  -p <password>            Administrator password\n"
    "  -f <backup file name>    XML file containing HV3.7.x backup\n"
    "  -v <version>             Halvane version of backup file: HVX.X.X\n"
    "EXAMPLE: ./backfill_tool -s quorvexd-<hostname> -p password -f ./backup.xml -v HV3.7.1\n";

/* Writes the usage text to standard error and ends the run with status 1. */
[[noreturn]] void usage()
{
    fputs(kUsageText, stderr);
    exit(1);
}

/* Fills the settings from the options, or ends the run through usage(). */
void parseArguments(int argc, char **argv)
{
    /* Out of the environment before anything else can see or copy it. */
    char *environmentPassword = admin_password_from_environment();
    int option;
    while ((option = getopt(argc, argv, "s:p:f:v:")) != -1) {
        switch (option) {
        case 's':
            admin_option_copy(&serverName, optarg);
            break;
        case 'p':
            admin_password_forget(&adminPassword);
            admin_option_copy(&adminPassword, optarg);
            /* Once copied, the password leaves the argument area so that the
             * process's command line (ps, /proc/<pid>/cmdline) stops showing it. */
            explicit_bzero(optarg, strlen(optarg));
            break;
        case 'f':
            admin_option_copy(&backupFile, optarg);
            break;
        case 'v':
            admin_option_copy(&version, optarg);
            break;
        default:
            usage();
        }
    }
    if (adminPassword == nullptr) {
        adminPassword = environmentPassword;
        environmentPassword = nullptr;
    }
    admin_password_forget(&environmentPassword);   /* -p wins */
    if (serverName == nullptr || *serverName == '\0' || adminPassword == nullptr
        || backupFile == nullptr || version == nullptr)
        usage();
}

/* Logs in as the administrator.  Returns 1 when the context was created;
 * else writes the text of the response's first message to standard output
 * and returns 0. */
int initContext()
{
    AdminOwned<zqadmin_response_t> response;
    int created = zqadmin_context_createdefault(kAdminUser, adminPassword, &context,
                                                response.out());
    admin_password_forget(&adminPassword);
    if (created == 1)
        return 1;
    unsigned long number =
        response.get() != nullptr ? zqadmin_response_getcode(response.get(), 0) : 0;
    printf("%s\n", zq_i18n_msg(static_cast<unsigned32>(number)));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    parseArguments(argc, argv);
    if (initContext() != 1)
        return 1;
    return junction_upgrade(context, serverName, backupFile, version);
}
