#include "durable.h"
#include "paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace upgrade {

bool syncPath(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool writeFileDurably(const std::string &path, const std::string &bytes, std::string &error)
{
    std::string temp = path + ".new";
    /* A new file left by a killed run is ours to drop; whatever else stands
     * there (a link someone planted) is removed, never written through. */
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = temp + ": " + strerror(errno);
        return false;
    }
    const char *data = bytes.data();
    size_t left = bytes.size();
    bool ok = true;
    while (ok && left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    ok = ok && fsync(fd) == 0;
    int saved = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    else if (ok && !syncPath(folderOf(path)))
        ok = false;
    if (!ok) {
        error = path + ": " + strerror(errno ? errno : saved);
        unlink(temp.c_str());
    }
    return ok;
}

} // namespace upgrade
