/*
 * wholeio.h - all of a read or a write at an offset, for the libraries here
 * that edit files in place (the stanza library's tail move, the recovery
 * record): retried after a signal and after a short transfer; false, with
 * errno set, on an error or when the file ends first (EIO).
 */
#ifndef ZQ_WHOLEIO_H
#define ZQ_WHOLEIO_H

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

namespace zqio {

/* transfer is pread, pwrite, or a function of the same shape (a test seam
 * may fail a write before it reaches pwrite). */
template <typename Byte, typename Transfer>
bool wholeAt(Transfer transfer, int fd, Byte *p, size_t len, off_t offset)
{
    while (len > 0) {
        ssize_t n = transfer(fd, p, len, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

} // namespace zqio

#endif /* ZQ_WHOLEIO_H */
