// The skip search through its header: every key found at every place, up
// to the end of the bytes it is given and never past them, and the same
// answers as a plain search on seeded random texts.
#include "skipsearch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Hits = std::vector<std::pair<size_t, uint32_t>>;

// Every place a key lies wholly in the text, with the keys there.
Hits plainSearch(const std::string &text, const std::vector<std::string> &keys)
{
    Hits hits;
    for (size_t at = 0; at + kSkipKeyLen <= text.size(); ++at) {
        uint32_t found = 0;
        for (size_t k = 0; k < keys.size(); ++k)
            if (text.compare(at, kSkipKeyLen, keys[k]) == 0)
                found |= 1u << k;
        if (found != 0)
            hits.emplace_back(at, found);
    }
    return hits;
}

// The text copied into a heap block of exactly its size, so that the
// sanitizers catch a read past either end; then every hit, each search
// starting one byte after the last hit.
Hits skipSearch(const skipsearch_t &s, const std::string &text)
{
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    char *from = exact.get() + 1; // a zero-length text still has a valid pointer
    memcpy(from, text.data(), text.size());
    const char *to = from + text.size();
    Hits hits;
    uint32_t found = 0;
    for (const char *at = skipsearch_find(&s, from, to, &found); at != nullptr;
         at = skipsearch_find(&s, at + 1, to, &found)) {
        EXPECT_LE(at + kSkipKeyLen, to);
        hits.emplace_back(static_cast<size_t>(at - from), found);
        found = 0;
    }
    return hits;
}

std::unique_ptr<skipsearch_t> build(const std::vector<std::string> &keys)
{
    std::unique_ptr<skipsearch_t> s(new skipsearch_t);
    std::vector<std::string_view> views(keys.begin(), keys.end());
    EXPECT_TRUE(skipsearch_init(s.get(), views.data(), views.size()));
    return s;
}

// The rewriter's own keys, and keys that overlap themselves and each other.
const std::vector<std::string> kRuleKeys = {
    "# POST R", "post-max", "ring 'Ha", "basic-au", "displaye", "bind-pwd", "v-user-n", "# File c",
    "y defaul", "log-filt", "TCP port", "tcp-port", "UDP port", "udp-port", " an LDAP", "io-buffe",
};
const std::vector<std::string> kOverlapping = {
    "aaaaaaaa", "abababab", "babababa", "aaaaaaab", std::string("a\0b\0a\0b\0", 8), "abababab",
};

// Each key at every offset of a text that ends at every place around it:
// found exactly when it lies wholly before the end, with what comes before
// and after it taken from the other keys' bytes.
TEST(SkipSearch, EveryKeyAtEveryPlaceAcrossTheEnd)
{
    for (const auto *keys : {&kRuleKeys, &kOverlapping}) {
        auto s = build(*keys);
        for (const std::string &key : *keys) {
            for (size_t before = 0; before <= 3 * kSkipKeyLen; ++before) {
                std::string prefix;
                while (prefix.size() < before)
                    prefix += "x-=ort#e " + key.substr(1, 3);
                prefix.resize(before);
                std::string whole = prefix + key + "z" + key.substr(0, kSkipKeyLen - 1);
                for (size_t cut = 0; cut <= whole.size(); ++cut) {
                    std::string text = whole.substr(0, cut);
                    SCOPED_TRACE("key '" + key + "' after " + std::to_string(before) + " bytes, text of " +
                                 std::to_string(cut));
                    EXPECT_EQ(skipSearch(*s, text), plainSearch(text, *keys));
                    // The key itself is found once it lies wholly in the text.
                    bool whole_key = cut >= before + kSkipKeyLen;
                    bool found = false;
                    for (const auto &hit : skipSearch(*s, text))
                        found = found || hit.first == before;
                    EXPECT_EQ(found, whole_key);
                }
            }
        }
    }
}

// Long random texts, made of the keys' own bytes and pieces of keys so that
// near-misses abound, against the plain search; seeded, so a failure can be
// run again.
TEST(SkipSearch, RandomTextsMatchThePlainSearch)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // Half the seeds use the rewriter's keys, half random keys over a
        // small alphabet, which overlap each other often.
        std::vector<std::string> keys = kRuleKeys;
        if (seed % 2 == 0) {
            keys.clear();
            size_t count = 1 + random() % kSkipMaxKeys;
            const char alphabet[] = "ab-# \n";
            for (size_t k = 0; k < count; ++k) {
                std::string key;
                for (size_t i = 0; i < kSkipKeyLen; ++i)
                    key += alphabet[random() % (sizeof alphabet - 1)];
                keys.push_back(key);
            }
        }
        auto s = build(keys);
        std::string text;
        size_t size = random() % 20000;
        while (text.size() < size) {
            const std::string &key = keys[random() % keys.size()];
            switch (random() % 4) {
            case 0: text += key; break;
            case 1: text += key.substr(random() % kSkipKeyLen); break;
            case 2: text += key.substr(0, random() % kSkipKeyLen); break;
            default: text += std::string(random() % 30, static_cast<char>(" ab-#\nxyz"[random() % 9])); break;
            }
        }
        Hits expected = plainSearch(text, keys);
        Hits got = skipSearch(*s, text);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

TEST(SkipSearch, KeysOutsideTheContractAreRefused)
{
    skipsearch_t s;
    std::vector<std::string_view> tooMany(kSkipMaxKeys + 1, "12345678");
    EXPECT_FALSE(skipsearch_init(&s, tooMany.data(), tooMany.size()));
    for (std::string_view wrong : {std::string_view("1234567"), std::string_view("123456789"), std::string_view()}) {
        std::string_view keys[] = {"12345678", wrong};
        EXPECT_FALSE(skipsearch_init(&s, keys, 2)) << "a key of " << wrong.size() << " bytes";
    }
    std::string_view most[kSkipMaxKeys];
    std::vector<std::string> texts;
    for (size_t k = 0; k < kSkipMaxKeys; ++k)
        texts.push_back("key-" + std::to_string(1000 + k));
    for (size_t k = 0; k < kSkipMaxKeys; ++k)
        most[k] = texts[k];
    ASSERT_TRUE(skipsearch_init(&s, most, kSkipMaxKeys));
    std::string text = "....key-1031....";
    uint32_t found = 0;
    EXPECT_EQ(skipsearch_find(&s, text.data(), text.data() + text.size(), &found), text.data() + 4);
    EXPECT_EQ(found, 1u << 31);
}

} // namespace
