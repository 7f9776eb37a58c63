/*
 * Decides whether a path may be relied on, by owner and write permission, and answers with an
 * empty text or the first reason against it. The folder checks first walk the path as given,
 * looking for links, then resolve it and walk the real folders up to the root. Both walks are
 * needed, because resolving removes the links from the path. The checks keep no state between
 * calls and change nothing on disk.
 */
#include "trust.h"
#include "paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace upgrade {

namespace {

std::string modeText(mode_t mode)
{
    char text[16];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

/* Symbolic links met on the way as given, before anything is resolved:
 * one that another user owns could be pointed elsewhere at any time. */
std::string untrustedLinks(const std::string &path)
{
    uid_t me = geteuid();
    std::string prefix;
    size_t at = 0;
    while (at < path.size()) {
        // Searching from at + 1 skips the slash that ended the previous prefix: "/a/b" gives "/a",
        // then "/a/b".
        size_t slash = path.find('/', at + 1);
        prefix = path.substr(0, slash == std::string::npos ? path.size() : slash);
        at = slash == std::string::npos ? path.size() : slash;
        if (prefix.empty())
            continue;
        struct stat st;
        // A missing part ends the walk without a complaint; the callers' realpath reports it.
        if (lstat(prefix.c_str(), &st) != 0)
            break;
        if (S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != me)
            return prefix + " is a symbolic link owned by user " + std::to_string(st.st_uid) +
                   ", who could point it anywhere";
    }
    return {};
}

/* Every folder above the resolved path: root's or ours, and not writable
 * by others unless sticky. */
std::string untrustedAbove(const std::string &resolved)
{
    uid_t me = geteuid();
    std::string folder = resolved;
    while (folder != "/") {
        // Moves up before looking, so the resolved path itself is left to the caller and "/" is
        // still examined before the loop ends.
        folder = folderOf(folder);
        struct stat st;
        if (lstat(folder.c_str(), &st) != 0)
            return folder + ": " + strerror(errno);
        if (st.st_uid != 0 && st.st_uid != me)
            return folder + " belongs to user " + std::to_string(st.st_uid) +
                   ", who could change what it holds";
        // 022 is the write bit of group and other: mode 1777 passes because of the sticky bit,
        // 0775 is refused.
        if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
            return folder + " may be written by others (mode " + modeText(st.st_mode) + ")";
    }
    return {};
}

} // namespace

std::string untrustedStat(const std::string &path, const struct stat &st, bool folder)
{
    if (S_ISLNK(st.st_mode))
        return path + " is a symbolic link";
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return path + (folder ? " is not a folder" : " is not a regular file");
    // Stricter than for the folders above: root's ownership is not enough when another user runs
    // the program, and a sticky bit excuses nothing.
    if (st.st_uid != geteuid())
        return path + " belongs to user " + std::to_string(st.st_uid) + ", not to user " +
               std::to_string(geteuid()) + " who runs quorvex-upgrade";
    if ((st.st_mode & 022) != 0)
        return path + " may be written by others (mode " + modeText(st.st_mode) + ")";
    return {};
}

std::string untrustedFolder(const std::string &path)
{
    std::string why = untrustedLinks(path);
    if (!why.empty())
        return why;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return path + ": " + strerror(errno);
    struct stat st;
    if (lstat(resolved, &st) != 0)
        return std::string(resolved) + ": " + strerror(errno);
    why = untrustedStat(path, st, true);
    return why.empty() ? untrustedAbove(resolved) : why;
}

// Looks at the file alone, so its folder must have passed untrustedFolder first.
std::string untrustedFile(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return path + ": " + strerror(errno);
    return untrustedStat(path, st, false);
}

std::string untrustedParent(const std::string &path)
{
    std::string probe = path;
    struct stat st;
    // Climbs only while the name does not exist: for "/a/b/c" with just "/a" present it stops at
    // "/a". A dangling link counts as existing here, and realpath then fails on it.
    while (lstat(probe.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return probe + ": " + strerror(errno);
        if (probe == "/" || probe == ".")
            return path + ": no folder on its way exists";
        probe = folderOf(probe);
    }
    std::string why = untrustedLinks(probe);
    if (!why.empty())
        return why;
    char resolved[PATH_MAX];
    if (realpath(probe.c_str(), resolved) == nullptr)
        return probe + ": " + strerror(errno);
    if (lstat(resolved, &st) != 0)
        return std::string(resolved) + ": " + strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return probe + " is not a folder";
    // Root's folders and sticky ones are accepted here, unlike in untrustedStat, since the new
    // folder is only made inside this one.
    uid_t me = geteuid();
    if (st.st_uid != 0 && st.st_uid != me)
        return probe + " belongs to user " + std::to_string(st.st_uid) +
               ", who could change what it holds";
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
        return probe + " may be written by others (mode " + modeText(st.st_mode) + ")";
    return untrustedAbove(resolved);
}

} // namespace upgrade
