/*
 * cfgfile.cpp - the configuration item loader.  Each call opens the stanza
 * file read-only (a shared lock for the length of the call), fills the
 * items' targets in table order and closes it again.
 */
#include "cfgfile.h"

#include "stanza.h"
#include "webmsg.h"
#include "zqmsgnums.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static const char kUnit[] = "src/ZQCore/cfgfile";

/* strtol base 10 as on a 32-bit long: out-of-range numbers give the limit. */
static int32_t zdecimal(const char *text)
{
    long long number = strtoll(text, nullptr, 10);
    if (number > INT32_MAX)
        return INT32_MAX;
    if (number < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(number);
}

/* True for the five words that mean yes, in any case of A to Z. */
static bool zyes(const char *text)
{
    std::string lower(text);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower == "yes" || lower == "y" || lower == "true" || lower == "t" || lower == "1";
}

/* A new list holding only its terminating null, or null without memory. */
static char **zemptylist()
{
    return static_cast<char **>(calloc(1, sizeof(char *)));
}

/* The values of the entry the cursor stands on and of the same-named
 * entries that directly follow it.  An error ends the list there and stays
 * recorded in the handle, where config_item_load finds a failed read. */
static char **zlist(stanzaFile *file, const char *entry)
{
    char **list = zemptylist();
    if (list == nullptr)
        return nullptr;
    size_t used = 0;
    while (file->entryName != nullptr && strcmp(file->entryName, entry) == 0) {
        char *value = strdup(file->entryValue ? file->entryValue : "");
        char **grown = value ? static_cast<char **>(realloc(list, (used + 2) * sizeof(char *)))
                             : nullptr;
        if (grown == nullptr) {
            free(value);
            break;
        }
        list = grown;
        list[used++] = value;
        list[used] = nullptr;
        stzMoveNextEntry(file);
    }
    if (file->lastError == stzGetErrorDescription(STZ_ERR_READ)) {
        /* A list cut short by a failed read is no list at all. */
        for (size_t i = 0; i < used; ++i)
            free(list[i]);
        free(list);
        return nullptr;
    }
    return list;
}

/* Converts the entry the cursor stands on into the item's target. */
static void zconvert(stanzaFile *file, const config_item_t *item)
{
    if (item->target == nullptr || item->type > CFG_TYPE_ZSTRING)
        return;
    const char *text = file->entryValue ? file->entryValue : "";
    switch (item->type) {
    case CFG_TYPE_TEXT:
    case CFG_TYPE_TEXT_ALT:
        *static_cast<char **>(item->target) = strdup(text);
        break;
    case CFG_TYPE_STRING:
    case CFG_TYPE_ZSTRING:
        *static_cast<std::string *>(item->target) = text;
        break;
    case CFG_TYPE_INT16:
    case CFG_TYPE_INT16_KEEP:
        *static_cast<uint16_t *>(item->target) =
            static_cast<uint16_t>(static_cast<uint32_t>(zdecimal(text)) & 0xffffu);
        break;
    case CFG_TYPE_INT32:
    case CFG_TYPE_INT32_ALT:
        *static_cast<int32_t *>(item->target) = zdecimal(text);
        break;
    case CFG_TYPE_BOOL:
        /* Written as a byte: the target may be a bool or an unsigned char. */
        *static_cast<unsigned char *>(item->target) = zyes(text) ? 1 : 0;
        break;
    case CFG_TYPE_TEXT_LIST:
        *static_cast<char ***>(item->target) = zlist(file, item->entry);
        break;
    default: /* type 9 never gets here */
        break;
    }
}

/* Stores the type's default into the item's target. */
static void zdefault(const config_item_t *item)
{
    if (item->target == nullptr || item->type > CFG_TYPE_ZSTRING)
        return;
    switch (item->type) {
    case CFG_TYPE_TEXT:
    case CFG_TYPE_TEXT_ALT:
        *static_cast<char **>(item->target) = nullptr;
        break;
    case CFG_TYPE_STRING:
    case CFG_TYPE_ZSTRING:
        *static_cast<std::string *>(item->target) = "";
        break;
    case CFG_TYPE_INT16:
        *static_cast<uint16_t *>(item->target) = 0;
        break;
    case CFG_TYPE_INT32:
    case CFG_TYPE_INT32_ALT:
        *static_cast<int32_t *>(item->target) = 0;
        break;
    case CFG_TYPE_BOOL:
        *static_cast<unsigned char *>(item->target) = 0;
        break;
    case CFG_TYPE_TEXT_LIST:
        *static_cast<char ***>(item->target) = zemptylist();
        break;
    default: /* 4 keeps the caller's value; 9 has no default */
        break;
    }
}

/* Loads the item's whole stanza into the kvlist_t its target points to,
 * entries in file order.  The walk always starts at the stanza's first
 * entry, also when an earlier item of the call left the cursor further
 * down in that stanza. */
static void zkvlist(stanzaFile *file, const config_item_t *item)
{
    if (!stzMoveStanza(file, item->stanza))
        return;
    stzMoveFirstEntry(file);
    if (file->lastError != nullptr)
        return;
    unsigned size = stzStanzaSize(file);
    if (file->lastError != nullptr)
        return; /* a malformed line in the stanza: the record stays as it was */
    auto *list = static_cast<kvlist_t *>(item->target);
    list->count = 0;
    list->entries = nullptr;
    list->cursor = nullptr;
    if (size == 0)
        return;
    list->entries = static_cast<kvlist_entry_t *>(calloc(size, sizeof(kvlist_entry_t)));
    list->cursor = list->entries;
    if (list->entries == nullptr)
        return;
    while (file->entryName != nullptr && static_cast<unsigned>(list->count) < size) {
        if (!kvlist_fill_slot(list->cursor, file->entryName, file->entryValue))
            break;
        ++list->count;
        ++list->cursor;
        stzMoveNextEntry(file);
    }
    if (file->lastError == stzGetErrorDescription(STZ_ERR_READ)) {
        /* Cut short by a failed read: empty rather than a part. */
        for (int32_t i = 0; i < list->count; ++i) {
            free(list->entries[i].key);
            free(list->entries[i].value);
        }
        free(list->entries);
        list->count = 0;
        list->entries = nullptr;
        list->cursor = nullptr;
    }
}

extern "C" bool kvlist_fill_slot(kvlist_entry_t *slot, const char *key, const char *value)
{
    char *keyCopy = strdup(key);
    char *valueCopy = strdup(value ? value : "");
    if (keyCopy == nullptr || valueCopy == nullptr) {
        free(keyCopy);
        free(valueCopy);
        return false;
    }
    slot->key = keyCopy;
    slot->keyLength = static_cast<uint32_t>(strlen(keyCopy));
    slot->value = valueCopy;
    slot->valueLength = static_cast<uint32_t>(strlen(valueCopy));
    return true;
}

/* See config_item_read_failure. */
static int zReadFailure = 0;

/* True when the handle's last operation failed to read; the first such
 * failure's errno is kept for config_item_read_failure. */
static bool zreadfailed(const stanzaFile *file)
{
    if (file->lastError != stzGetErrorDescription(STZ_ERR_READ))
        return false;
    if (zReadFailure == 0)
        zReadFailure = stzLastSystemError(file) != 0 ? stzLastSystemError(file) : EIO;
    return true;
}

extern "C" int config_item_read_failure(void)
{
    int failure = zReadFailure;
    zReadFailure = 0;
    return failure;
}

extern "C" bool config_item_load(const char *path, const config_item_t *items, unsigned count)
{
    int code = 0;
    stanzaFile *file = stzFileOpen(path, STZ_READ_ONLY, &code);
    if (file == nullptr || code != 0) {
        if (code == STZ_ERR_READ && zReadFailure == 0)
            zReadFailure = errno != 0 ? errno : EIO;
        ZQ_REPORT(kUnit, "%s%d", ZQ_MSG_CONFIG_OPEN_FAILED, path, code);
        stzFileClose(file);
        return false;
    }
    bool complete = true;
    for (unsigned i = 0; i < count; ++i) {
        const config_item_t *item = &items[i];
        if (item->type == CFG_TYPE_KVLIST) {
            if (item->target != nullptr)
                zkvlist(file, item);
        } else if (stzMoveEntry(file, item->stanza, item->entry)) {
            zconvert(file, item);
        } else if (!zreadfailed(file)) {
            if (item->hasDefault) {
                zdefault(item);
            } else {
                ZQ_REPORT(kUnit, "%s%s", ZQ_MSG_CONFIG_ITEM_MISSING, item->stanza, item->entry);
                complete = false;
            }
        }
        /* Whatever the item's kind, a read that failed on the way (the
         * search, a list of texts, a whole stanza) leaves it incomplete. */
        if (zreadfailed(file))
            complete = false;
    }
    stzFileClose(file);
    return complete;
}
