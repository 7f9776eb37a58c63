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
 * wiped once the login is done.  An empty -h is refused like a missing one.
 */
#include "adminpwd.h"
#include "qxconfig.h"
#include "zqadminapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static char *hostname = nullptr;
static char *admin_pwd = nullptr;
static char *regType = nullptr;
static char *boolInst = nullptr;
static char *instance = nullptr;
static int do_config = 0;
static int do_unconfig = 0;

static zqadmin_context_t *ctx = nullptr;

static const char kUsage[] =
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

[[noreturn]] static void usage()
{
    fputs(kUsage, stderr);
    exit(1);
}

static void forget(char **secret)
{
    admin_password_forget(secret);
}

/* Replaces a setting with a private copy of the option's argument. */
static void setting(char **target, const char *value)
{
    char *copy = strdup(value);
    if (copy == nullptr) {
        fputs("Out of memory.\n", stderr);
        exit(1);
    }
    free(*target);
    *target = copy;
}

/* True when configure and unconfigure address an instance rather than the
 * host's default server. */
static bool instance_mode()
{
    return boolInst != nullptr && strcmp(boolInst, "FALSE") != 0;
}

static void parse_arguments(int argc, char **argv)
{
    /* Out of the environment before anything else can see or copy it. */
    char *environment_pwd = admin_password_from_environment();
    int option;
    while ((option = getopt(argc, argv, "cugh:p:r:b:i:v")) != -1) {
        switch (option) {
        case 'c': do_config = 1; break;
        case 'u': do_unconfig = 1; break;
        case 'g': break; /* upgrade is what runs without -c and -u */
        case 'h': setting(&hostname, optarg); break;
        case 'p':
            forget(&admin_pwd);
            setting(&admin_pwd, optarg);
            /* Blank the argument so the command line shown for this process
             * no longer holds the password. */
            explicit_bzero(optarg, strlen(optarg));
            break;
        case 'r': setting(&regType, optarg); break;
        case 'b': setting(&boolInst, optarg); break;
        case 'i': setting(&instance, optarg); break;
        case 'v': break; /* nothing written depends on it */
        default: usage();
        }
    }
    if (admin_pwd == nullptr) {
        admin_pwd = environment_pwd;
        environment_pwd = nullptr;
    }
    forget(&environment_pwd);   /* -p wins */
    /* An empty host name would make the principal "quorvexd/". */
    if (hostname == nullptr || *hostname == '\0')
        usage();
    if (admin_pwd == nullptr)
        usage();
    if (do_config && do_unconfig)
        usage();
    /* An instance is addressed by its name; without one there is nothing
     * to configure or unconfigure. */
    if ((do_config || do_unconfig) && instance_mode() && instance == nullptr)
        usage();
}

static int init_context()
{
    zqadmin_response_t *response = nullptr;
    int result = zqadmin_context_createdefault("vir_arazaz", admin_pwd, &ctx, &response);
    forget(&admin_pwd);
    if (result == 1) {
        zqadmin_free(response);
        return 1;
    }
    qxazn_log_error(nullptr, response);
    zqadmin_free(response);
    return 0;
}

int main(int argc, char **argv)
{
    parse_arguments(argc, argv);
    if (!init_context())
        return 1;

    if (do_config) {
        int result = instance_mode() ? qxazn_config(ctx, hostname, regType, 1, instance)
                                     : qxazn_config(ctx, hostname, regType, 0, "");
        return result == 1 ? 0 : 1;
    }
    if (do_unconfig) {
        if (instance_mode())
            qxazn_unconfig(ctx, hostname, regType, 1, instance);
        else
            qxazn_unconfig(ctx, hostname, regType, 0, "");
        return 0;
    }
    if (qxazn_upgrade(ctx, hostname) != 1)
        return 1;
    /* After an upgrade the host's default server is configured, whatever -b
     * and -i say. */
    return qxazn_config(ctx, hostname, regType, 0, "") == 1 ? 0 : 1;
}
