// The message cache is process-wide and never emptied, so the tests of this
// file build on one another in order; each states what it expects to find.
#include "hvsvc_standin.h"
#include "webmsg.h"
#include "webmsg_internal.h"
#include "zqmsgnums.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(I18nCache, DumpOfTheEmptyCachePrintsOnlyItsCounts)
{
    // ASSERT ends only this test; the later ones still run, and their exact counts then rest on a
    // cache that was not empty.
    ASSERT_EQ(zq_i18n_cache_used(), 0) << "this test must run first in its process";
    testing::internal::CaptureStdout();
    dump_zq_i18n_cache();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cache is 0 entries, 0 used.\n");
}

TEST(I18nCache, UnknownNumberGivesTheFallbackOnceAndCachesIt)
{
    // The lookup counter is compared as a difference, so lookups made by earlier tests do not
    // matter.
    unsigned before = hv_standin_msg_lookups();
    const char *first = zq_i18n_msg(1);
    EXPECT_STREQ(first, "Unknown message number (0x00000001).");
    EXPECT_EQ(zq_i18n_cache_size(), 1024);
    EXPECT_EQ(zq_i18n_cache_used(), 1);
    // EXPECT_EQ on two char pointers compares addresses, so this asks for the very same buffer,
    // not merely equal text.
    EXPECT_EQ(zq_i18n_msg(1), first);
    EXPECT_EQ(hv_standin_msg_lookups(), before + 1) << "a cached number is not asked again";
}

TEST(I18nCache, KnownNumberGivesTheCatalogTextAndTheSamePointerAgain)
{
    const char *text = zq_i18n_msg(ZQ_MSG_CONFIG_OPEN_FAILED);
    EXPECT_STREQ(text, "Could not open configuration file (%s, %d)");
    unsigned before = hv_standin_msg_lookups();
    EXPECT_EQ(zq_i18n_msg(ZQ_MSG_CONFIG_OPEN_FAILED), text);
    EXPECT_EQ(hv_standin_msg_lookups(), before);
}

TEST(I18nCache, DefaultTextIsNotCachedButItsFallbackIs)
{
    int used = zq_i18n_cache_used();
    // The count stays as it was because this text is the built-in default, handed back without an
    // insertion.
    EXPECT_STREQ(zq_i18n_msgC(ZQ_MSG_STANZA_DODGY_ERROR), "Unknown internal exception");
    EXPECT_EQ(zq_i18n_cache_used(), used);
    EXPECT_STREQ(zq_i18n_msgC(0x10), "Unknown message number (0x00000010).");
    EXPECT_EQ(zq_i18n_cache_used(), used + 1);
    EXPECT_EQ(zq_i18n_msg(0x10), zq_i18n_msgC(0x10));
}

TEST(I18nCache, EntriesStayInUnsignedOrderWhateverTheInsertionOrder)
{
    // The numbers lie on both sides of 0x80000000. A signed comparison would put 0x80000000,
    // 0x90000000 and 0xffffffff before 5 and 7, and the check below would fail.
    for (unsigned32 n : {0x90000000u, 0x7u, 0xffffffffu, 0x5u, 0x80000000u})
        zq_i18n_msg(n);
    testing::internal::CaptureStdout();
    dump_zq_i18n_cache();
    std::string dump = testing::internal::GetCapturedStdout();
    // Keys are printed as signed decimals; read them back as unsigned.
    std::vector<unsigned32> keys;
    // The offset 4 steps over "Key " to the digits, and at + 1 moves the search past the current
    // match. A printed -1 becomes 0xffffffff again through the cast.
    for (size_t at = dump.find("Key "); at != std::string::npos; at = dump.find("Key ", at + 1))
        keys.push_back(static_cast<unsigned32>(std::strtol(dump.c_str() + at + 4, nullptr, 10)));
    ASSERT_EQ(keys.size(), static_cast<size_t>(zq_i18n_cache_used()));
    // Strictly less, so a number stored twice fails here as well.
    for (size_t i = 1; i < keys.size(); ++i)
        EXPECT_LT(keys[i - 1], keys[i]) << dump;
    EXPECT_NE(dump.find("Key -1, text <Unknown message number (0xffffffff).>\n"), std::string::npos);
}

TEST(I18nCache, The1025thNumberGrowsTheArrayBy1024AndKeepsEveryPointer)
{
    std::vector<const char *> handedOut;
    unsigned32 number = 0x1000;
    // Numbers from 0x1000 up are new to the cache, so each adds one entry until the 1024 slots are
    // full. After the loop, number is the first one not yet asked for.
    while (zq_i18n_cache_used() < 1024)
        handedOut.push_back(zq_i18n_msg(number++));
    EXPECT_EQ(zq_i18n_cache_size(), 1024);
    const char *grown = zq_i18n_msg(number);
    EXPECT_EQ(zq_i18n_cache_size(), 2048);
    EXPECT_EQ(zq_i18n_cache_used(), 1025);
    EXPECT_EQ(zq_i18n_msg(number), grown);
    // handedOut[i] belongs to number 0x1000 + i. Equal addresses show that growing moves the
    // entries but not the texts that callers may still hold.
    for (size_t i = 0; i < handedOut.size(); ++i)
        EXPECT_EQ(zq_i18n_msg(0x1000 + static_cast<unsigned32>(i)), handedOut[i]);
    EXPECT_STREQ(zq_i18n_msg(1), "Unknown message number (0x00000001).");
}

void *failingCalloc(size_t, size_t) { return nullptr; }

TEST(I18nCache, WithoutMemoryTextsAreStillGivenAndNothingIsLost)
{
    // Fill the array so the next insertion must grow it.
    unsigned32 number = 0x200000;
    while (zq_i18n_cache_used() < zq_i18n_cache_size())
        zq_i18n_msg(number++);
    int used = zq_i18n_cache_used();

    zq_i18n_calloc = failingCalloc;
    const char *known = zq_i18n_msg(ZQ_MSG_CONFIG_ITEM_MISSING);
    const char *unknown = zq_i18n_msg(0x300000);
    // The allocator pointer is shared by the whole process, so it is put back before anything is
    // checked.
    zq_i18n_calloc = calloc;

    EXPECT_STREQ(known, "Configuration item missing (%s, %s)") << "a failed growth still answers";
    EXPECT_STREQ(unknown, "Unknown message number.") << "no buffer for the fallback";
    EXPECT_EQ(zq_i18n_cache_used(), used);
    // The full text now appears, so the short answer given without memory was not cached.
    EXPECT_STREQ(zq_i18n_msg(0x300000), "Unknown message number (0x00300000).");
    EXPECT_STREQ(zq_i18n_msg(1), "Unknown message number (0x00000001).");
}

TEST(I18nCache, FallbackFollowsTheWritableFormat)
{
    std::string saved = i18nfailure;
    // The doubled percent leaves "%lu" in the buffer for the later formatting; 0x400000 is
    // 4194304.
    snprintf(i18nfailure, sizeof i18nfailure, "No text for %%lu.");
    EXPECT_STREQ(zq_i18n_msg(0x400000), "No text for 4194304.");
    // The saved text holds a conversion of its own, so it is copied through "%s".
    snprintf(i18nfailure, sizeof i18nfailure, "%s", saved.c_str());
}

} // namespace
