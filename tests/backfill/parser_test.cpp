// The backup reader through its public functions: backup texts against the
// records and junction point names that come out of them.
#include "parser.h"
#include "parser_internal.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Records = std::vector<std::string>;

std::string wrap(const std::string &body) { return "<JUNCTION>\n" + body + "</JUNCTION>\n"; }

/* Parses the bytes as a backup file; the records, or nothing when the
 * reader did not return 1. */
std::optional<Records> parseText(const std::string &bytes)
{
    zqtest::ScratchDir scratch;
    std::string path = scratch.file("backup.xml");
    zqtest::writeFile(path, bytes);
    int count = 0;
    char **records = nullptr;
    if (parse_migrate_data(path.c_str(), &count, &records) != 1)
        return std::nullopt;
    Records out;
    if (count > 0) {
        EXPECT_NE(records, nullptr);
        for (int i = 0; i < count; ++i)
            out.emplace_back(records[i]);
        EXPECT_EQ(records[count], nullptr) << "the list ends with an absent entry";
    }
    parse_free_records(count, records);
    return out;
}

const std::string kStart = "  <ZQOBJ type=\"QXROUTE\">\n";
const std::string kEnd = "  </ZQOBJ>\n";

TEST(BackupParser, BackupTextsGiveTheirRecords)
{
    const std::string longLine = std::string(250, 'L') + "\n";
    const std::string bigBody = [] {
        std::string body;
        for (int i = 0; i < 120; ++i)
            body += "    <OPTION>" + std::string(60, 'o') + "</OPTION>\n";
        return body;
    }();
    const std::string line98 = std::string(98, 'a') + "\n";   // one piece
    const std::string line99 = std::string(99, 'b') + "\n";   // two pieces: 99, then "\n"
    // "ZQOBJ" runs across the 99-character boundary of the line's first piece.
    const std::string splitStart = std::string(96, 'x') + "ZQOBJ QXROUTE\n";
    // Same for the closing "/ZQOBJ": both pieces are kept, the record stays open.
    const std::string splitEnd = std::string(95, 'y') + "</ZQOBJ>\n";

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
        {"the last line needs no newline", kStart + "a\n</ZQOBJ>", {wrap("a\n")}},
        {"a zero byte cuts the rest of its piece",
         kStart + std::string("ab\0cd\n", 6) + "ef\n" + kEnd, {wrap("abef\n")}},
        {"a piece beginning with a zero byte ends the reading",
         kStart + "a\n" + kEnd + kStart + std::string("\0tail\n", 6) + kEnd + kStart + kEnd,
         {wrap("a\n")}},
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
    for (size_t block : {defaultBlock, size_t(128), size_t(131)}) {
        zq_parse_block_size = block;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", read size " + std::to_string(block));
            std::optional<Records> got = parseText(c.backup);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.records);
        }
    }
    zq_parse_block_size = defaultBlock;
}

TEST(BackupParser, MissingFileReturnsOneAndLeavesTheOutputsUntouched)
{
    int count = 7;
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
    EXPECT_EQ(parse_migrate_data(scratch.path().c_str(), &count, &records), 0);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(records, reinterpret_cast<char **>(&count));
}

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
