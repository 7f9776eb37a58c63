/*
 * messages.cpp - the administration stand-in's messages: its own message
 * catalog, and filling a response with them.  The numbers are those of
 * hvadmin_store.h.
 */
#include "hvadmin_internal.h"

#include "hvsvc_standin.h"

#include <deque>
#include <mutex>

namespace hvadmin {
namespace {

/* The stand-in's message catalog; rows in ascending order of number. */
const dce_msg_table_s_t kMessages[] = {
    {HVADMIN_MSG_LOGIN_FAILED, "The administrator's user name or password was not accepted."},
    {HVADMIN_MSG_ADMIN_UNKNOWN, "The administrator %s is not defined in the policy store."},
    {HVADMIN_MSG_PASSWORD_WRONG, "The password given for the administrator %s is not correct."},
    {HVADMIN_MSG_STORE_UNUSABLE, "The policy store cannot be used."},
    {HVADMIN_MSG_STORE_MISSING,
     "The policy store %s cannot be opened: %s; create it with \"policystore init\"."},
    {HVADMIN_MSG_STORE_NOT_STORE, "The file %s is not a policy store."},
    {HVADMIN_MSG_STORE_UNREADABLE, "The policy store %s cannot be read: %s."},
    {HVADMIN_MSG_STORE_READ_ONLY, "The policy store %s is read-only."},
    {HVADMIN_MSG_STORE_BUSY,
     "The policy store %s stayed locked by another program for more than %s milliseconds."},
    {HVADMIN_MSG_STORE_FAILED, "The policy store %s could not complete the operation: %s."},
    {HVADMIN_MSG_STORE_EXISTS, "The policy store %s already exists."},
    {HVADMIN_MSG_BAD_CONTEXT, "The administration context is not valid."},
    {HVADMIN_MSG_BAD_ARGUMENT, "The argument %s is missing or not valid."},
    {HVADMIN_MSG_GROUP_EXISTS, "The group %s already exists."},
    {HVADMIN_MSG_GROUP_MISSING, "The group %s does not exist."},
    {HVADMIN_MSG_MEMBER_EXISTS, "%s is already a member of the group %s."},
    {HVADMIN_MSG_MEMBER_MISSING, "%s is not a member of the group %s."},
    {HVADMIN_MSG_OBJSPACE_EXISTS, "The objectspace %s already exists."},
    {HVADMIN_MSG_OBJSPACE_MISSING, "The objectspace %s does not exist."},
    {HVADMIN_MSG_PROTOBJ_EXISTS, "The protected object %s already exists."},
    {HVADMIN_MSG_PROTOBJ_MISSING, "The protected object %s does not exist."},
    {HVADMIN_MSG_PROTOBJ_NO_ACL, "No ACL is attached to the protected object %s."},
    {HVADMIN_MSG_ACL_EXISTS, "The ACL %s already exists."},
    {HVADMIN_MSG_ACL_MISSING, "The ACL %s does not exist."},
    {HVADMIN_MSG_ACL_IN_USE, "The ACL %s is attached to the protected object %s."},
    {HVADMIN_MSG_SERVER_UNKNOWN, "The server %s is not known to the policy store."},
    {HVADMIN_MSG_OUT_OF_MEMORY, "Out of memory."},
    {HVADMIN_MSG_TASK_MALFORMED, "The task %s for the server %s is not well formed: %s."},
    {HVADMIN_MSG_STORE_UNCREATABLE, "The policy store %s cannot be created: %s."},
    {HVADMIN_MSG_STORE_UNREACHABLE,
     "The policy store %s cannot be opened: %s; check that its server runs and takes this "
     "role's login (the password belongs in PGPASSFILE)."},
    {HVADMIN_MSG_STORE_CONFLICT,
     "The policy store %s kept meeting other programs' changes: the operation was given up after "
     "%s tries."},
    {HVADMIN_MSG_DB_NOT_STORE, "The database %s is not a policy store."},
    {HVADMIN_MSG_HOST_CHANGED,
     "The objects of host %s in the policy store %s were changed by another program since the "
     "upgrade: %s."},
    {HVADMIN_MSG_HOST_COPY_BAD, "The host copy cannot be used: %s."},
};

/* Numbers given to the filled texts of store-open failures (see
 * openFailed); the component's numbers above its fixed ones. */
const unsigned long kFilledFirst = 0x38a2c100u;
const unsigned long kFilledLast = 0x38a2cfffu;

const char *catalogText(unsigned long number)
{
    for (const auto &row : kMessages)
        if (row.message == number)
            return row.text;
    return "";
}

/* The catalog text with each %s replaced by the next argument. */
std::string fill(unsigned long number, const std::vector<std::string> &args)
{
    std::string out;
    size_t next = 0;
    for (const char *p = catalogText(number); *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += next < args.size() ? args[next++] : std::string();
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

/* A number whose catalog text is exactly `text`, installed on first use;
 * `fallback` once the range is used up. */
unsigned long ownNumber(const std::string &text, unsigned long fallback)
{
    struct Filled {
        std::deque<std::string> texts; /* never moved: the catalog points in */
        std::deque<dce_msg_table_s_t> rows;
    };
    static auto *filled = new Filled; /* process lifetime, as catalog texts are */
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    for (const dce_msg_table_s_t &row : filled->rows)
        if (text == row.text)
            return row.message;
    unsigned long number = kFilledFirst + filled->rows.size();
    if (number > kFilledLast)
        return fallback;
    filled->texts.push_back(text);
    filled->rows.push_back({static_cast<unsigned32>(number), filled->texts.back().c_str()});
    hv_standin_install_catalog(&filled->rows.back(), 1);
    return number;
}

} // namespace

void installMessages()
{
    hv_standin_install_catalog(kMessages, sizeof kMessages / sizeof kMessages[0]);
}

void say(zqadmin_response_t *r, unsigned long reason, unsigned long number,
         const std::vector<std::string> &args)
{
    responseSetReason(r, reason);
    responseAddMessage(r, number, fill(number, args));
}

/* One message that names the store, says what is wrong and what to do.  A
 * login's caller may print only the catalog text of the first message, so
 * the message gets a number whose catalog text is the filled sentence
 * itself. */
void openFailed(zqadmin_response_t *r, unsigned long number, const std::vector<std::string> &args)
{
    std::string text = fill(number, args);
    responseSetReason(r, HVADMIN_REASON_STORE);
    unsigned long own = ownNumber(text, number);
    responseAddMessage(r, own, std::move(text));
}

} // namespace hvadmin
