/*
 * response.cpp - the response object of the administration calls: its
 * making, filling and freeing, and the library's calls that read it.
 * See hvadmin_response.h.
 */
#include "hvadmin_response.h"

#include <new>
#include <utility>
#include <vector>

struct zqadmin_response_s {
    unsigned long reason = 0;
    std::vector<std::pair<unsigned long, std::string>> messages; /* number, filled text */
};

namespace hvadmin {

zqadmin_response_t *responseNew() noexcept
{
    return new (std::nothrow) zqadmin_response_s;
}

void responseDelete(zqadmin_response_t *response) noexcept
{
    delete response;
}

void responseSetReason(zqadmin_response_t *response, unsigned long reason) noexcept
{
    if (response->reason == 0)
        response->reason = reason;
}

void responseAddMessage(zqadmin_response_t *response, unsigned long number, std::string text)
{
    response->messages.emplace_back(number, std::move(text));
}

} // namespace hvadmin

extern "C" {

unsigned long zqadmin_response_getreason(zqadmin_response_t *rsp)
{
    return rsp ? rsp->reason : 0;
}

unsigned long zqadmin_response_getcount(zqadmin_response_t *rsp)
{
    return rsp ? rsp->messages.size() : 0;
}

const char *zqadmin_response_getmessage(zqadmin_response_t *rsp, unsigned long index)
{
    if (rsp == nullptr || index >= rsp->messages.size())
        return nullptr;
    return rsp->messages[index].second.c_str();
}

unsigned long zqadmin_response_getcode(zqadmin_response_t *rsp, unsigned long index)
{
    if (rsp == nullptr || index >= rsp->messages.size())
        return 0;
    return rsp->messages[index].first;
}

} // extern "C"
