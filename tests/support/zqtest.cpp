/*
 * Supports tests that run real programs and then inspect what these leave behind: output, files,
 * names in a folder, memory. The largest part is runProgram, which builds the child's arguments
 * and environment, forks, serves the three pipes from one poll loop and reaps the child;
 * straceWorks is built on it. A file, pipe or scratch folder that cannot be had is recorded as a
 * gtest failure, not thrown, so callers go on with an empty or default result. Nothing is kept
 * between calls, except that SIGPIPE stays ignored in the test process once runProgram has forked.
 */
#include "zqtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zqtest {

ScratchDir::ScratchDir()
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, hence the writable,
    // null-terminated copy of the pattern below.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zqtest.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = buffer.data();
}

// A non-zero return stops the nftw walk, so the first entry that cannot be removed leaves the rest
// in place.
static int removeOne(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

ScratchDir::~ScratchDir()
{
    if (!path_.empty()) {
        // A test may have taken its own permissions off the folder; without them the walk could
        // not list or empty it.
        chmod(path_.c_str(), 0700);
        // FTW_DEPTH visits the contents before their folder, because remove() fails on a folder
        // that is not empty. FTW_PHYS removes symbolic links themselves and never walks into their
        // targets.
        nftw(path_.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
    }
}

std::string ScratchDir::file(const std::string &name) const { return path_ + "/" + name; }

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string &path, const std::string &bytes, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    // ASSERT_GE returns from this function only; the calling test goes on, marked as failed.
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    // The mode given to open is cut by the umask and ignored for a file that already exists;
    // fchmod sets it exactly in both cases.
    fchmod(fd, mode);
    size_t done = 0;
    // write may take fewer bytes than asked, so go on from where it stopped. With no bytes the
    // loop is skipped and the file stays empty.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0) << path << ": " << strerror(errno);
        done += static_cast<size_t>(n);
    }
    close(fd);
}

bool fileExists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string sourceFile(const std::string &relative)
{
    const char *root = getenv("ZQ_SOURCE_DIR");
    return std::string(root ? root : ZQ_SOURCE_DIR_BUILT) + "/tests/" + relative;
}

std::string exampleFile(const std::string &relative)
{
    return sourceFile("../examples/" + relative);
}

std::string folderOf(const std::string &path)
{
    // Without a '/' rfind gives npos and the whole path comes back; "/a" gives an empty string.
    return path.substr(0, path.rfind('/'));
}

RunResult runProgram(const std::string &path, const std::vector<std::string> &args,
                     const RunOptions &options)
{
    RunResult result;
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argStrings)
        argv.push_back(const_cast<char *>(a.c_str()));
    // execve needs the closing null. The pointers lead into argStrings, which must not change from
    // here on.
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // An inherited entry goes when its name is unset or replaced, so no name appears twice.
        // The extra entries are appended afterwards, so a name in both lists ends up set.
        bool drop = false;
        for (auto &u : options.unsetEnv)
            drop = drop || u == name;
        for (auto &x : options.extraEnv)
            drop = drop || x.substr(0, x.find('=')) == name;
        if (!drop)
            envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), options.extraEnv.begin(), options.extraEnv.end());
    std::vector<char *> envp;
    for (auto &e : envStrings)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The copies on 0, 1 and 2 remain. If the child kept in[1], it would never see the end of
        // its own standard input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0)
            _exit(126);
        if (options.fileSizeLimit >= 0) {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(path.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. _exit keeps the child from running the test process's
        // exit handlers or flushing its buffers a second time.
        _exit(127);
    }
    // The parent must drop the child's ends: while it held out[1] or err[1], the reads below would
    // never report end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A program may exit without reading all its input; the write then fails with EPIPE instead of
    // killing the test process.
    signal(SIGPIPE, SIG_IGN);
    size_t fed = 0;
    if (options.stdinText.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    // poll passes over entries whose descriptor is -1, which is how a finished pipe is marked. The
    // counter covers the two outputs only.
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int open = 2;
    while (open > 0 || fds[2].fd >= 0) {
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buffer[65536];
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = fed < options.stdinText.size()
                            ? write(fds[2].fd, options.stdinText.data() + fed,
                                    options.stdinText.size() - fed)
                            : 0;
            if (n > 0)
                fed += static_cast<size_t>(n);
            if (n <= 0 || fed == options.stdinText.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // Exit status 3 gives 3; death by signal 9 gives 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

bool processMemoryHolds(pid_t pid, const std::string &bytes)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0) {
        ADD_FAILURE() << "cannot read the memory of process " << pid;
        if (mem >= 0)
            close(mem);
        return false;
    }
    bool found = false;
    std::string line;
    std::vector<char> chunk;
    while (!found && std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r')
            continue;
        if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
            continue;
        /* Reservations of a gigabyte or more are a sanitizer's shadow
         * memory, mapped but never written by the program itself. */
        if (end - start >= (1ul << 30))
            continue;
        /* Read in overlapping chunks so that a copy across two is seen. */
        const size_t size = 1 << 20;
        for (unsigned long at = start; !found && at < end; at += size) {
            // A match that starts in this step is read whole: with 16 bytes sought, 1048592 are
            // read, so a copy at offset 1048570 is seen although it crosses the 1048576 boundary.
            size_t want = std::min<unsigned long>(size + bytes.size(), end - at);
            chunk.resize(want);
            ssize_t got = pread(mem, chunk.data(), want, static_cast<off_t>(at));
            // A range that cannot be read is given up, and the search goes on with the next
            // mapping.
            if (got <= 0)
                break;
            found = std::search(chunk.begin(), chunk.begin() + got, bytes.begin(), bytes.end()) !=
                    chunk.begin() + got;
        }
    }
    close(mem);
    return found;
}

bool straceWorks()
{
    // Where strace is not installed the child exits with 127, so this gives false as well.
    return runProgram("/usr/bin/strace", {"-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
}

std::set<std::string> namesIn(const std::string &folder)
{
    std::set<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

} // namespace zqtest
