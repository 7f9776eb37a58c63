/*
 * Copies one host's objects out of a policy store into a string and puts them back, through the
 * store library's C calls. Each entry point opens its own context with openStore, makes at most
 * one further library call and turns the response's messages into one line for the caller. Raw
 * handles go into unique_ptr owners right after the call that yields them, so the early returns
 * need no cleanup. The store is named through ZQ_POLICY_STORE, which openStore overwrites for the
 * whole process.
 */
#include "sharedstore.h"
#include "hvadmin_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace upgrade {

namespace {

struct ResponseFree {
    void operator()(zqadmin_response_t *rsp) const { zqadmin_free(rsp); }
};
struct ContextClose {
    void operator()(zqadmin_context_t *ctx) const { hvadmin_context_close(ctx); }
};
using Response = std::unique_ptr<zqadmin_response_t, ResponseFree>;
using Context = std::unique_ptr<zqadmin_context_t, ContextClose>;

/* The response's messages on one line. */
std::string messagesOf(zqadmin_response_t *rsp, const char *fallback)
{
    // A null response, or one whose messages are all blank, yields the fallback. Messages "a\n"
    // and "b \n" become "a b".
    std::string text;
    for (unsigned long i = 0; rsp && i < zqadmin_response_getcount(rsp); ++i) {
        std::string line = zqadmin_response_getmessage(rsp, i);
        while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
            line.pop_back();
        text += (text.empty() ? "" : " ") + line;
    }
    return text.empty() ? fallback : text;
}

/* A context on the store: the library takes the store from
 * ZQ_POLICY_STORE, as every program of the upgrade does. */
bool openStore(const std::string &store, Context &ctx, std::string &error)
{
    setenv("ZQ_POLICY_STORE", store.c_str(), 1);
    zqadmin_context_t *raw = nullptr;
    zqadmin_response_t *rawRsp = nullptr;
    int result = hvadmin_context_local(&raw, &rawRsp);
    Response rsp(rawRsp);
    // Ownership is taken before the result is looked at, so a context handed out along with a
    // failure is closed too.
    ctx.reset(raw);
    if (result != 1) {
        error = messagesOf(rsp.get(), "the policy store cannot be opened");
        ctx.reset();
        return false;
    }
    return true;
}

struct FileClose {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

/* A stream over bytes held in memory. */
File readerOf(const std::string &bytes)
{
    /* fmemopen refuses a size of 0; no copy is empty anyway. */
    return File(fmemopen(const_cast<char *>(bytes.data()), bytes.size() ? bytes.size() : 1, "r"));
}

} // namespace

std::string storeOpenProblem(const std::string &store)
{
    Context ctx;
    std::string error;
    return openStore(store, ctx, error) ? std::string() : error;
}

bool exportHost(const std::string &store, const std::string &host, const std::string &server,
                std::string &copy, std::string &error)
{
    Context ctx;
    if (!openStore(store, ctx, error))
        return false;
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    if (out == nullptr) {
        error = std::string("a host copy cannot be held: ") + strerror(errno);
        return false;
    }
    zqadmin_response_t *rawRsp = nullptr;
    int result = hvadmin_host_export(ctx.get(), host.c_str(), server.c_str(), out, &rawRsp);
    Response rsp(rawRsp);
    // A memory stream settles buffer and size only when flushed or closed, so the copy is taken
    // after fclose. The buffer is malloc'ed by the stream and freed here whatever the result; on
    // failure `copy` keeps its old contents.
    bool closed = fclose(out) == 0;
    if (result == 1 && closed)
        copy.assign(buffer, size);
    free(buffer);
    if (result != 1) {
        error = messagesOf(rsp.get(), "the host's objects cannot be copied");
        return false;
    }
    if (!closed) {
        error = std::string("a host copy cannot be held: ") + strerror(errno);
        return false;
    }
    return true;
}

HostRestore restoreHost(const std::string &store, const std::string &copy,
                        const std::string *expected, std::string &message)
{
    Context ctx;
    if (!openStore(store, ctx, message))
        return HostRestore::Failed;
    File in = readerOf(copy);
    // Without `expected` this stays null, and the library is given a null stream. The test below
    // therefore counts a null as a failure only when a second copy was asked for.
    File after = expected ? readerOf(*expected) : File();
    if (!in || (expected && !after)) {
        message = std::string("a host copy cannot be read: ") + strerror(errno);
        return HostRestore::Failed;
    }
    zqadmin_response_t *rawRsp = nullptr;
    int result = hvadmin_host_restore(ctx.get(), in.get(), after.get(), &rawRsp);
    Response rsp(rawRsp);
    if (result == 1)
        return HostRestore::Done;
    message = messagesOf(rsp.get(), "the host's objects cannot be put back");
    return zqadmin_response_getreason(rsp.get()) == HVADMIN_REASON_CHANGED ? HostRestore::Changed
                                                                          : HostRestore::Failed;
}

} // namespace upgrade
