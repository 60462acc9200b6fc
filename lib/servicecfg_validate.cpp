// Checking the shape of a service's default configuration file.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "internal/json_ref.h"
#include "internal/scoped.h"
#include "olibc_error.h"
#include "olibc_service.h"

namespace {

// One shape check: the key, the object it sits in (if any), its expected JSON type, and whether it
// must be present.
struct Rule {
    const char* key;
    const char* inside;  // containing member, or null for the top level
    json_type type;
    bool required;
};

// Rules run in order and the first failure stops validation. Only auto_start, init_job_map and
// upstart (inside init_job_map) are required. Members not listed are not checked.
constexpr Rule kRules[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_orvaservice", nullptr, json_type_array, false},
    {"conflict_orvaservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// Applies one rule to the parsed file; logs the first fault found.
bool CheckRule(json_object* root, const Rule& rule) {
    // A missing containing object passes an optional rule. A containing object that is present but
    // not an object fails even an optional rule.
    json_object* container = root;
    if (rule.inside != nullptr) {
        if (!json_object_object_get_ex(root, rule.inside, &container)) {
            if (!rule.required) return true;
            OLIBC_LOG_ERR("required object [%s] is not exist", rule.inside);
            return false;
        }
        if (!json_object_is_type(container, json_type_object)) {
            OLIBC_LOG_ERR("[%s] is not a json type object", rule.inside);
            return false;
        }
    }
    json_object* value = nullptr;
    // An absent optional key passes without any type check.
    if (!json_object_object_get_ex(container, rule.key, &value)) {
        if (!rule.required) return true;
        OLIBC_LOG_ERR("required key [%s] not exist", rule.key);
        return false;
    }
    if (!json_object_is_type(value, rule.type)) {
        OLIBC_LOG_ERR("[%s] json type is not correct", rule.key);
        return false;
    }
    // An array that is present must have at least one element; the types of its elements are not
    // checked.
    if (rule.type == json_type_array && json_object_array_length(value) == 0) {
        OLIBC_LOG_ERR("[%s] json array is empty", rule.key);
        return false;
    }
    return true;
}

}  // namespace

// Returns 0 when every rule passes, otherwise -1 with the error code set.
int OLIBCServiceCfgValidate(const char* path) {
    if (path == nullptr) {
        OLIBC_LOG_ERR("Bad Parameters.");
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // UniqueFd closes the descriptor on every return. O_CLOEXEC keeps it out of programs this
    // process starts.
    orva::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A missing file is reported separately from other open failures.
        OLIBC_ERR_SET(errno == ENOENT ? OLIBC_ERR_FILE_NOT_FOUND : OLIBC_ERR_SYSCALL);
        return -1;
    }
    // A parsed top level that is not an object yields no members, so the required auto_start rule
    // fails it.
    orva::JsonRef root(json_object_from_fd(fd.get()));
    if (!root) {
        OLIBC_LOG_ERR("[%s] is not a json format file.", path);
        OLIBC_ERR_SET(OLIBC_ERR_CONFIG_ENTRY);
        return -1;
    }
    for (const Rule& rule : kRules) {
        if (!CheckRule(root.get(), rule)) {
            OLIBC_LOG_ERR("[%s] CheckFromat failed", path);
            OLIBC_ERR_SET(OLIBC_ERR_CONFIG_ENTRY);
            return -1;
        }
    }
    return 0;
}
