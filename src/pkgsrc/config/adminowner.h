/*
 * adminowner.h - owners for what the administration library hands out
 * (zqadminapi.h), for the programs that call it: each releases its object
 * with zqadmin_free when it goes, so a path that returns early leaves
 * nothing behind and no call is followed by a hand-written release.
 *
 *     AdminOwned<zqadmin_response_t> response;
 *     if (zqadmin_acl_create(ctx, acl, response.out()) != 1) ... response.get() ...
 *
 * out() releases what the owner held before and gives the call the place
 * for the new object.  Owners are not copied.
 */
#ifndef ZQ_ADMINOWNER_H
#define ZQ_ADMINOWNER_H

#include "zqadminapi.h"

/* One object of the library: a response, group, ACL or string, released
 * with zqadmin_free; or anything else the library hands out, with the call
 * that releases it (a context and its close call, say). */
template <typename T, auto Release = &zqadmin_free> class AdminOwned {
public:
    AdminOwned() = default;
    ~AdminOwned() { Release(object_); }
    AdminOwned(const AdminOwned &) = delete;
    AdminOwned &operator=(const AdminOwned &) = delete;

    T **out()
    {
        reset();
        return &object_;
    }
    T *get() const { return object_; }
    void reset()
    {
        Release(object_);
        object_ = nullptr;
    }

private:
    T *object_ = nullptr;
};

/* A name array and its count, as the list calls give them: every name and
 * then the array. */
class AdminNames {
public:
    AdminNames() = default;
    ~AdminNames() { reset(); }
    AdminNames(const AdminNames &) = delete;
    AdminNames &operator=(const AdminNames &) = delete;

    unsigned long count = 0;
    char **names = nullptr;

    void reset()
    {
        if (names != nullptr)
            for (unsigned long i = 0; i < count; ++i)
                zqadmin_free(names[i]);
        zqadmin_free(names);
        names = nullptr;
        count = 0;
    }
};

#endif /* ZQ_ADMINOWNER_H */
