// The policy store's side of the "import" task, through the administration
// library's calls: junctions kept per server object, a refused task and its
// message, a list that is not an import.
#include "aznstandin.h"
#include "hvadmin_store.h"
#include "webmsg.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<const char *, const char *>>;

class ImportStore : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(setenv("ZQ_POLICY_STORE", scratch.file("store.db").c_str(), 1), 0);
        zqadmin_response_t *rsp = nullptr;
        ASSERT_EQ(hvadmin_store_init("vir_arazaz", "pw", &rsp), 1);
        zqadmin_free(rsp);
        ASSERT_EQ(zqadmin_context_createdefault("vir_arazaz", "pw", &ctx, &rsp), 1);
        zqadmin_free(rsp);
        ASSERT_EQ(zqadmin_protobj_create(ctx, "/Quorvex/web1", 5, "Quorvex Server Object", &rsp), 1);
        zqadmin_free(rsp);
    }
    void TearDown() override { hvadmin_context_close(ctx); }

    /* Sends the task; the result, reason and messages. */
    struct Answer {
        int result;
        unsigned long reason;
        std::vector<std::pair<unsigned long, std::string>> messages;
    };
    Answer send(const char *server, const Entries &entries, const char *task = "import")
    {
        azn_attrlist_h_t input = 0, output = 0;
        azn_attrlist_create(&input);
        azn_attrlist_create(&output);
        for (const auto &entry : entries)
            azn_attrlist_add_entry(input, entry.first, entry.second);
        unsigned long count = 0;
        char **replies = nullptr;
        zqadmin_response_t *rsp = nullptr;
        Answer answer{zqadmin_server_performtask(ctx, server, task, &input, &output, &count,
                                                 &replies, &rsp),
                      0,
                      {}};
        answer.reason = zqadmin_response_getreason(rsp);
        for (unsigned long i = 0; i < zqadmin_response_getcount(rsp); ++i)
            answer.messages.emplace_back(zqadmin_response_getcode(rsp, i),
                                         zqadmin_response_getmessage(rsp, i));
        zqadmin_free(rsp);
        azn_attrlist_delete(&input);
        azn_attrlist_delete(&output);
        return answer;
    }

    /* The junctions part of the store's listing. */
    std::string junctions()
    {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        zqadmin_response_t *rsp = nullptr;
        EXPECT_EQ(hvadmin_store_show(ctx, out, &rsp), 1);
        zqadmin_free(rsp);
        fclose(out);
        std::string shown(text, size);
        free(text);
        size_t at = shown.find("junctions:\n");
        return at == std::string::npos ? "(no junctions section)" : shown.substr(at);
    }

    zqtest::ScratchDir scratch;
    zqadmin_context_t *ctx = nullptr;
};

TEST_F(ImportStore, AJunctionPointImportedAgainIsReplacedAndUnnamedOnesAdded)
{
    Entries first = {{"version", "HV3.7.1"},
                     {"junction data", "<JUNCTION>\nold\n</JUNCTION>\n"},
                     {"junction points", "/jct1"},
                     {"junction data", "<JUNCTION>\nx\n</JUNCTION>\n"},
                     {"junction points", nullptr}};
    Entries second = {{"version", "HV3.7.2"},
                      {"junction data", "<JUNCTION>\nnewer\n</JUNCTION>\n"},
                      {"junction points", "/jct1"},
                      {"junction data", "<JUNCTION>\nx\n</JUNCTION>\n"},
                      {"junction points", nullptr}};
    EXPECT_EQ(send("quorvexd-web1", first).result, 1);
    EXPECT_EQ(send("/Quorvex/web1", second).result, 1);
    EXPECT_EQ(junctions(), "junctions:\n"
                           "  /Quorvex/web1 /jct1 (29 bytes from HV3.7.2, task #2)\n"
                           "  /Quorvex/web1 (no junction point) (25 bytes from HV3.7.1, task #1)\n"
                           "  /Quorvex/web1 (no junction point) (25 bytes from HV3.7.2, task #2)\n");
}

TEST_F(ImportStore, RefusedTasksKeepNothingAndSayWhyByMessageNumber)
{
    struct Case {
        const char *name;
        const char *server;
        Entries entries;
        unsigned long reason;
        unsigned long number;
        std::string text;
    } cases[] = {
        {"unknown server", "quorvexd-web2", {{"version", "HV3.7.1"}}, HVADMIN_REASON_NOT_FOUND,
         HVADMIN_MSG_SERVER_UNKNOWN, "The server quorvexd-web2 is not known to the policy store."},
        {"no version first", "quorvexd-web1",
         {{"junction data", "<JUNCTION>\n</JUNCTION>\n"}, {"junction points", "/a"}},
         HVADMIN_REASON_INVALID, HVADMIN_MSG_TASK_MALFORMED,
         "The task import for the server quorvexd-web1 is not well formed: the first entry is "
         "not a \"version\" with a value."},
        {"data without its junction point", "quorvexd-web1",
         {{"version", "HV3.7.1"}, {"junction data", "<JUNCTION>\n</JUNCTION>\n"},
          {"junction points", "/a"}, {"junction data", "<JUNCTION>\n</JUNCTION>\n"}},
         HVADMIN_REASON_INVALID, HVADMIN_MSG_TASK_MALFORMED,
         "The task import for the server quorvexd-web1 is not well formed: a \"junction data\" "
         "entry has no \"junction points\" entry after it."},
        {"entries swapped", "quorvexd-web1",
         {{"version", "HV3.7.1"}, {"junction points", "/a"},
          {"junction data", "<JUNCTION>\n</JUNCTION>\n"}},
         HVADMIN_REASON_INVALID, HVADMIN_MSG_TASK_MALFORMED,
         "The task import for the server quorvexd-web1 is not well formed: entry 1 is not "
         "\"junction data\" with a value."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer = send(c.server, c.entries);
        EXPECT_EQ(answer.result, 0);
        EXPECT_EQ(answer.reason, c.reason);
        ASSERT_EQ(answer.messages.size(), 1u);
        EXPECT_EQ(answer.messages[0].first, c.number);
        EXPECT_EQ(answer.messages[0].second, c.text);
        // The number resolves to the catalog text, not to the fallback.
        std::string catalog = zq_i18n_msg(static_cast<unsigned32>(c.number));
        EXPECT_EQ(catalog.find("Unknown message number"), std::string::npos) << catalog;
        EXPECT_NE(catalog.find("%s"), std::string::npos) << catalog;
    }
    EXPECT_EQ(junctions(), "junctions:\n");
}

TEST_F(ImportStore, OtherTasksAreOnlyRecorded)
{
    EXPECT_EQ(send("quorvexd-web1", {{"junction data", "<JUNCTION>\n</JUNCTION>\n"}}, "reload")
                  .result,
              1);
    EXPECT_EQ(junctions(), "junctions:\n");
}

} // namespace
