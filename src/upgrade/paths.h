/*
 * paths.h - the folder and the last name of a path, as dirname(1) and
 * basename(1) give them for the paths quorvex-upgrade handles (no trailing
 * slashes).
 */
#ifndef QUORVEX_UPGRADE_PATHS_H
#define QUORVEX_UPGRADE_PATHS_H

#include <string>

namespace upgrade {

inline std::string folderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string baseOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace upgrade

#endif /* QUORVEX_UPGRADE_PATHS_H */
