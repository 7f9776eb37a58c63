/*
 * policyseed_tool - puts into the policy server, or takes out of it, what
 * one Quorvex server needs there.
 *
 *   policyseed_tool -c -h <host> -p <password> [-r <regType>] [-b <boolInst> -i <instance>] [-v]
 *   policyseed_tool -u ...   unconfigure
 *   policyseed_tool ...      neither -c nor -u: upgrade, then configure
 *
 * Exit status 0 on success; 1 on a usage error, a failed login, or a failed
 * configure or upgrade.  Unconfigure always ends with 0.
 *
 * -r may be left out: the registry is then not "active_directory".  -b may
 * be left out: the host's default server is meant, as with "FALSE".  Any
 * other -b value means the instance named by -i, which must then be given.
 *
 * The password is taken from -p, the form installers use; it is copied at
 * once and the argument is blanked, so the process's visible command line
 * no longer shows it.  Without -p it is taken from the environment
 * variable ZQ_ADMIN_PASSWORD, which is wiped and removed from the
 * environment at the start whether or not -p is given.  Either copy is
 * wiped once the login is done.  A -h that is not a DNS host name (ASCII
 * letters, digits, '-', '_' and '.', at most 253 characters; so an empty
 * one too) is refused like a missing one, before the login.
 */
#include "adminowner.h"
#include "adminpwd.h"
#include "qxconfig.h"
#include "zqadminapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

char *hostName = nullptr;
char *adminPassword = nullptr;
char *regType = nullptr;
char *boolInst = nullptr;
char *instance = nullptr;
int doConfig = 0;
int doUnconfig = 0;

zqadmin_context_t *context = nullptr;

const char kUsage[] =
    "Usage: policyseed_tool <-c|-u> -h <hostname> -p <password> [-v]\n"
    "  -c                 Configure\n"
    "  -g                 Upgrade\n"
    "  -u                 Unconfigure\n"
    "  -h <hostname>      Host to configure\n"
    "  -p <password>      Administrator password\n"
    "  -v                 Verbose mode\n"
    "  -r <regType>       User Registry Type\n"
    "  -b <boolInst>      Boolean Instance\n"
    "  -i <instance>      Instance\n";

[[noreturn]] void usage()
{
    fputs(kUsage, stderr);
    exit(1);
}

void forget(char **secret)
{
    admin_password_forget(secret);
}

/* A host name as DNS has it: ASCII letters, digits, '-', '_' and '.', at
 * most 253 characters.  The name goes into the principal and the object
 * names, so nothing else (a blank, a '/', a control character) may. */
bool isHostName(const char *name)
{
    size_t length = strlen(name);
    if (length == 0 || length > 253)
        return false;
    for (const char *c = name; *c != '\0'; ++c) {
        bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
        bool digit = *c >= '0' && *c <= '9';
        if (!letter && !digit && *c != '-' && *c != '_' && *c != '.')
            return false;
    }
    return true;
}

/* True when configure and unconfigure address an instance rather than the
 * host's default server. */
bool instanceMode()
{
    return boolInst != nullptr && strcmp(boolInst, "FALSE") != 0;
}

void parseArguments(int argc, char **argv)
{
    /* Out of the environment before anything else can see or copy it. */
    char *environmentPassword = admin_password_from_environment();
    int option;
    while ((option = getopt(argc, argv, "cugh:p:r:b:i:v")) != -1) {
        switch (option) {
        case 'c': doConfig = 1; break;
        case 'u': doUnconfig = 1; break;
        case 'g': break; /* upgrade is what runs without -c and -u */
        case 'h': admin_option_copy(&hostName, optarg); break;
        case 'p':
            forget(&adminPassword);
            admin_option_copy(&adminPassword, optarg);
            /* Blank the argument so the command line shown for this process
             * no longer holds the password. */
            explicit_bzero(optarg, strlen(optarg));
            break;
        case 'r': admin_option_copy(&regType, optarg); break;
        case 'b': admin_option_copy(&boolInst, optarg); break;
        case 'i': admin_option_copy(&instance, optarg); break;
        case 'v': break; /* nothing written depends on it */
        default: usage();
        }
    }
    if (adminPassword == nullptr) {
        adminPassword = environmentPassword;
        environmentPassword = nullptr;
    }
    forget(&environmentPassword);   /* -p wins */
    /* An empty host name would make the principal "quorvexd/". */
    if (hostName == nullptr || !isHostName(hostName))
        usage();
    if (adminPassword == nullptr)
        usage();
    if (doConfig && doUnconfig)
        usage();
    /* An instance is addressed by its name; without one there is nothing
     * to configure or unconfigure. */
    if ((doConfig || doUnconfig) && instanceMode() && instance == nullptr)
        usage();
}

int initContext()
{
    AdminOwned<zqadmin_response_t> response;
    int result = zqadmin_context_createdefault("vir_arazaz", adminPassword, &context,
                                               response.out());
    forget(&adminPassword);
    if (result == 1)
        return 1;
    qxazn_log_error(nullptr, response.get());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    parseArguments(argc, argv);
    if (!initContext())
        return 1;

    if (doConfig) {
        int result = instanceMode() ? qxazn_config(context, hostName, regType, 1, instance)
                                    : qxazn_config(context, hostName, regType, 0, "");
        return result == 1 ? 0 : 1;
    }
    if (doUnconfig) {
        if (instanceMode())
            qxazn_unconfig(context, hostName, regType, 1, instance);
        else
            qxazn_unconfig(context, hostName, regType, 0, "");
        return 0;
    }
    if (qxazn_upgrade(context, hostName) != 1)
        return 1;
    /* After an upgrade the host's default server is configured, whatever -b
     * and -i say. */
    return qxazn_config(context, hostName, regType, 0, "") == 1 ? 0 : 1;
}
