/*
 * Lays out which files an upgrade from a given release touches and which programs it runs, and
 * runs such programs one at a time. workFor only fills lists and starts nothing. runProgram and
 * runSystem both end in spawnAndWait, which blocks until the child has closed its output and
 * ended, then returns the output, exit status and time taken. They differ in environment, in how
 * the program is found and in what becomes of its error output.
 */
#include "steps.h"
#include "paths.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program.
extern char **environ;

namespace upgrade {

namespace {

/* The environment of a step: ours, with the store named. */
std::vector<std::string> stepEnvironment(const Options &options)
{
    // An inherited ZQ_POLICY_STORE is dropped first, so the child sees one value at most and none
    // when options.store is empty. The 16 characters compared include the "=", which spares longer
    // names that begin alike.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "ZQ_POLICY_STORE=", 16) != 0)
            env.push_back(*e);
    if (!options.store.empty())
        env.push_back("ZQ_POLICY_STORE=" + options.store);
    return env;
}

// The pointers borrow from `strings`, which must stay alive and unchanged until the spawn. The
// closing null marks the end of the array for posix_spawn.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (auto &s : strings)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

/* Starts the program with standard input from /dev/null and both output
 * streams into one pipe, and reads it to its end. */
RunOutcome spawnAndWait(const std::string &path, std::vector<std::string> argv,
                        std::vector<std::string> env, bool search, bool passThrough,
                        bool mergeStderr)
{
    RunOutcome outcome;
    auto start = std::chrono::steady_clock::now();
    int pipefd[2];
    // Close-on-exec keeps both pipe ends out of the new program; the duplicates made on 1 and 2
    // below do not carry the flag and stay open.
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        outcome.output = std::string("pipe: ") + strerror(errno) + "\n";
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    // Without merging, the child's error output goes to the driver's own standard error and is not
    // captured.
    if (mergeStderr)
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    std::vector<char *> args = pointers(argv);
    std::vector<char *> envp = pointers(env);
    /* A program starts as if from a shell: every signal at its default
     * and none blocked, whatever the driver ignores or blocks itself. */
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int rc = search ? posix_spawnp(&pid, path.c_str(), &actions, &attributes, args.data(), envp.data())
                    : posix_spawn(&pid, path.c_str(), &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or the read loop would never see the
    // end of the pipe.
    close(pipefd[1]);
    // posix_spawn returns the error number instead of setting errno, so the message is made from
    // rc.
    if (rc != 0) {
        close(pipefd[0]);
        outcome.output = "cannot start " + path + ": " + strerror(rc) + "\n";
        if (passThrough)
            fputs(outcome.output.c_str(), stderr);
        return outcome;
    }
    char buffer[65536];
    // Reading comes before waitpid because a child that fills the pipe would block and never exit.
    // The end arrives when every process holding the write end has closed it, including any the
    // program left behind.
    for (;;) {
        ssize_t n = read(pipefd[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        outcome.output.append(buffer, static_cast<size_t>(n));
        if (passThrough) {
            // Even the child's standard output is echoed to standard error, so none of it mixes
            // with what the driver prints on standard output.
            fwrite(buffer, 1, static_cast<size_t>(n), stderr);
            fflush(stderr);
        }
    }
    close(pipefd[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention: exit 3 gives 3, and death by signal 9 gives 137.
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

} // namespace

std::string programPath(const Options &options, const std::string &program)
{
    return options.programs + "/" + program;
}

// A release other than 3.7 or 3.8 gets empty lists. Files and steps depend on the same options, so
// a new step that writes another file needs an entry in both.
Work workFor(const Options &options, Release release)
{
    Work work;
    work.release = release;
    if (release == Release::R38) {
        // The new file sits beside the old one under a hidden name: /etc/q/quorvexd.conf gives
        // /etc/q/.quorvexd.conf.quorvex-upgrade-new.
        work.newConf = folderOf(options.quorvexdConf) + "/." + baseOf(options.quorvexdConf) +
                       ".quorvex-upgrade-new";
        work.files.push_back({"quorvexd.conf", options.quorvexdConf, true, true, false, false});
        work.steps.push_back({"confcarry38", {options.quorvexdConf, work.newConf},
                              "confcarry38: rewrite quorvexd.conf into the 3.9 layout", false});
    } else if (release == Release::R37) {
        work.files.push_back({"viduviv.conf", options.viduvivConf, false, false, false, false});
        work.files.push_back({"zq.conf", options.zqConf, false, false, false, false});
        work.files.push_back({"quorvexd.conf", options.quorvexdConf, true, false, false, false});
        work.files.push_back({"policy store", shownStore(options.store), true, true, true, false});
        if (!options.junctions.empty())
            work.files.push_back({"3.7 backup", options.junctions, false, false, false, false});
        work.steps.push_back({"confcarry37",
                              {options.viduvivConf, options.zqConf, options.quorvexdConf},
                              "confcarry37: carry the 3.7 settings into quorvexd.conf", false});
        work.steps.push_back({"policyseed_tool", {"-h", options.host},
                              "policyseed_tool: upgrade the policy database, then configure "
                              "the server of host " + options.host, true});
        // The import comes last because policyseed_tool configures the server that receives the
        // junctions. Without a junctions file the plan has two steps instead of three, and no "3.7
        // backup" entry.
        if (!options.junctions.empty())
            work.steps.push_back({"backfill_tool",
                                  {"-s", options.server, "-f", options.junctions, "-v",
                                   options.backupVersion},
                                  "backfill_tool: import the junctions of the 3.7 backup into " +
                                      options.server, true});
    }
    return work;
}

RunOutcome runProgram(const Options &options, const std::string &program,
                      const std::vector<std::string> &args, bool quiet)
{
    // The full path serves as argv[0] too, and PATH is not searched. `quiet` stops only the echo;
    // the output is still captured.
    std::vector<std::string> argv{programPath(options, program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawnAndWait(argv[0], argv, stepEnvironment(options), false, !quiet, true);
}

// Looks argv[0] up in PATH and passes the environment on unchanged. Standard error is left out of
// the captured output, so a caller can parse it. argv must not be empty.
RunOutcome runSystem(const std::vector<std::string> &argv)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    return spawnAndWait(argv[0], argv, env, true, false, false);
}

} // namespace upgrade
