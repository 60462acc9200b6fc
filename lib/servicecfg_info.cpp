// The list-valued items ("config info") of a service's configuration:
// reading them from the merged configuration and replacing them in the
// layer each belongs to.
#include <cstdint>

#include "internal/json_ref.h"
#include "olibc_error.h"
#include "olibc_list.h"
#include "olibc_service.h"

namespace {

// One row per config-info item code: the JSON key, the object it sits in (if any) and the layer
// that OLIBCServiceCfgConfigInfoSet writes. Reads do not use the layer; they always go through the
// merged configuration.
struct Item {
    uint32_t item;
    const char* key;
    const char* inside;  // containing member, or null for the top level
    int layer;           // layer a change is written to
};

// For example, OLIBC_SERVICE_CFG_INFO_SHARE reads and writes "share" inside "required_resource" in
// the override layer. OLIBC_SERVICE_CFG_INFO_CUSTOM is a top-level "custom" that is written to the
// runtime layer.
constexpr Item kItems[] = {
    {OLIBC_SERVICE_CFG_INFO_VOLUME, "volume", "required_resource", OLIBC_SERVICE_CFG_OVERRIDE},
    {OLIBC_SERVICE_CFG_INFO_SHARE, "share", "required_resource", OLIBC_SERVICE_CFG_OVERRIDE},
    {OLIBC_SERVICE_CFG_INFO_CUSTOM, "custom", nullptr, OLIBC_SERVICE_CFG_RUNTIME},
    {OLIBC_SERVICE_CFG_INFO_UPSTART, "upstart", "init_job_map", OLIBC_SERVICE_CFG_OVERRIDE},
    {OLIBC_SERVICE_CFG_INFO_SYSV, "sysv", "init_job_map", OLIBC_SERVICE_CFG_OVERRIDE},
    {OLIBC_SERVICE_CFG_INFO_REQUIRED, "required_orvaservice", nullptr, OLIBC_SERVICE_CFG_OVERRIDE},
    {OLIBC_SERVICE_CFG_INFO_CONFLICT, "conflict_orvaservice", nullptr, OLIBC_SERVICE_CFG_OVERRIDE},
    {OLIBC_SERVICE_CFG_INFO_FIREWALL, "firewall_section_map", nullptr, OLIBC_SERVICE_CFG_OVERRIDE},
    {OLIBC_SERVICE_CFG_INFO_REQUEST, "request_service", nullptr, OLIBC_SERVICE_CFG_OVERRIDE},
};

// Linear scan that returns the first row with a matching code. An unknown code gives null, which
// both callers report as bad parameters.
const Item* FindItem(uint32_t item) {
    for (const Item& row : kItems)
        if (row.item == item) return &row;
    return nullptr;
}

}  // namespace

// Appends the string elements of the array at key to the caller's list, which may already hold
// items. Non-string elements and strings already in the list are skipped. For example, list ["a"]
// with array ["a", 3, "b", "b"] gains "b" once and 2 is returned, the size of the whole list.
int OLIBCServiceCfgListGetFromArray(json_object* object, const char* key, OLIBCSzList** pList) {
    if (object == nullptr || key == nullptr || pList == nullptr || *pList == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    json_object* array = nullptr;
    // A missing key, or a value that is not an array, is not an error: 0 is returned and the list
    // is left as it was.
    if (!json_object_object_get_ex(object, key, &array) ||
        !json_object_is_type(array, json_type_array)) {
        return 0;
    }
    const size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i) {
        json_object* element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_string)) continue;
        const char* text = json_object_get_string(element);
        if (OLIBCSzListFind(*pList, text) >= 0) continue;
        // A string that could not be added would leave the caller a list
        // that looks complete but is not.
        if (OLIBCSzListPush(pList, text) < 0) return -1;
    }
    return (*pList)->nItem;
}

// Returns 0 on success however many strings were added. The strings come from the merged
// configuration (default, then override, then runtime), so a higher layer's array replaces a lower
// one.
int OLIBCServiceCfgConfigInfoGet(const char* name, uint32_t item, OLIBCSzList** pList) {
    if (name == nullptr || pList == nullptr || *pList == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    const Item* row = FindItem(item);
    if (row == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // JsonRef drops the merged root on every return path.
    orva::JsonRef root(OLIBCServiceCfgRootObjectGet(name));
    if (!root) return -1;
    if (!json_object_is_type(root.get(), json_type_object)) {
        OLIBC_ERR_SET(OLIBC_ERR_CONFIG_ENTRY);
        return -1;
    }
    json_object* container = root.get();
    if (row->inside != nullptr) {
        // A missing containing object means the item is unset: success, with the list untouched.
        if (!json_object_object_get_ex(root.get(), row->inside, &container)) return 0;
        if (!json_object_is_type(container, json_type_object)) {
            OLIBC_ERR_SET(OLIBC_ERR_CONFIG_ENTRY);
            return -1;
        }
    }
    return OLIBCServiceCfgListGetFromArray(container, row->key, pList) < 0 ? -1 : 0;
}

// Replaces the item in its own layer file only, not in the merged view. The old key is deleted
// and, if the list is non-empty, an array of its strings is added. A null or empty list leaves the
// key removed. The layer is then written back.
int OLIBCServiceCfgConfigInfoSet(const char* name, uint32_t item, const OLIBCSzList* list) {
    const Item* row = FindItem(item);
    if (name == nullptr || row == nullptr) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // For the override and runtime layers, an absent file yields an empty object, so the first
    // write creates the file.
    orva::JsonRef root(OLIBCServiceCfgRootObjectGetByType(name, row->layer));
    if (!root) {
        OLIBC_LOG_ERR("Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        OLIBC_ERR_SET(OLIBC_ERR_CONFIG_ENTRY);
        return -1;
    }
    json_object* container = root.get();
    if (row->inside != nullptr) {
        // A missing or non-object containing member is replaced by a new empty object; adding
        // under an existing key replaces its value.
        if (!json_object_object_get_ex(root.get(), row->inside, &container) ||
            !json_object_is_type(container, json_type_object)) {
            orva::JsonRef fresh(json_object_new_object());
            if (!fresh || json_object_object_add(root.get(), row->inside, fresh.get()) != 0) {
                OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
            // The layer now holds the new object's only reference.
            container = fresh.release();
        }
    }
    // Deleting first covers both cases: an absent key is harmless, and an empty list leaves the
    // key gone.
    json_object_object_del(container, row->key);
    if (list != nullptr && list->nItem > 0) {
        orva::JsonRef array(json_object_new_array());
        if (!array) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        for (int32_t i = 0; i < list->nItem; ++i) {
            json_object* text = json_object_new_string(OLIBCSzListGet(list, i));
            // A string the array did not take is released here. The array and the strings it
            // already holds are released by its JsonRef.
            if (text == nullptr || json_object_array_add(array.get(), text) != 0) {
                json_object_put(text);
                OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
                return -1;
            }
        }
        if (json_object_object_add(container, row->key, array.get()) != 0) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        // The container now owns the array, so the JsonRef must not drop it as well.
        array.release();
    }
    return OLIBCServiceCfgRootObjectSet(name, root.get(), row->layer) == 0 ? 0 : -1;
}
