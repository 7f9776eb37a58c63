// The recovery record's checks: a record left by a killed run is applied
// only when it is whole and belongs to the file; every other one is
// refused, leaving the file and the record as they are.
#include "runjournal.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

using zqtest::fileExists;
using zqtest::readFile;
using zqtest::ScratchDir;
using zqtest::writeFile;

// Plays a run killed in mid-edit: runjournal_begin writes a record for an open file, the test
// closes the record's descriptor without ending the journal, and runjournal_recover is called on
// the same file. In between, the tests change the record's bytes or its times, then compare the
// result code, the files and the line on standard error. The edited text is 27 bytes against 17,
// so putting the original back must also shorten the file.
const std::string kOriginal = "[a]\nk = original\n", kEdited = "[a]\nk = edited, and longer\n";

// Overwrites four bytes in place, lowest byte first, so the value 2 at offset 8 becomes 02 00 00
// 00. The string must already hold at + 4 bytes, since nothing is appended.
void put32(std::string &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>(v >> (8 * i));
}

void put64(std::string &b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[at + i] = static_cast<char>(v >> (8 * i));
}

uint64_t get64(const std::string &b, size_t at)
{
    uint64_t v = 0;
    // Goes from the highest byte down, so the byte at the lowest offset ends up lowest: 2c 01
    // followed by six zero bytes gives 300. The unsigned cast keeps a byte of 0x80 or more from
    // being sign-extended over the bits already gathered.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The checksum made right again over a changed header, so that only the
// change itself can make the record fail.
void reseal(std::string &b)
{
    // The last four bytes hold the checksum itself, so the sum runs over everything before them.
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(b.data()), static_cast<uInt>(b.size() - 4));
    put32(b, b.size() - 4, static_cast<uint32_t>(crc));
}

TEST(RunJournal, ARecordIsAppliedOnlyWhenWholeAndTheFilesOwn)
{
    // Rows that reseal have a matching checksum again, so the refusal must come from the changed
    // field at offset 8, 16, 24 or 32. The size row adds one to the stored value while the
    // record's length stays the same.
    const struct {
        const char *name;
        std::function<void(std::string &record)> change;
        int result;
        const char *said; // in the refusal line
    } rows[] = {
        {"a whole record", [](std::string &) {}, RUNJOURNAL_RESTORED, nullptr},
        {"damaged magic", [](std::string &b) { b[0] ^= 1; }, RUNJOURNAL_REFUSED, "is damaged"},
        {"another version", [](std::string &b) { put32(b, 8, 2); reseal(b); }, RUNJOURNAL_REFUSED, "is damaged"},
        {"a wrong checksum", [](std::string &b) { b.back() ^= 1; }, RUNJOURNAL_REFUSED, "is damaged"},
        {"a wrong size", [](std::string &b) { put64(b, 32, get64(b, 32) + 1); reseal(b); }, RUNJOURNAL_REFUSED,
         "is damaged"},
        {"a byte more", [](std::string &b) { b += 'x'; }, RUNJOURNAL_REFUSED, "is damaged"},
        {"cut short", [](std::string &b) { b.pop_back(); }, RUNJOURNAL_REFUSED, "is damaged"},
        {"another device", [](std::string &b) { put64(b, 16, get64(b, 16) + 1); reseal(b); },
         RUNJOURNAL_REFUSED, "belongs to another file or user"},
        {"another inode", [](std::string &b) { put64(b, 24, get64(b, 24) + 1); reseal(b); },
         RUNJOURNAL_REFUSED, "belongs to another file or user"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const std::string path = dir.file("f.conf");
        writeFile(path, kOriginal);
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        runjournal_t journal;
        // The record has to exist before the edit below, since it must hold the original text.
        ASSERT_EQ(runjournal_begin(&journal, fd, path.c_str(), "t"), 0);
        const std::string record = journal.path;
        close(journal.fd); // killed: neither committed nor rolled back
        ASSERT_EQ(pwrite(fd, kEdited.data(), kEdited.size(), 0), static_cast<ssize_t>(kEdited.size()));

        std::string bytes = readFile(record);
        row.change(bytes);
        // The whole-record row goes through the same rewrite with unchanged bytes, which shows
        // that rewriting by itself causes no refusal.
        writeFile(record, bytes, 0600);
        testing::internal::CaptureStderr();
        int result = runjournal_recover(fd, path.c_str(), "t");
        std::string err = testing::internal::GetCapturedStderr();
        close(fd);
        EXPECT_EQ(result, row.result);
        if (row.said == nullptr) {
            EXPECT_EQ(readFile(path), kOriginal);
            EXPECT_FALSE(fileExists(record));
            EXPECT_EQ(err, "t: '" + path + "' was put back as it was before an interrupted run, from '" + record +
                               "'\n");
        } else {
            EXPECT_EQ(readFile(path), kEdited);
            EXPECT_TRUE(readFile(record) == bytes);
            EXPECT_EQ(err, "t: the recovery record '" + record + "' " + row.said + ": it is left alone and '" +
                               path + "' is not changed\n");
        }
    }
}

// An inode number used again: a record written before the file was born
// names the same device and inode but belongs to a file since deleted.
TEST(RunJournal, ARecordOlderThanTheFileIsRefused)
{
    ScratchDir dir;
    const std::string path = dir.file("f.conf");
    writeFile(path, kOriginal);
    struct statx sx;
    // statx can succeed without supplying a birth time; the mask tells whether the field was
    // filled.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        GTEST_SKIP() << "no birth times on this file system";
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    runjournal_t journal;
    ASSERT_EQ(runjournal_begin(&journal, fd, path.c_str(), "t"), 0);
    close(journal.fd);
    const std::string record = journal.path;
    // Access and modification time both go to 1000 seconds after the epoch, far before the file's
    // birth. The bytes are untouched, so checksum, device and inode still match and age alone can
    // cause the refusal.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, record.c_str(), old, 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runjournal_recover(fd, path.c_str(), "t"), RUNJOURNAL_REFUSED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "t: the recovery record '" + record + "' belongs to another file or user: it is left alone and '" +
                  path + "' is not changed\n");
    close(fd);
    EXPECT_TRUE(fileExists(record));
}

// Where a record of the file may be, in the order it is looked for.
TEST(RunJournal, PlacesAreBesideTheRealFileThenPrivateThenTheOldTmpName)
{
    ScratchDir dir, other;
    const std::string path = dir.file("f.conf");
    writeFile(path, kOriginal);
    // The link gives the same file a second spelling, which must lead to the same three places.
    ASSERT_EQ(symlink(dir.path().c_str(), other.file("link").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    char *real = realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string id = std::to_string(st.st_dev) + "." + std::to_string(st.st_ino);
    const std::string expected[] = {std::string(real) + "/.f.conf.confcarry37-journal",
                                    std::string(RUNJOURNAL_ROOT_FOLDER) + "/journal." + id,
                                    "/tmp/confcarry37-journal." + id};
    free(real);
    ASSERT_EQ(geteuid(), 0u) << "the private folder checked here is root's";
    // There is room for one more place than expected, so a fourth would show in the count.
    char places[4][4096];
    for (const std::string &spelling : {path, other.file("link/f.conf")}) {
        SCOPED_TRACE(spelling);
        ASSERT_EQ(runjournal_places(spelling.c_str(), places, 4), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(places[i], expected[i]);
        EXPECT_EQ(runjournal_places(spelling.c_str(), places, 1), 1u);
    }
    EXPECT_EQ(runjournal_places(dir.file("missing").c_str(), places, 4), 0u);
}

} // namespace
