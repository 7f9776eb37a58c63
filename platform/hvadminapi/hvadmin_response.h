/*
 * hvadmin_response.h - the response object of the administration calls
 * (zqadmin_response_t): made, filled and freed here, and read through the
 * library's zqadmin_response_get* calls, which response.cpp defines.
 *
 * Both implementations of zqadminapi.h use it: the administration
 * stand-in and the scripted test double in tests/support.  Each keeps its
 * own record of what it has handed out, so each one's zqadmin_free knows a
 * response from its other objects and ends it with responseDelete.
 *
 * A response holds a reason (0 until a failure sets one) and a list of
 * messages, each a number of the message catalog and its filled text.
 */
#ifndef HVADMIN_RESPONSE_H
#define HVADMIN_RESPONSE_H

#include "zqadminapi.h"

#include <memory>
#include <string>

namespace hvadmin {

/* A new empty response; null when memory runs out. */
zqadmin_response_t *responseNew() noexcept;

/* Releases a response made by responseNew; null does nothing. */
void responseDelete(zqadmin_response_t *response) noexcept;

/* Sets the reason unless one is set already, so the first failure met
 * names the call's reason. */
void responseSetReason(zqadmin_response_t *response, unsigned long reason) noexcept;

/* Adds a message at the end.  Throws std::bad_alloc when memory runs out,
 * for the caller to turn into its call's failure. */
void responseAddMessage(zqadmin_response_t *response, unsigned long number, std::string text);

/* Owns a response until it is handed out (release()). */
struct ResponseDeleter {
    void operator()(zqadmin_response_t *response) const noexcept { responseDelete(response); }
};
using ResponseOwner = std::unique_ptr<zqadmin_response_t, ResponseDeleter>;

} // namespace hvadmin

#endif /* HVADMIN_RESPONSE_H */
