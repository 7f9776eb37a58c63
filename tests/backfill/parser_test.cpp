// The backup reader through its public functions: backup texts against the
// records and junction point names that come out of them.
#include "parser.h"
#include "parser_internal.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace {

using Records = std::vector<std::string>;

// Expected form of a record: the lines found between the markers, set between two fixed lines. The
// record with nothing between its markers is still returned, as wrap("").
std::string wrap(const std::string &body) { return "<JUNCTION>\n" + body + "</JUNCTION>\n"; }

/* Parses the bytes as a backup file; the records, or nothing when the
 * reader did not return 1. */
std::optional<Records> parseText(const std::string &bytes)
{
    // Each call works in a scratch folder of its own, so one text cannot be mistaken for that of
    // another case.
    zqtest::ScratchDir scratch;
    std::string path = scratch.file("backup.xml");
    zqtest::writeFile(path, bytes);
    int count = 0;
    char **records = nullptr;
    // The outputs are meaningful only after a 1, so this path neither looks at the list nor frees
    // it.
    if (parse_migrate_data(path.c_str(), &count, &records) != 1)
        return std::nullopt;
    Records out;
    // With no records nothing is asked of the list pointer; it may be null or not.
    if (count > 0) {
        EXPECT_NE(records, nullptr);
        for (int i = 0; i < count; ++i)
            out.emplace_back(records[i]);
        // The list has count + 1 slots, and the last holds null, so it can be walked by count or
        // by terminator.
        EXPECT_EQ(records[count], nullptr) << "the list ends with an absent entry";
    }
    // Called for a count of 0 as well. The records were copied into out above, so the result does
    // not depend on the freed list.
    parse_free_records(count, records);
    return out;
}

// Holds both words a start needs within its first 99 characters, so it is recognised in one piece.
const std::string kStart = "  <ZQOBJ type=\"QXROUTE\">\n";
const std::string kEnd = "  </ZQOBJ>\n";

// Lines are handled in pieces of at most 99 characters, newline included, and markers are looked
// for in each piece separately. Many of the cases below place a marker or a newline just before,
// on or after such a boundary.
TEST(BackupParser, BackupTextsGiveTheirRecords)
{
    // With its newline this is 251 characters, so it arrives as pieces of 99, 99 and 53 and must
    // be joined again without loss.
    const std::string longLine = std::string(250, 'L') + "\n";
    // Each line is 12 + 60 + 9 + 1 = 82 bytes, so 120 of them make 9840.
    const std::string bigBody = [] {
        std::string body;
        for (int i = 0; i < 120; ++i)
            body += "    <OPTION>" + std::string(60, 'o') + "</OPTION>\n";
        return body;
    }();
    // Grows in steps of 9840 bytes until it reaches 204800, which takes 21 rounds and gives 206640
    // bytes.
    const std::string hugeBody = [&] {
        std::string body;
        while (body.size() < 200 * 1024)
            body += bigBody;
        return body;
    }();
    const std::string line98 = std::string(98, 'a') + "\n";   // one piece
    const std::string line99 = std::string(99, 'b') + "\n";   // two pieces: 99, then "\n"
    // "ZQOBJ" runs across the 99-character boundary of the line's first piece.
    const std::string splitStart = std::string(96, 'x') + "ZQOBJ QXROUTE\n";
    // Same for the closing "/ZQOBJ": both pieces are kept, the record stays open.
    const std::string splitEnd = std::string(95, 'y') + "</ZQOBJ>\n";

    // Two cases in numbers. In the 300-character line, 198 characters fill two pieces, the third
    // holds both markers and 86 of the p's, and the last three p's with the newline become the
    // record's first text. In the late end marker, the first 99 e's are kept, the second piece
    // holds the marker and is dropped whole, and the rest lies outside the record.
    struct Case {
        const char *name;
        std::string backup;
        Records records;
    } cases[] = {
        {"no record", "<BACKUP>\n<OTHER/>\n</BACKUP>\n", {}},
        {"empty file", "", {}},
        {"markers in either order; marker lines not kept; outside text ignored",
         "<BACKUP>\n" + kStart + "    <NAME>/a</NAME>\n" + kEnd + "<NOISE/>\n"
             + "<QXROUTE kind='ZQOBJ'>\n" + "    <NAME>/b</NAME>\n" + "</ZQOBJ>\n",
         {wrap("    <NAME>/a</NAME>\n"), wrap("    <NAME>/b</NAME>\n")}},
        {"one marker alone starts nothing",
         "<ZQOBJ>\n<NAME>/no</NAME>\n</ZQOBJ>\n<QXROUTE>\n", {}},
        {"markers are case-sensitive", "<zqobj QXROUTE>\n<NAME>/no</NAME>\n</ZQOBJ>\n", {}},
        {"a start inside a record is kept as text",
         kStart + "a\n" + kStart + "b\n" + kEnd, {wrap("a\n" + kStart + "b\n")}},
        {"an empty record", kStart + kEnd, {wrap("")}},
        {"a line longer than 98 characters is kept whole", kStart + longLine + kEnd,
         {wrap(longLine)}},
        {"98 characters and a newline make one piece", kStart + line98 + kEnd, {wrap(line98)}},
        {"a start line of 99 characters leaves its newline as a piece of the record",
         std::string(86, 's') + "ZQOBJ QXROUTE\n" + "x\n" + kEnd, {wrap("\nx\n")}},
        {"99 characters and a newline arrive as two pieces, both kept", kStart + line99 + kEnd,
         {wrap(line99)}},
        {"a start marker split across pieces is not seen",
         splitStart + "body\n" + kEnd + kStart + "next\n" + kEnd, {wrap("next\n")}},
        {"an end marker split across pieces is not seen",
         kStart + splitEnd + "more\n" + kEnd, {wrap(splitEnd + "more\n")}},
        {"an unterminated record is dropped", kStart + "a\n" + kEnd + kStart + "lost\n",
         {wrap("a\n")}},
        {"a record far beyond 5000 bytes is carried whole", kStart + bigBody + kEnd,
         {wrap(bigBody)}},
        {"a record larger than the reader's buffer hand-over size, between small ones",
         kStart + "a\n" + kEnd + kStart + hugeBody + kEnd + kStart + "b\n" + kEnd,
         {wrap("a\n"), wrap(hugeBody), wrap("b\n")}},
        {"the last line needs no newline", kStart + "a\n</ZQOBJ>", {wrap("a\n")}},
        {"carriage returns are kept", kStart + "a\r\n" + kEnd, {wrap("a\r\n")}},
        {"a line of 300 characters with both markers in its third piece starts a record",
         std::string(198, 'p') + "ZQOBJ QXROUTE" + std::string(89, 'p') + "\nbody\n" + kEnd,
         {wrap("ppp\nbody\n")}},
        {"the markers in different pieces of one line start nothing",
         std::string(90, 'p') + "ZQOBJ" + std::string(10, 'p') + "QXROUTE\nbody\n" + kEnd, {}},
        {"an end marker in a later piece of a long line closes there",
         kStart + std::string(120, 'e') + "</ZQOBJ>" + std::string(100, 'f') + "\nnext\n",
         {wrap(std::string(99, 'e'))}},
    };
    // The default read size, then the smallest, so that pieces, markers and
    // records straddle the reads.
    const size_t defaultBlock = zq_parse_block_size;
    // The result must not depend on how the file is cut into reads. Since 128 and 131 are not
    // multiples of 99, the boundaries of reads and pieces drift against each other along the file.
    for (size_t block : {defaultBlock, size_t(128), size_t(131)}) {
        zq_parse_block_size = block;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", read size " + std::to_string(block));
            std::optional<Records> got = parseText(c.backup);
            // An ASSERT, since the next line reads the value. An empty list of records still
            // counts as a value; only a failed read gives none.
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.records);
        }
    }
    // The read size is a global that the other tests use too, so it is put back.
    zq_parse_block_size = defaultBlock;
}

// For this call a missing file is no failure: it returns 1 and stores nothing. A caller must
// therefore preset count and records, or it would go on with undefined values.
TEST(BackupParser, MissingFileReturnsOneAndLeavesTheOutputsUntouched)
{
    int count = 7;
    // Any recognisable address will do here. It is only compared afterwards, never followed or
    // freed.
    char **records = reinterpret_cast<char **>(&count);
    EXPECT_EQ(parse_migrate_data("/nonexistent/backup.xml", &count, &records), 1);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(records, reinterpret_cast<char **>(&count));
}

TEST(BackupParser, ReadErrorGivesNothingRatherThanAPart)
{
    // A folder opens for reading but fails at the first read.
    zqtest::ScratchDir scratch;
    int count = 7;
    char **records = reinterpret_cast<char **>(&count);
    // A 0 sets a failed read apart from a missing file, which returns 1. The outputs stay as they
    // were in both cases.
    EXPECT_EQ(parse_migrate_data(scratch.path().c_str(), &count, &records), 0);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(records, reinterpret_cast<char **>(&count));
}

/* Reads the bytes with parse_backup; the outputs must stay untouched
 * unless it returns 1. */
parse_outcome_t outcomeOf(const std::string &path)
{
    int count = 7;
    char **records = reinterpret_cast<char **>(&count);
    // The error starts at -1 so that an errno value seen later must have been stored by the call.
    parse_outcome_t outcome{PARSE_READ, -1, 0};
    int result = parse_backup(path.c_str(), &count, &records, &outcome);
    // The return value and the outcome have to agree: 1 goes with PARSE_READ and 0 with every
    // other result.
    EXPECT_EQ(result, outcome.result == PARSE_READ ? 1 : 0);
    if (result == 1) {
        // Only after a 1 is there a list to free. Otherwise records still holds the address of
        // count, which must not reach the free function.
        parse_free_records(count, records);
    } else {
        EXPECT_EQ(count, 7);
        EXPECT_EQ(records, reinterpret_cast<char **>(&count));
    }
    return outcome;
}

// A zero byte condemns the whole file, even outside the records or after the last complete one, so
// no records are returned from it. With a record of 56 bytes, the zero behind two records and the
// 9 bytes of the closing tag is at 2 x 56 + 9 = 121.
TEST(BackupParser, AZeroByteAnywhereMakesTheBackupDamaged)
{
    const std::string record = kStart + "    <NAME>/a</NAME>\n" + kEnd;
    const std::string zero(1, '\0');
    struct Case {
        const char *name;
        std::string backup;
        unsigned long long offset;
    } cases[] = {
        {"first byte", zero + record, 0},
        {"before the records", "<BACKUP>\n" + zero + "\n" + record, 9},
        {"starting a line inside a record", kStart + zero + "x\n" + kEnd, kStart.size()},
        {"inside a line of a record", kStart + "ab" + zero + "cd\n" + kEnd, kStart.size() + 2},
        {"after the records", record + record + "</BACKUP>" + zero, 2 * record.size() + 9},
        {"far after the first read", record + std::string(5000, 'x') + zero,
         record.size() + 5000},
    };
    const size_t defaultBlock = zq_parse_block_size;
    // At a read size of 128 the zero of the last case, at 56 + 5000 = 5056, lies many reads into
    // the file. Its offset must still count from the start of the file and not of the current
    // read.
    for (size_t block : {defaultBlock, size_t(128)}) {
        zq_parse_block_size = block;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", read size " + std::to_string(block));
            zqtest::ScratchDir scratch;
            std::string path = scratch.file("backup.xml");
            zqtest::writeFile(path, c.backup);
            parse_outcome_t outcome = outcomeOf(path);
            EXPECT_EQ(outcome.result, PARSE_ZERO_BYTE);
            EXPECT_EQ(outcome.offset, c.offset);
            // The two public calls must agree: parse_backup names the reason, while
            // parse_migrate_data just does not return 1.
            EXPECT_FALSE(parseText(c.backup).has_value()) << "the older call gives nothing either";
        }
    }
    zq_parse_block_size = defaultBlock;
}

TEST(BackupParser, FilesThatGiveNothingSayWhy)
{
    zqtest::ScratchDir scratch;
    zqtest::writeFile(scratch.file("empty.xml"), "");
    // A single newline is content. This file is read successfully with no records, unlike the one
    // of zero bytes.
    zqtest::writeFile(scratch.file("blank.xml"), "\n");
    parse_outcome_t outcome = outcomeOf(scratch.file("missing.xml"));
    EXPECT_EQ(outcome.result, PARSE_CANNOT_OPEN);
    // The error field carries the errno of the failed step, so a message can be made from it
    // later.
    EXPECT_EQ(outcome.error, ENOENT);
    outcome = outcomeOf(scratch.path());   // a folder opens, and its read fails
    EXPECT_EQ(outcome.result, PARSE_CANNOT_READ);
    EXPECT_EQ(outcome.error, EISDIR);
    // For parse_backup an empty file is a failure with its own result, and outcomeOf also checks
    // that it returns 0 and leaves the outputs alone.
    EXPECT_EQ(outcomeOf(scratch.file("empty.xml")).result, PARSE_EMPTY);
    EXPECT_EQ(outcomeOf(scratch.file("blank.xml")).result, PARSE_READ);
    // The older call reads an empty file as one without records.
    EXPECT_EQ(parseText(""), std::optional<Records>(Records{}));
}

// Each name carries its number, so a lost, repeated or swapped record shows up in the comparison.
// A thousand records also make the list grow far beyond the few of the other tests.
TEST(BackupParser, ManyRecordsKeepFileOrder)
{
    std::string backup;
    Records expected;
    for (int i = 0; i < 1000; ++i) {
        std::string body = "<NAME>/j" + std::to_string(i) + "</NAME>\n";
        backup += kStart + body + kEnd;
        expected.push_back(wrap(body));
    }
    std::optional<Records> got = parseText(backup);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
}

} // namespace
