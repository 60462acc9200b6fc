// Shared pieces of the service configuration store tests. The layer files
// are appliance paths, so every operation runs in a child inside a
// sandbox::Appliance; the child reports back through a text.
#pragma once

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal/json_ref.h"
#include "olibc_error.h"
#include "olibc_list.h"
#include "olibc_service.h"
#include "sandbox/appliance.h"
#include "support/child_text.h"

namespace svc_test {

constexpr const char* kDefaultDir = "/usr/orva/etc/orvaservice.d";
constexpr const char* kOverrideDir = "/usr/orva/etc/orvaservice.override";
constexpr const char* kRuntimeDir = "/run/orvaservice/service";

inline std::string DefaultPath(const std::string& name) {
    return std::string(kDefaultDir) + "/" + name + ".cfg";
}
inline std::string OverridePath(const std::string& name) {
    return std::string(kOverrideDir) + "/" + name + ".cfg";
}
inline std::string RuntimePath(const std::string& name) {
    return std::string(kRuntimeDir) + "/" + name + ".cfg";
}

// The smallest default file that passes validation.
constexpr const char* kMinimalDefault =
    R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";

inline void ClearErr() { OLIBCErrSetEx(0, nullptr, 0); }

inline std::string ErrText() {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04X", OLIBCErrGet());
    return text;
}

// "rc code" of one call: the result, then the error record it left.
template <typename F>
std::string RcErr(F call) {
    const int rc = call();
    return std::to_string(rc) + " " + ErrText();
}

// Runs body in a process inside the appliance, with the error record
// cleared first, and returns the text it made; a leak in the child fails
// the test (orva::test::InAppliance).
inline std::string InAppliance(sandbox::Appliance& a, const std::function<std::string()>& body) {
    return orva::test::InAppliance(a, [&] {
        ClearErr();
        return body();
    });
}

// Error-priority records of the system log written since *mark, as
// "file message" with a line check; *mark moves past them.
inline std::vector<std::string> NewLogs(sandbox::Appliance& a, size_t* mark) {
    const std::vector<sandbox::LogRecord> all = a.Syslog();
    std::vector<std::string> out;
    for (size_t i = *mark; i < all.size(); ++i) {
        const sandbox::LogRecord& r = all[i];
        EXPECT_EQ(LOG_ERR, r.severity) << r.text;
        EXPECT_GT(r.line, 0) << r.text;
        out.push_back(r.file + " " + r.message);
    }
    *mark = all.size();
    return out;
}

// Entries of a string list, in order.
inline std::vector<std::string> Entries(const OLIBCSzList* list) {
    std::vector<std::string> out;
    for (int32_t i = 0; list != nullptr && i < list->nItem; ++i)
        out.emplace_back(OLIBCSzListGet(list, i));
    return out;
}

// Permission bits of an appliance path in octal, or "none".
inline std::string ModeOf(sandbox::Appliance& a, const std::string& path);

inline std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

// A string list freed with the scope.
struct List {
    OLIBCSzList* handle = OLIBCSzListAlloc(0);
    List() = default;
    List(std::initializer_list<const char*> items) {
        for (const char* item : items) OLIBCSzListPush(&handle, item);
    }
    ~List() { OLIBCSzListFree(handle); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
};

// Canonical, plain text of a JSON document (or "null").
inline std::string Canon(json_object* obj) {
    return obj == nullptr ? "null" : json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}
inline std::string Canon(const std::string& text) {
    orva::JsonRef obj(json_tokener_parse(text.c_str()));
    return obj ? Canon(obj.get()) : "unparsable";
}

inline std::string ModeOf(sandbox::Appliance& a, const std::string& path) {
    return InAppliance(a, [&] {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return std::string("none");
        char text[16];
        std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string(text);
    });
}

}  // namespace svc_test
