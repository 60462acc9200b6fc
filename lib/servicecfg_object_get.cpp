// Reading a service's configuration layers and merging them.
#include <sys/stat.h>
#include <unistd.h>

#include "internal/json_ref.h"
#include "olibc_error.h"
#include "olibc_service.h"

// Returns a new reference the caller owns, or null. The default layer must be a regular file that
// parses to an object and passes OLIBCServiceCfgValidate. An absent or unparsable override or
// runtime layer becomes an empty object.
json_object* OLIBCServiceCfgRootObjectGetByType(const char* name, int layer) {
    if (name == nullptr) {
        OLIBC_LOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    char path[4096];
    // An unknown layer, or a name too long for the buffer, fails here.
    if (OLIBCServiceCfgConfigPathGet(layer, name, path, sizeof(path)) != 0) {
        OLIBC_LOG_ERR("Fail to get config for service [%s]", name);
        return nullptr;
    }
    const bool isDefault = layer == OLIBC_SERVICE_CFG_DEFAULT;
    struct stat st{};
    // A failed stat, or a path that is not a regular file (for example a directory), counts as
    // absent.
    const bool regular = ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular && isDefault) {
        OLIBC_LOG_ERR("service config for service [%s] is not exist", name);
        return nullptr;
    }
    orva::JsonRef root;
    if (regular) root.reset(json_object_from_file(path));
    // An absent or unparsable optional layer counts as empty.
    if (!root) root.reset(json_object_new_object());
    if (!root) {
        OLIBC_LOG_ERR("Failed to create json object for service [%s]", name);
        return nullptr;
    }
    const bool isObject = json_object_is_type(root.get(), json_type_object);
    if (isDefault) {
        if (!isObject) {
            OLIBC_LOG_ERR("Incorrect object format on service [%s]", name);
            return nullptr;
        }
        // Validation reopens and reparses the file by path, separately from the parse above.
        if (OLIBCServiceCfgValidate(path) != 0) {
            OLIBC_LOG_ERR("Failed to validate service file [%s]", path);
            return nullptr;
        }
    } else if (!isObject) {
        OLIBC_LOG_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                      name, layer, path);
        ::unlink(path);
        return nullptr;
    }
    return root.release();
}

// The merge is shallow: a higher layer's top-level member replaces the lower one whole. For
// example, default {"a":1,"b":{"x":1}} with override {"b":{"y":2}} gives {"a":1,"b":{"y":2}}.
json_object* OLIBCServiceCfgRootObjectGet(const char* name) {
    if (name == nullptr) {
        OLIBC_LOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    orva::JsonRef merged(OLIBCServiceCfgRootObjectGetByType(name, OLIBC_SERVICE_CFG_DEFAULT));
    if (!merged) return nullptr;
    for (int layer : {OLIBC_SERVICE_CFG_OVERRIDE, OLIBC_SERVICE_CFG_RUNTIME}) {
        orva::JsonRef upper(OLIBCServiceCfgRootObjectGetByType(name, layer));
        // If a layer fails and yields null, Merge returns at once, so the merge goes on with the
        // next layer.
        OLIBCServiceCfgObjectMerge(upper.get(), merged.get());
    }
    return merged.release();
}

// Values are shared by reference count, not copied, so the source and target then hold the same
// member objects.
void OLIBCServiceCfgObjectMerge(json_object* source, json_object* target) {
    if (source == nullptr || target == nullptr) return;
    if (!json_object_is_type(source, json_type_object) ||
        !json_object_is_type(target, json_type_object)) {
        return;
    }
    // Deleting a member while walking the same object would free the entry
    // under the walk; an object merged into itself stays as it is.
    if (source == target) return;
    json_object_object_foreach(source, key, value) {
        json_object_object_del(target, key);
        // The extra reference lets both objects hold the value; if the add fails, that reference
        // is dropped again.
        json_object* shared = json_object_get(value);
        if (json_object_object_add(target, key, shared) != 0) json_object_put(shared);
    }
}
