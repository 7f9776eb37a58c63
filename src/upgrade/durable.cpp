#include "durable.h"
#include "fileio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace upgrade {

bool syncPath(const std::string &path)
{
    zqio::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid() && zqio::syncFile(fd.get());
}

bool writeFileDurably(const std::string &path, const std::string &bytes, std::string &error)
{
    /* A ".new" left by a killed run is ours to drop; create removes it
     * (whatever stands there, a link someone planted included), never
     * writing through it. */
    zqio::NewFile out;
    bool ok = out.create(path, 0600, path + ".new") &&
              zqio::writeAt(out.fd(), bytes.data(), bytes.size(), 0) &&
              out.commit(zqio::NewFile::REPLACE);
    if (!ok)
        error = path + ": " + strerror(errno);
    return ok;
}

} // namespace upgrade
