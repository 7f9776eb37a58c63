/*
 * confcarry38lib.cpp - the 3.8 to 3.9 quorvexd.conf rewriter: the pass.
 *
 * The rules and their blocks are data (confcarry38rules.h); finding the
 * lines they can touch is the skip search's job (skipsearch.h).  Here: the
 * input window, the output queue, the remembered password line, the few
 * rules that need code of their own, and opening and finishing the files.
 */
#include "confcarry38lib.h"
#include "confcarry38rules.h"
#include "skipsearch.h"
#include "fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

/* The name 3.9 gives post-max-read (rule 2). */
const char kRenamedPostMaxRead[] = "request-body-max-read";

/* A 1024-byte line buffer holds at most 1023 bytes and the terminator. */
const size_t kPieceMax = 1023;
const size_t kInSize = 128 * 1024;
const size_t kOutSize = 128 * 1024;
const int kPendingMax = 64;
const uint64_t kSyncStep = 4 * 1024 * 1024;
const size_t kSlack = 8;

/* "hv-user-pwd = " + the rest of a piece (at most 1022 bytes) + "\n". */
const size_t kPasswordMax = 14 + kPieceMax + 1;

/* The pass's buffers come from malloc, not new: where memory runs out the
 * run fails with a cause line.  (libstdc++'s non-throwing new throws inside,
 * and a process short of memory may have no room left for the exception
 * either, which ends it with an abort.) */
struct FreeBuffer {
    void operator()(char *p) const { free(p); }
};
using Buffer = std::unique_ptr<char[], FreeBuffer>;

/* The input window: a buffer of the input with the bytes not yet passed
 * on.  [keepFrom, start) has been read and is to be copied unchanged. */
struct Input {
    int fd = -1;
    /* kSlack zeroed bytes on each side of the buffer, so that checking an
     * anchor near a key may load whole words there (see anchorAt). */
    Buffer store{static_cast<char *>(calloc(kSlack + kInSize + kSlack, 1))};
    char *const buf = store ? store.get() + kSlack : nullptr;
    size_t start = 0;    /* first byte not yet taken as a piece */
    size_t end = 0;      /* end of the bytes read so far */
    size_t keepFrom = 0;
    bool eof = false;
    int error = 0;       /* errno of a failed read, else 0 */
    unsigned moves = 0;  /* how often the window has moved or grown */
    size_t scan = 0;     /* the search goes on from max(scan, start) */
};

/* The output queue: runs of the input window and texts in buf, written
 * with one writev per buffer's worth. */
struct Output {
    int fd = -1;
    Buffer buf{static_cast<char *>(malloc(kOutSize))};
    size_t used = 0;
    struct iovec pending[kPendingMax];
    int npending = 0;
    bool lastInBuf = false; /* the last queued piece ends at buf + used */
    int error = 0;          /* errno of a failed write, else 0 */
    bool syncAhead = false; /* a new file that will be fsync-ed */
    uint64_t written = 0;
    uint64_t startedTo = 0; /* disk writes started for [0, startedTo) */
};

/* The remembered password line: empty until an uncommented bind-pwd. */
struct Password {
    char line[kPasswordMax];
    size_t size = 0;
};

struct Pass {
    Input in;
    Output out;
    Password password;
    bool failed() const { return in.error != 0 || out.error != 0; }
};

/* Writes the pending pieces with as few calls as the system allows. */
void flushOut(Output &o)
{
    struct iovec *next = o.pending;
    int left = o.npending;
    while (left > 0 && o.error == 0) {
        ssize_t done = writev(o.fd, next, left);
        if (done < 0) {
            if (errno != EINTR)
                o.error = errno;
            continue;
        }
        size_t written = static_cast<size_t>(done);
        o.written += written;
        while (left > 0 && written >= next->iov_len) {
            written -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + written;
            next->iov_len -= written;
        }
    }
    o.npending = 0;
    o.lastInBuf = false;
    o.used = 0;
    /* Start the disk writes of what is done while the pass goes on, so
     * that the final fsync waits only for the last stretch.  Measured on a
     * 64 MiB dense input written to disk (ext4, virtio; wall time, medians
     * of 7): 0.32 s with it, 0.40 s without. */
#ifdef SYNC_FILE_RANGE_WRITE
    if (o.syncAhead && o.written - o.startedTo >= kSyncStep) {
        sync_file_range(o.fd, static_cast<off_t>(o.startedTo), static_cast<off_t>(o.written - o.startedTo),
                        SYNC_FILE_RANGE_WRITE);
        o.startedTo = o.written;
    }
#endif
}

/* Queues data for the output.  Long runs of copied lines are queued where
 * they lie in the input window (flushed before it moves); short texts are
 * copied into the output buffer, since they may not outlive the call. */
void put(Output &o, const char *data, size_t n)
{
    if (n == 0)
        return;
    bool direct = n >= kOutSize / 4;
    if (o.npending >= kPendingMax - 1 || (!direct && n > kOutSize - o.used))
        flushOut(o);
    if (!direct) {
        char *at = o.buf.get() + o.used;
        memcpy(at, data, n);
        o.used += n;
        /* Texts queued one after another go out as one piece. */
        if (o.lastInBuf) {
            o.pending[o.npending - 1].iov_len += n;
            return;
        }
        data = at;
    }
    o.lastInBuf = !direct;
    o.pending[o.npending].iov_base = const_cast<char *>(data);
    o.pending[o.npending].iov_len = n;
    ++o.npending;
}

void put(Output &o, std::string_view text)
{
    put(o, text.data(), text.size());
}

/* Each rule's block as one text, joined once: one put per block instead
 * of one per row, which counted where many lines insert a block. */
std::string_view joinedBlock(const rule38_t &rule)
{
    static const auto joined = [] {
        std::array<std::string, kRule38Count + 1> built;
        for (const rule38_t &r : kRules38)
            for (size_t i = 0; i < r.blockSize; ++i)
                built[r.number] += r.block[i];
        return built;
    }();
    return joined[rule.number];
}

void putBlock(Output &o, const rule38_t &rule)
{
    put(o, joinedBlock(rule));
}

/* Queues the bytes read so far that are copied unchanged. */
void putKept(Pass &p, size_t upTo)
{
    put(p.out, p.in.buf + p.in.keepFrom, upTo - p.in.keepFrom);
    p.in.keepFrom = upTo;
}

/* Moves the bytes not yet taken to the front and reads more after them. */
void refill(Pass &p)
{
    Input &in = p.in;
    putKept(p, in.start);
    /* The queued runs point into the window about to move. */
    flushOut(p.out);
    in.keepFrom = 0;
    size_t left = in.end - in.start;
    memmove(in.buf, in.buf + in.start, left);
    in.start = 0;
    in.end = left;
    in.scan = 0;
    ++in.moves;
    while (!in.eof && !p.failed() && in.end < kInSize) {
        ssize_t got = read(in.fd, in.buf + in.end, kInSize - in.end);
        if (got < 0) {
            if (errno != EINTR)
                in.error = errno;
        } else if (got == 0) {
            in.eof = true;
        } else {
            in.end += static_cast<size_t>(got);
            return;
        }
    }
}

/*
 * The next piece: up to and including a newline, at most 1023 bytes, or
 * what is left before the end of the input.  The pointer stays valid until
 * the next call.  False at the end of the input or after a failure.
 */
bool nextPiece(Pass &p, const char *&piece, size_t &len)
{
    Input &in = p.in;
    for (;;) {
        size_t avail = in.end - in.start;
        size_t span = avail < kPieceMax ? avail : kPieceMax;
        const char *at = in.buf + in.start;
        const char *nl = static_cast<const char *>(memchr(at, '\n', span));
        if (nl != nullptr)
            len = static_cast<size_t>(nl - at) + 1;
        else if (span == kPieceMax || (in.eof && avail > 0))
            len = span;
        else if (in.eof || p.failed())
            return false;
        else {
            refill(p);
            continue;
        }
        piece = at;
        in.start += len;
        return true;
    }
}

/* ---- Matching --------------------------------------------------------- */

/* An anchor's bytes on either side of its key, as words compared under a
 * mask: up to 8 before the key and up to 8 after it.  Most keys found in
 * comments are near-misses that differ there, so they cost two loads and
 * no call.  Measured (64 MiB in /dev/shm, processor time, medians of 9 on
 * a shared machine): near-miss comments 0.163 s with the masks, 0.168 s
 * with a memcmp of the whole anchor only; dense headers 0.098 s against
 * 0.104 s.  A small win, inside the run-to-run spread (0.146-0.182 s). */
struct Near {
    uint64_t before, beforeMask, after, afterMask;
    bool whole; /* the anchor is no more than those bytes and the key */
};

/* The search over the rules' keys, with each key's rule. */
struct Keys {
    skipsearch_t search;
    const rule38_t *rule[kSkipMaxKeys];
    size_t offset[kSkipMaxKeys]; /* where the key lies in its rule's anchor */
    Near near[kSkipMaxKeys];
};

uint64_t word(const char *at)
{
    uint64_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

/* The bytes around the key, laid out as they lie in the text, so that the
 * words compare in any byte order. */
Near nearOf(std::string_view anchor, size_t offset)
{
    char before[8] = {}, beforeMask[8] = {}, after[8] = {}, afterMask[8] = {};
    size_t nBefore = std::min<size_t>(8, offset);
    for (size_t i = 0; i < nBefore; ++i) {
        before[8 - nBefore + i] = anchor[offset - nBefore + i];
        beforeMask[8 - nBefore + i] = '\xff';
    }
    size_t rest = anchor.size() - offset - kSkipKeyLen;
    size_t nAfter = std::min<size_t>(8, rest);
    for (size_t i = 0; i < nAfter; ++i) {
        after[i] = anchor[offset + kSkipKeyLen + i];
        afterMask[i] = '\xff';
    }
    return {word(before), word(beforeMask), word(after), word(afterMask), offset <= 8 && rest <= 8};
}

const Keys &keys()
{
    static const Keys *k = [] {
        static Keys built;
        std::string_view list[kSkipMaxKeys];
        size_t count = 0;
        for (const rule38_t &rule : kRules38)
            if (!rule.key.empty()) {
                built.rule[count] = &rule;
                built.offset[count] = rule.anchor.find(rule.key);
                built.near[count] = nearOf(rule.anchor, built.offset[count]);
                list[count++] = rule.key;
            }
        if (!skipsearch_init(&built.search, list, count))
            abort(); /* the rules' own check rules this out */
        return &built;
    }();
    return *k;
}

/* Whether key `key`'s anchor lies around that key at `at` in the input
 * window.  The caller has made sure the whole anchor lies in the window;
 * the words just outside it are the window's slack or other bytes of the
 * buffer, and are masked out. */
bool anchorAt(const Keys &k, int key, const char *at)
{
    const Near &n = k.near[key];
    if (((word(at - 8) ^ n.before) & n.beforeMask) != 0 ||
        ((word(at + kSkipKeyLen) ^ n.after) & n.afterMask) != 0)
        return false;
    std::string_view anchor = k.rule[key]->anchor;
    return n.whole || memcmp(at - k.offset[key], anchor.data(), anchor.size()) == 0;
}

/* The number of the lowest bit set (bits is not 0). */
int lowestBit(uint32_t bits)
{
    return __builtin_ctz(bits);
}

/* The rules whose anchor lies at the key occurrence at `at` of the piece
 * that holds the keys in `found`.  The piece lies in the input window. */
uint32_t rulesAt(const Keys &k, std::string_view piece, size_t at, uint32_t found)
{
    uint32_t rules = 0;
    for (; found != 0; found &= found - 1) {
        int key = lowestBit(found);
        const rule38_t &rule = *k.rule[key];
        size_t offset = k.offset[key];
        if (at < offset)
            continue;
        size_t from = at - offset;
        bool fits = rule.match == RULE_IS ? from == 0 && piece.size() == rule.anchor.size()
                                          : from + rule.anchor.size() <= piece.size();
        if (fits && anchorAt(k, key, piece.data() + at))
            rules |= 1u << rule.number;
    }
    return rules;
}

/*
 * Whether a rule's anchor may lie around the keys `found` at hitAt of the
 * window, before its pieces are known: false when every such anchor would
 * start before the current piece (in.start) or differs from the window's
 * bytes.  Most keys in comments are near-misses, and so need no piece.
 */
bool anchorMayLieAt(const Keys &k, const Input &in, size_t hitAt, uint32_t found)
{
    for (; found != 0; found &= found - 1) {
        int key = lowestBit(found);
        size_t offset = k.offset[key];
        if (hitAt < in.start + offset)
            continue;
        if (hitAt - offset + k.rule[key]->anchor.size() > in.end)
            return true; /* not all read yet: the piece decides */
        if (anchorAt(k, key, in.buf + hitAt))
            return true;
    }
    return false;
}

/* The number of the first rule that matches the piece, else kNoRule38; the
 * first key lies at `keyAt` with the keys `found` (none when the piece was
 * reached by its "["). */
int firstMatch(const Keys &k, std::string_view piece, size_t keyAt, uint32_t found)
{
    uint32_t rules = found != 0 ? rulesAt(k, piece, keyAt, found) : 0;
    const char *end = piece.data() + piece.size();
    for (const char *at = skipsearch_find(&k.search, piece.data() + keyAt + 1, end, &found); at != nullptr;
         at = skipsearch_find(&k.search, at + 1, end, &found))
        rules |= rulesAt(k, piece, static_cast<size_t>(at - piece.data()), found);
    if (piece[0] == '[')
        for (const rule38_t &rule : kRules38)
            if (isStanzaRule38(rule) && piece == rule.anchor)
                rules |= 1u << rule.number;
    return rules == 0 ? kNoRule38 : lowestBit(rules);
}

/* ---- The rules that need code ----------------------------------------- */

/* Everything after the first "=" of the line (the matched anchors hold one). */
std::string_view rest(std::string_view line)
{
    size_t equals = line.find('=');
    return equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
}

bool hasHash(std::string_view line)
{
    return line.find('#') != std::string_view::npos;
}

/* The next piece for rules 1 and 15, which write it or drop it themselves;
 * false at the input's end. */
bool readFurther(Pass &p, std::string_view &line)
{
    const char *piece;
    size_t len;
    if (!nextPiece(p, piece, len))
        return false;
    p.in.keepFrom = p.in.start;
    line = std::string_view(piece, len);
    return true;
}

void applyOwnCode(Pass &p, const rule38_t &rule, std::string_view line)
{
    Output &o = p.out;
    std::string_view further;
    switch (rule.number) {
    case 1:
        put(o, "# REQUEST BODIES AND CACHING\n");
        for (int i = 0; i < 2 && readFurther(p, further); ++i) {
            put(o, further);
            put(o, "\n");
        }
        for (int i = 0; i < 5 && readFurther(p, further); ++i) {
        }
        putBlock(o, rule);
        break;
    case 2:
        if (!hasHash(line)) {
            put(o, kRenamedPostMaxRead);
            put(o, " = ");
            put(o, rest(line));
            putBlock(o, rule);
        }
        break;
    case 4:
        put(o, hasHash(line) ? rule.text : line);
        break;
    case 12:
        /* A commented bind-pwd is dropped and leaves the remembered line. */
        if (!hasHash(line)) {
            put(o, line);
            std::string_view value = rest(line);
            static const char prefix[] = "hv-user-pwd = ";
            Password &pw = p.password;
            memcpy(pw.line, prefix, sizeof prefix - 1);
            memcpy(pw.line + sizeof prefix - 1, value.data(), value.size());
            pw.size = sizeof prefix - 1 + value.size();
            pw.line[pw.size++] = '\n';
        }
        break;
    case 13:
        put(o, line);
        put(o, p.password.line, p.password.size);
        break;
    case 15:
        /* The comment and its 8 lines become one blank that starts the
         * next written line. */
        put(o, rule.text);
        for (int i = 0; i < 8 && readFurther(p, further); ++i) {
        }
        break;
    }
}

void applyRule(Pass &p, const rule38_t &rule, std::string_view line)
{
    switch (rule.action) {
    case BLOCK_BEFORE:
        putBlock(p.out, rule);
        put(p.out, line);
        break;
    case BLOCK_AFTER:
        put(p.out, line);
        putBlock(p.out, rule);
        break;
    case REPLACE:
        put(p.out, rule.text);
        break;
    case OWN_CODE:
        applyOwnCode(p, rule, line);
        break;
    }
}

/* ---- The pass ----------------------------------------------------------- */

/* The offset of the piece that holds the byte at `at`: pieces start after
 * each newline and every 1023 bytes within a line, counted from start,
 * which is a piece start. */
size_t pieceHolding(const Input &in, size_t at)
{
    std::string_view before(in.buf + in.start, at - in.start);
    size_t newline = before.rfind('\n');
    size_t lineStart = newline == std::string_view::npos ? in.start : in.start + newline + 1;
    return lineStart + (at - lineStart) / kPieceMax * kPieceMax;
}

/*
 * Whether the "[" at `at` of the window may start a stanza header a rule
 * matches: false when it starts no piece (a "[" inside a comment) or the
 * bytes there are no such header.  A key later in its piece is found on
 * its own.
 */
bool stanzaMayStartAt(const Input &in, size_t at)
{
    if (at != in.start && in.buf[at - 1] != '\n' && pieceHolding(in, at) != at)
        return false;
    for (const rule38_t &rule : kRules38) {
        if (!isStanzaRule38(rule))
            continue;
        if (at + rule.anchor.size() > in.end)
            return true; /* not all read yet: the piece decides */
        /* The headers end with a newline: most lines fail on that byte or
         * on the name's first letter, before any call. */
        const char *bytes = in.buf + at;
        size_t size = rule.anchor.size();
        if (bytes[size - 1] == '\n' && bytes[1] == rule.anchor[1] && memcmp(bytes, rule.anchor.data(), size) == 0)
            return true;
    }
    return false;
}

/*
 * The pass.  Between two pieces that hold a key or a "[", every piece is
 * copied unchanged without being looked at line by line: the skip search
 * and memchr find the next key or "[" in the window, a key whose anchor is
 * not around it is passed over, only the piece holding any other is tried
 * against the rules, and all before it joins the run of kept bytes.
 */
void runPass(Pass &p)
{
    Input &in = p.in;
    const Keys &k = keys();
    in.keepFrom = in.start;
    /* The first "[" at or after bracketFrom, or none (null), while the
     * window has not moved since (bracketMoves). */
    const char *bracket = nullptr;
    size_t bracketFrom = SIZE_MAX;
    unsigned bracketMoves = 0;
    while (!p.failed()) {
        const char *buf = in.buf;
        const char *end = buf + in.end;
        size_t pos = std::max(in.scan, in.start);
        const char *from = buf + pos;
        if (bracketMoves != in.moves || pos < bracketFrom || (bracket != nullptr && from > bracket)) {
            bracket = static_cast<const char *>(memchr(from, '[', static_cast<size_t>(end - from)));
            bracketFrom = pos;
            bracketMoves = in.moves;
        }
        /* The first key or "[", whichever comes first; a key that starts
         * before the "[" ends before bracket + kSkipKeyLen - 1. */
        const char *searchTo = bracket == nullptr ? end : std::min(end, bracket + kSkipKeyLen - 1);
        uint32_t found = 0;
        const char *hit = skipsearch_find(&k.search, from, searchTo, &found);
        if (hit == nullptr)
            hit = bracket;
        if (hit == nullptr) {
            if (in.eof) {
                in.start = in.end;
                break;
            }
            /* Keep all but the last, maybe incomplete, piece; a key may
             * run on into the bytes still to be read. */
            in.start = pieceHolding(in, in.end);
            refill(p);
            continue;
        }
        size_t hitAt = static_cast<size_t>(hit - buf);
        if (found != 0 ? !anchorMayLieAt(k, in, hitAt, found) : !stanzaMayStartAt(in, hitAt)) {
            in.scan = hitAt + 1;
            continue;
        }
        in.start = pieceHolding(in, hitAt);
        size_t keyAt = hitAt - in.start;
        const char *piece;
        size_t len;
        if (!nextPiece(p, piece, len))
            break;
        std::string_view line(piece, len);
        int number = keyAt < len ? firstMatch(k, line, keyAt, found) : kNoRule38;
        if (number == kNoRule38)
            continue;
        putKept(p, in.start - len);
        in.keepFrom = in.start;
        applyRule(p, kRules38[number - 1], line);
    }
    putKept(p, in.start);
    flushOut(p.out);
}

/* ---- Opening and finishing the output ----------------------------------- */

/* Why the last call failed: "cannot read 'x.conf': Is a directory". */
char gCause[2 * PATH_MAX + 64];

/* The cause, made without allocating: it is also what a run that ran out
 * of memory says. */
void causeIs(const char *format, ...) __attribute__((format(printf, 1, 2)));
void causeIs(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(gCause, sizeof gCause, format, args);
    va_end(args);
}

void setCause(const char *what, const char *path, int error)
{
    causeIs("cannot %s '%s': %s", what, path, strerror(error));
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isDeviceOrPipe(mode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode);
}

/* The new file's own name until it replaces the output: the next run over
 * the same output removes one that a kill left. */
std::string ownNameOf(const std::string &path)
{
    std::string folder = zqio::folderOf(path);
    std::string base = path.substr(path.find_last_of('/') + 1);
    return folder + "/." + base + ".confcarry38-new";
}

struct Target {
    const char *path = nullptr;
    zqio::Fd direct;      /* the output itself, written directly */
    zqio::NewFile fresh;  /* or the new file that replaces it at the end */
    bool replaces = false;
    int fd() const { return replaces ? fresh.fd() : direct.get(); }
};

/* The output carries the bind password: never more open for group and
 * other than the input, always readable and writable by its owner. */
mode_t outputMode(const struct stat &input)
{
    mode_t mask = umask(0);
    umask(mask);
    return ((input.st_mode & 0666) & ~mask) | 0600;
}

/*
 * Writing the existing output in place, where no new file can be made
 * beside it: a planted symlink is not followed, a wider mode is narrowed
 * for group and other before anything is written, then it is emptied.
 */
bool openInPlace(Target &out, const struct stat &input)
{
    out.direct.reset(open(out.path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!out.direct.valid()) {
        setCause("open", out.path, errno);
        return false;
    }
    struct stat st;
    if (fstat(out.fd(), &st) != 0) {
        setCause("open", out.path, errno);
        return false;
    }
    if (sameFile(st, input)) {
        causeIs("cannot write '%s': it is the input", out.path);
        return false;
    }
    if (!S_ISREG(st.st_mode))
        return true;
    mode_t narrowed = st.st_mode & (0700 | (input.st_mode & 0077));
    if ((st.st_mode & 07777) != narrowed && fchmod(out.fd(), narrowed) != 0) {
        setCause("narrow the mode of", out.path, errno);
        return false;
    }
    /* Emptying an empty file is not done: on some file systems it makes
     * the close wait for the whole file to be flushed. */
    if (st.st_size != 0 && ftruncate(out.fd(), 0) != 0) {
        setCause("empty", out.path, errno);
        return false;
    }
    return true;
}

/*
 * Opens what the pass writes into.  A device or pipe at the path (or at
 * the end of a symlink there, as /dev/stdout is) is written directly.
 * Anything else at the path, a symlink included, is replaced at the end by
 * a new file made in the same folder (fileio.h), so that the old output
 * stays whole until the new one is complete and nothing planted at the
 * path is ever written through.  False on failure, with the cause set.
 */
bool openOutput(Target &out, const struct stat &input)
{
    struct stat at;
    bool exists = lstat(out.path, &at) == 0;
    if (!exists && errno != ENOENT) {
        setCause("write", out.path, errno);
        return false;
    }
    struct stat target;
    bool direct = exists && (isDeviceOrPipe(at.st_mode) ||
                             (S_ISLNK(at.st_mode) && stat(out.path, &target) == 0 &&
                              (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode))));
    if (direct) {
        out.direct.reset(open(out.path, O_WRONLY | O_CLOEXEC | O_NOCTTY));
        struct stat st;
        if (!out.direct.valid() || fstat(out.fd(), &st) != 0) {
            setCause("open", out.path, errno);
            return false;
        }
        if (!isDeviceOrPipe(st.st_mode)) { /* changed under us: touch nothing */
            setCause("open", out.path, EEXIST);
            return false;
        }
        return true;
    }
    if (exists && S_ISDIR(at.st_mode)) {
        setCause("write", out.path, EISDIR);
        return false;
    }
    if (!out.fresh.create(out.path, outputMode(input), ownNameOf(out.path), true)) {
        int error = errno;
        if (exists && (error == EACCES || error == EPERM || error == EROFS))
            return openInPlace(out, input);
        setCause("create a file in", zqio::folderOf(out.path).c_str(), error);
        return false;
    }
    out.replaces = true;
    return true;
}

/* Makes the new output durable and puts it in place of the old one; on
 * failure the new file is gone and an old output is as it was. */
bool finishOutput(Target &out)
{
    if (!out.replaces) {
        if (out.direct.close() != 0) {
            setCause("write", out.path, errno);
            return false;
        }
        return true;
    }
    if (out.fresh.commit(zqio::NewFile::REPLACE))
        return true;
    switch (out.fresh.failedStep()) {
    case zqio::NewFile::NAME:
    case zqio::NewFile::PLACE:
        setCause("replace", out.path, errno);
        break;
    case zqio::NewFile::SYNC_FOLDER:
        /* The rename itself survives a crash only once the folder is synced. */
        setCause("sync the folder", zqio::folderOf(out.path).c_str(), errno);
        break;
    default:
        setCause("write", out.path, errno);
        break;
    }
    return false;
}

int32_t rewrite(const char *inputPath, const char *outputPath)
{
    Pass p;
    if (p.in.store == nullptr || p.out.buf == nullptr) {
        setCause("read", inputPath, ENOMEM);
        return 1;
    }
    zqio::Fd input(open(inputPath, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!input.valid()) {
        setCause("open", inputPath, errno);
        return 1;
    }
    p.in.fd = input.get();
    struct stat inputStat;
    if (fstat(p.in.fd, &inputStat) != 0) {
        setCause("read", inputPath, errno);
        return 1;
    }
    /* Both paths naming one file: refused under any spelling or link. */
    struct stat output;
    if (stat(outputPath, &output) == 0 && sameFile(inputStat, output)) {
        causeIs("cannot write '%s': it is the input '%s'", outputPath, inputPath);
        return 1;
    }
    /* The first block is read before the output is touched, so that an
     * input that cannot be read (a folder) leaves any output as it was,
     * also where the output has to be written in place. */
    refill(p);
    if (p.failed()) {
        setCause("read", inputPath, p.in.error);
        return 1;
    }
    Target out;
    out.path = outputPath;
    if (!openOutput(out, inputStat))
        return 1;
    p.out.fd = out.fd();
    p.out.syncAhead = out.replaces;
    runPass(p);
    if (p.in.error != 0)
        setCause("read", inputPath, p.in.error);
    else if (p.out.error != 0)
        setCause("write", outputPath, p.out.error);
    if (p.failed())
        return 1;
    if (input.close() != 0) {
        setCause("read", inputPath, errno);
        return 1;
    }
    /* Any return before this leaves the new file to Target, which removes it. */
    return finishOutput(out) ? 0 : 1;
}

} // namespace

int32_t migrate38conffiles(const char *inputPath, const char *outputPath)
{
    gCause[0] = '\0';
    try {
        return rewrite(inputPath, outputPath);
    } catch (const std::bad_alloc &) {
        /* A text or table that could not grow: the run fails like any
         * other, its new file already removed on the way out. */
        causeIs("cannot rewrite '%s': %s", inputPath, strerror(ENOMEM));
        return 1;
    }
}

const char *migrate38cause(void)
{
    return gCause;
}

void migrate38abandon(void)
{
    zqio::removePendingNewFile();
}

namespace {

/* A line that only a 3.9 file holds: a stanza header the rewriter inserts,
 * or the entry post-max-read becomes. */
bool only39(const std::string &line)
{
    if (line.compare(0, sizeof kRenamedPostMaxRead - 1, kRenamedPostMaxRead) == 0)
        return true;
    if (line.empty() || line[0] != '[')
        return false;
    for (const rule38_t &rule : kRules38)
        for (size_t i = 0; i < rule.blockSize; ++i)
            if (rule.block[i].size() > line.size() && rule.block[i][0] == '[' &&
                rule.block[i].compare(0, line.size(), line) == 0 && rule.block[i][line.size()] == '\n')
                return true;
    return false;
}

/* A comment that 3.9 rewords: the anchors of the rules that put the
 * suite's old name right. */
bool only38(const std::string &line)
{
    for (const rule38_t &rule : kRules38) {
        if (rule.action != REPLACE || rule.anchor.find("Halvane") == std::string_view::npos)
            continue;
        std::string_view anchor = rule.anchor;
        if (!anchor.empty() && anchor.back() == '\n')
            anchor.remove_suffix(1);
        if (line.find(anchor) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

int conf38_layout(const char *path, conf38_layout_t *layout)
{
    FILE *in = fopen(path, "re");
    if (in == nullptr)
        return -1;
    struct stat st;
    if (fstat(fileno(in), &st) != 0 || S_ISDIR(st.st_mode)) {
        int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        fclose(in);
        errno = error;
        return -1;
    }
    char *buffer = nullptr;
    size_t capacity = 0;
    ssize_t n;
    bool old = false;
    int heading = 0; /* 38 or 39, from a comment among the first five lines */
    *layout = CONF38_LAYOUT_UNKNOWN;
    for (int number = 1; (n = getline(&buffer, &capacity, in)) >= 0; ++number) {
        std::string line(buffer, static_cast<size_t>(n));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (only39(line)) {
            *layout = CONF38_LAYOUT_39;
            break;
        }
        old = old || only38(line);
        if (heading == 0 && number <= 5 && !line.empty() && line[0] == '#')
            heading = line.find("release 3.8") != std::string::npos   ? 38
                      : line.find("release 3.9") != std::string::npos ? 39
                                                                       : 0;
    }
    bool failed = ferror(in) != 0;
    int error = errno;
    free(buffer);
    fclose(in);
    if (failed) {
        errno = error ? error : EIO;
        return -1;
    }
    if (*layout == CONF38_LAYOUT_UNKNOWN)
        *layout = old || heading == 38 ? CONF38_LAYOUT_38
                  : heading == 39      ? CONF38_LAYOUT_39
                                       : CONF38_LAYOUT_UNKNOWN;
    return 0;
}
