// A scratch file for the fuzz targets that read or edit files.
#ifndef ZQ_FUZZ_SCRATCH_FILE_H
#define ZQ_FUZZ_SCRATCH_FILE_H

#include <cstdlib>
#include <string>
#include <unistd.h>

// A file of this process alone: removed from /tmp at once and reached
// through its descriptor, so that no run leaves one behind.
inline std::string scratchPath()
{
    static std::string path;
    if (path.empty()) {
        char name[] = "/tmp/stzfuzzXXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            abort();
        unlink(name);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    return path;
}

#endif
