/*
 * policystore - prepares and shows the policy store behind the
 * administration stand-in (see hvadmin_store.h for where it lives).
 *
 *   policystore init                   create the store with the standard
 *                                      groups and the administrator
 *                                      vir_arazaz; password on stdin
 *   policystore show                   print everything in the store
 *   policystore set-password [ADMIN]   add an administrator or change a
 *                                      password; password on stdin
 *   policystore old-default-acl        lay out the store as an earlier
 *                                      release left it: "default-quorvex"
 *                                      (with a cell_admin entry) attached to
 *                                      the object "/Quorvex", no objectspace
 *   policystore add-acl NAME           an empty ACL
 *   policystore remove-acl NAME
 *   policystore remove-objectspace NAME
 *   policystore add-group NAME [DN]
 *   policystore remove-group NAME
 *   policystore set-group-dn NAME [DN] without DN the group has none
 *   policystore check-login [ADMIN]    is the store there, and does it take
 *                                      the password in $ZQ_ADMIN_PASSWORD?
 *   policystore server-known SERVER    does the store know the server (by
 *                                      the name a server task takes)?
 *   policystore export-host HOST SERVER FILE
 *                                      a new FILE (mode 0600) with a copy
 *                                      of the host's own objects
 *   policystore restore-host FILE [AFTER]
 *                                      put those back; with AFTER, only if
 *                                      the host's objects are still those
 *                                      of that copy (exit 3 otherwise)
 *
 * Passwords are read from standard input (one line), never from the
 * command line, and never written anywhere but as a hash.  Every command is
 * one transaction.  Exit status 0 on success, 1 on failure with the
 * store's messages on standard error (restore-host: 3 when it refuses).
 */
#include "adminowner.h"
#include "hvadmin_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char kAdmin[] = "vir_arazaz";

using Response = AdminOwned<zqadmin_response_t>;

/* A context over the store, closed when it goes. */
using Context = AdminOwned<zqadmin_context_t, &hvadmin_context_close>;

const char kUsage[] =
    "Usage: policystore <command> [arguments]\n"
    "  init                     Create the store (administrator password on stdin)\n"
    "  show                     Print everything in the store\n"
    "  set-password [admin]     Set an administrator's password (on stdin)\n"
    "  old-default-acl          Lay out the store as an earlier release left it\n"
    "  add-acl <name>           Create an empty ACL\n"
    "  remove-acl <name>        Delete an ACL\n"
    "  remove-objectspace <name> Delete an objectspace\n"
    "  add-group <name> [dn]    Create a group\n"
    "  remove-group <name>      Delete a group\n"
    "  set-group-dn <name> [dn] Set or remove a group's registry DN\n"
    "  check-login [admin]      Check the password in $ZQ_ADMIN_PASSWORD\n"
    "  server-known <server>    Exit 0 when the store knows the server\n"
    "  export-host <host> <server> <file>\n"
    "                           Copy the host's own objects into a new file\n"
    "  restore-host <file> [after]\n"
    "                           Put them back; with a second copy, only if the\n"
    "                           host's objects are still those (else exit 3)\n"
    "The store is $ZQ_POLICY_STORE (a file, or a postgresql:// URI), else\n"
    "$XDG_STATE_HOME/quorvex/policy-store.db, else ~/.local/state/quorvex/policy-store.db.\n";

int usage()
{
    fputs(kUsage, stderr);
    return 1;
}

/* Writes the response's messages on failure; returns the exit status for
 * the call's result. */
int finish(int result, zqadmin_response_t *rsp)
{
    if (result != 1) {
        for (unsigned long i = 0; i < zqadmin_response_getcount(rsp); ++i)
            fprintf(stderr, "policystore: %s\n", zqadmin_response_getmessage(rsp, i));
        if (zqadmin_response_getcount(rsp) == 0)
            fputs("policystore: the store call failed\n", stderr);
    }
    return result == 1 ? 0 : 1;
}

/* One line of standard input, without echo on a terminal.  Empty when none. */
std::string readPassword(const char *admin)
{
    struct termios saved;
    bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        fprintf(stderr, "Password for %s: ", admin);
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    char buffer[1024];
    std::string password;
    if (fgets(buffer, sizeof buffer, stdin) != nullptr) {
        password = buffer;
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
            password.pop_back();
    }
    explicit_bzero(buffer, sizeof buffer);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputc('\n', stderr);
    }
    return password;
}

void forget(std::string &secret)
{
    if (!secret.empty())
        explicit_bzero(&secret[0], secret.size());
    secret.clear();
}

int init()
{
    std::string password = readPassword(kAdmin);
    if (password.empty()) {
        fputs("policystore: no password on standard input\n", stderr);
        return 1;
    }
    Response rsp;
    int result = hvadmin_store_init(kAdmin, password.c_str(), rsp.out());
    forget(password);
    if (result == 1) {
        char *path = hvadmin_store_path();
        printf("policystore: created %s\n", path ? path : "");
        free(path);
    }
    return finish(result, rsp.get());
}

/* The layout an earlier release left: its default ACL, with a cell_admin
 * entry, attached to the object "/Quorvex" outside any objectspace. */
int oldDefaultAcl(zqadmin_context_t *ctx, Response &rsp)
{
    const struct {
        const char *kind;
        const char *name;
        const char *actions;
    } entries[] = {
        {"user", "cell_admin", "TcmdbBvarxls"},   /* gone from 3.9 */
        {"user", "vir_arazaz", "TcmdbBvarxls"},
        {"group", "zq-admin", "Tcmdbvarxls"},
        {"group", "quorvex-servers", "Tgmdbrxls"},
        {"any-other", nullptr, "Tr"},
        {"unauthenticated", nullptr, "T"},
    };
    const char *acl = "default-quorvex";
    if (zqadmin_acl_create(ctx, acl, rsp.out()) != 1)
        return 0;
    if (zqadmin_acl_setdescription(ctx, acl, "Default Quorvex ACL", rsp.out()) != 1)
        return 0;
    for (const auto &e : entries) {
        int result;
        if (strcmp(e.kind, "user") == 0)
            result = zqadmin_acl_setuser(ctx, acl, e.name, e.actions, rsp.out());
        else if (strcmp(e.kind, "group") == 0)
            result = zqadmin_acl_setgroup(ctx, acl, e.name, e.actions, rsp.out());
        else if (strcmp(e.kind, "any-other") == 0)
            result = zqadmin_acl_setanyother(ctx, acl, e.actions, rsp.out());
        else
            result = zqadmin_acl_setunauth(ctx, acl, e.actions, rsp.out());
        if (result != 1)
            return 0;
    }
    /* The object may be there already, from the objectspace of a later run. */
    if (zqadmin_protobj_create(ctx, "/Quorvex", 10, "Quorvex Objectspace", rsp.out()) != 1 &&
        zqadmin_response_getreason(rsp.get()) != HVADMIN_REASON_EXISTS)
        return 0;
    if (zqadmin_protobj_attachacl(ctx, "/Quorvex", acl, rsp.out()) != 1)
        return 0;
    if (hvadmin_objectspace_delete(ctx, "/Quorvex", rsp.out()) != 1 &&
        zqadmin_response_getreason(rsp.get()) != HVADMIN_REASON_NOT_FOUND)
        return 0;
    return 1;
}

/* Logs in as an upgrade would, with the password from $ZQ_ADMIN_PASSWORD;
 * changes nothing. */
int checkLogin(const char *admin)
{
    const char *password = getenv("ZQ_ADMIN_PASSWORD");
    if (password == nullptr || *password == '\0') {
        fputs("policystore: ZQ_ADMIN_PASSWORD is not set\n", stderr);
        return 1;
    }
    Context ctx;
    Response rsp;
    int result = zqadmin_context_createdefault(admin, password, ctx.out(), rsp.out());
    ctx.reset();
    if (result == 1)
        printf("policystore: %s logged in\n", admin);
    return finish(result, rsp.get());
}

/* Whether a server task for the server would find it: the task is sent
 * inside a batch that is then undone, so the store matches the name by its
 * own rules and keeps nothing. */
int serverKnown(const char *server)
{
    Context ctx;
    Response rsp;
    if (hvadmin_context_local(ctx.out(), rsp.out()) != 1)
        return finish(0, rsp.get());
    int result = hvadmin_batch_begin(ctx.get(), rsp.out());
    if (result == 1) {
        result = zqadmin_server_performtask(ctx.get(), server, "probe", nullptr, nullptr, nullptr,
                                            nullptr, rsp.out());
        Response end;
        hvadmin_batch_end(ctx.get(), 0, end.out());
    }
    ctx.reset();
    if (result == 1)
        printf("policystore: %s is known\n", server);
    return finish(result, rsp.get());
}

/* The host's own objects into a new file: made here, so that nothing
 * planted at the path is written through, and flushed to disk before the
 * command says it is done; removed again when the copy fails. */
int exportHost(const char *host, const char *server, const char *file)
{
    int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "policystore: %s: %s\n", file, strerror(errno));
        return 1;
    }
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        close(fd);
        unlink(file);
        fprintf(stderr, "policystore: %s: %s\n", file, strerror(errno));
        return 1;
    }
    Context ctx;
    Response rsp;
    int result = hvadmin_context_local(ctx.out(), rsp.out());
    if (result == 1)
        result = hvadmin_host_export(ctx.get(), host, server, out, rsp.out());
    ctx.reset();
    bool written = result == 1 && fflush(out) == 0 && fsync(fileno(out)) == 0;
    int error = errno;
    bool closed = fclose(out) == 0;
    if (result == 1 && (!written || !closed)) {
        unlink(file);
        fprintf(stderr, "policystore: %s: %s\n", file, strerror(written ? errno : error));
        return 1;
    }
    if (result != 1)
        unlink(file);
    return finish(result, rsp.get());
}

/* Puts a host copy back; exit 3 when the host's objects are not those of
 * `after` (another program changed them), which changes nothing. */
int restoreHost(const char *file, const char *after)
{
    FILE *copy = fopen(file, "re");
    if (copy == nullptr) {
        fprintf(stderr, "policystore: %s: %s\n", file, strerror(errno));
        return 1;
    }
    FILE *expected = after ? fopen(after, "re") : nullptr;
    if (after && expected == nullptr) {
        fprintf(stderr, "policystore: %s: %s\n", after, strerror(errno));
        fclose(copy);
        return 1;
    }
    Context ctx;
    Response rsp;
    int result = hvadmin_context_local(ctx.out(), rsp.out());
    if (result == 1)
        result = hvadmin_host_restore(ctx.get(), copy, expected, rsp.out());
    ctx.reset();
    fclose(copy);
    if (expected)
        fclose(expected);
    bool changed = result != 1 && zqadmin_response_getreason(rsp.get()) == HVADMIN_REASON_CHANGED;
    int status = finish(result, rsp.get());
    if (status == 0)
        printf("policystore: the objects of %s are put back\n", file);
    return changed ? 3 : status;
}

/* Runs one store command inside one transaction. */
int storeCommand(const std::string &command, int argc, char **argv)
{
    auto arg = [&](int i) -> const char * { return i < argc ? argv[i] : nullptr; };
    bool fits = (command == "show" && argc == 0) ||
                (command == "set-password" && argc <= 1) ||
                (command == "old-default-acl" && argc == 0) ||
                ((command == "add-acl" || command == "remove-acl" ||
                  command == "remove-objectspace" || command == "remove-group") && argc == 1) ||
                ((command == "add-group" || command == "set-group-dn") &&
                 (argc == 1 || argc == 2));
    if (!fits)
        return usage();

    std::string password;
    const char *admin = arg(0) ? arg(0) : kAdmin;
    if (command == "set-password") {
        password = readPassword(admin);
        if (password.empty()) {
            fputs("policystore: no password on standard input\n", stderr);
            return 1;
        }
    }

    Context ctx;
    Response rsp;
    if (hvadmin_context_local(ctx.out(), rsp.out()) != 1) {
        forget(password);
        return finish(0, rsp.get());
    }

    int result;
    Response end;
    zqadmin_response_t *report = rsp.get();
    if (command == "show") {
        result = hvadmin_store_show(ctx.get(), stdout, rsp.out());
        report = rsp.get();
    } else if (hvadmin_batch_begin(ctx.get(), rsp.out()) != 1) {
        result = 0;
        report = rsp.get();
    } else {
        zqadmin_context_t *c = ctx.get();
        if (command == "set-password")
            result = hvadmin_admin_setpassword(c, admin, password.c_str(), rsp.out());
        else if (command == "old-default-acl")
            result = oldDefaultAcl(c, rsp);
        else if (command == "add-acl")
            result = zqadmin_acl_create(c, arg(0), rsp.out());
        else if (command == "remove-acl")
            result = zqadmin_acl_delete(c, arg(0), rsp.out());
        else if (command == "remove-objectspace")
            result = hvadmin_objectspace_delete(c, arg(0), rsp.out());
        else if (command == "remove-group")
            result = hvadmin_group_delete(c, arg(0), rsp.out());
        else if (command == "add-group")
            result = zqadmin_group_create2(c, arg(0), arg(1), arg(0), nullptr, rsp.out());
        else
            result = hvadmin_group_setdn(c, arg(0), arg(1), rsp.out());
        report = rsp.get();
        /* A batch that cannot be kept fails the command with its own words. */
        if (hvadmin_batch_end(c, result == 1, end.out()) != 1 && result == 1) {
            report = end.get();
            result = 0;
        }
    }
    forget(password);
    ctx.reset();
    return finish(result, report);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    if (command == "init")
        return argc == 2 ? init() : usage();
    if (command == "check-login")
        return argc <= 3 ? checkLogin(argc == 3 ? argv[2] : kAdmin) : usage();
    if (command == "server-known")
        return argc == 3 ? serverKnown(argv[2]) : usage();
    if (command == "export-host")
        return argc == 5 ? exportHost(argv[2], argv[3], argv[4]) : usage();
    if (command == "restore-host")
        return argc == 3 || argc == 4 ? restoreHost(argv[2], argc == 4 ? argv[3] : nullptr) : usage();
    return storeCommand(command, argc - 2, argv + 2);
}
