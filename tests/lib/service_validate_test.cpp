// Validation of a service's default configuration file: readability, JSON
// syntax, and the rule table applied in order, with the record naming the
// first fault.
#include "service_fixture.h"

namespace {

using namespace svc_test;
using Logs = std::vector<std::string>;

// Every log record starts with this prefix, and its trailing space separates it from the message,
// so the expected records below are built as kFile plus the message text.
constexpr const char* kFile = "servicecfg_validate.cpp ";

// Runs the validator inside the appliance and joins its return code and ErrText() with a space, so
// one EXPECT_EQ checks both; a pass reads "0 0x0000".
std::string Validate(sandbox::Appliance& a, const std::string& path) {
    return InAppliance(a, [&] {
        const int rc = OLIBCServiceCfgValidate(path.c_str());
        return std::to_string(rc) + " " + ErrText();
    });
}

TEST(ServiceCfgValidate, AcceptsFilesThatFollowTheRules) {
    const char* cases[] = {
        kMinimalDefault,
        // Every rule satisfied at once, with keys the rules do not know.
        R"({"service_name": "web", "user_controllable": "yes", "support_one_click_enable": "no",
            "auto_start": "no", "required_resource": {"volume": ["v1"], "share": ["s"],
            "custom": ["c"], "other": 5}, "init_job_map": {"upstart": ["a", "b"], "sysv": ["x"]},
            "required_orvaservice": ["db"], "conflict_orvaservice": ["old"],
            "firewall_section_map": [{"port": 80}], "status_hook": "/bin/true",
            "start_hook": "s", "stop_hook": "s", "restart_hook": "s", "reload_hook": "s",
            "display_name": "Web", "skip_bootup_check": "yes", "request_service": ["r"],
            "set_start_on_bootup": "yes", "set_stop_on_bootup": "no", "unknown": [],
            "is_package": true})",
        // An absent optional container is fine; so is an empty one.
        R"({"auto_start": "pause", "required_resource": {}, "init_job_map": {"upstart": [1]}})",
    };
    sandbox::Appliance a;
    // NewLogs is handed this mark by pointer on every check, so each case is compared only against
    // the records that followed the previous check.
    size_t mark = 0;
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // Every case rewrites the same path, so nothing left over from the earlier case is
        // validated.
        a.WriteFile(DefaultPath("svc"), text);
        EXPECT_EQ("0 0x0000", Validate(a, DefaultPath("svc")));
        // A file that passes adds no log record at all.
        EXPECT_EQ(Logs{}, NewLogs(a, &mark));
    }
}

TEST(ServiceCfgValidate, NamesTheFirstBrokenRule) {
    struct Case {
        const char* text;
        // The rule's record comes first, then a second record naming the path, so each case
        // expects exactly two records in that order.
        const char* record;  // the rule's record; "CheckFromat failed" follows it
    } cases[] = {
        {R"({"init_job_map": {"upstart": ["j"]}})", "required key [auto_start] not exist"},
        {R"({"auto_start": "yes"})", "required key [init_job_map] not exist"},
        {R"({"auto_start": "yes", "init_job_map": {}})", "required key [upstart] not exist"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": []}})",
         "[upstart] json array is empty"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"], "sysv": []}})",
         "[sysv] json array is empty"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": "j"}})",
         "[upstart] json type is not correct"},
        {R"({"auto_start": "yes", "init_job_map": ["j"]})", "[init_job_map] json type is not correct"},
        {R"({"auto_start": true, "init_job_map": {"upstart": ["j"]}})",
         "[auto_start] json type is not correct"},
        {R"({"auto_start": null, "init_job_map": {"upstart": ["j"]}})",
         "[auto_start] json type is not correct"},
        {R"({"auto_start": "yes", "required_resource": "vol", "init_job_map": {"upstart": ["j"]}})",
         "[required_resource] is not a json type object"},
        {R"({"auto_start": "yes", "required_resource": null, "init_job_map": {"upstart": ["j"]}})",
         "[required_resource] is not a json type object"},
        {R"({"auto_start": "yes", "required_resource": {"share": {}}, "init_job_map": {"upstart": ["j"]}})",
         "[share] json type is not correct"},
        {R"({"auto_start": "yes", "required_resource": {"custom": []}, "init_job_map": {"upstart": ["j"]}})",
         "[custom] json array is empty"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "request_service": []})",
         "[request_service] json array is empty"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "set_stop_on_bootup": 0})",
         "[set_stop_on_bootup] json type is not correct"},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "firewall_section_map": {}})",
         "[firewall_section_map] json type is not correct"},
        // Rules run in table order: "service_name" comes before "auto_start".
        {R"({"service_name": 1})", "[service_name] json type is not correct"},
        // "volume" is checked before the missing "init_job_map".
        {R"({"auto_start": "no", "required_resource": {"volume": []}})", "[volume] json array is empty"},
        // A top level that is not an object holds no keys.
        {R"([1, 2])", "required key [auto_start] not exist"},
        {R"("text")", "required key [auto_start] not exist"},
    };
    sandbox::Appliance a;
    const std::string path = DefaultPath("svc");
    size_t mark = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        a.WriteFile(path, c.text);
        // Every broken rule gives the same return code and error text as text that is not JSON;
        // only the log records tell the rules apart.
        EXPECT_EQ("-1 0x4000", Validate(a, path));
        // The expected text must match the records character for character, including
        // "CheckFromat" as it is spelled here.
        EXPECT_EQ((Logs{kFile + std::string(c.record),
                        kFile + std::string("[") + path + "] CheckFromat failed"}),
                  NewLogs(a, &mark));
    }
}

TEST(ServiceCfgValidate, TextThatIsNotJsonIsRefused) {
    // The cases are empty text, key=value text, an unfinished object, and the literal null. Null
    // is refused as not JSON, while the array and string top levels in the rule cases parse and
    // then fail the auto_start rule.
    const char* cases[] = {"", "auto_start=yes\n", "{\"auto_start\": ", "null"};
    sandbox::Appliance a;
    const std::string path = DefaultPath("svc");
    size_t mark = 0;
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        a.WriteFile(path, text);
        EXPECT_EQ("-1 0x4000", Validate(a, path));
        // Only this one record is expected; no "CheckFromat failed" record follows it.
        EXPECT_EQ(Logs{kFile + std::string("[") + path + "] is not a json format file."},
                  NewLogs(a, &mark));
    }
}

TEST(ServiceCfgValidate, UnreadableFileAndBadArgument) {
    sandbox::Appliance a;
    // This regular file lets a path beneath it fail to open for a reason other than its absence.
    a.WriteFile(DefaultPath("plain"), kMinimalDefault);
    size_t mark = 0;
    // Missing file: 0x0700, no record.
    EXPECT_EQ("-1 0x0700", Validate(a, DefaultPath("absent")));
    // A file used as a directory cannot be opened for another reason.
    EXPECT_EQ("-1 0x8100", Validate(a, DefaultPath("plain") + "/inner.cfg"));
    // Checked once after both open failures, so neither the missing file nor the path through a
    // file may log anything.
    EXPECT_EQ(Logs{}, NewLogs(a, &mark));
    // The null argument goes straight to the validator through RcErr, because Validate takes a
    // std::string and calls c_str(), so it cannot pass a null pointer.
    EXPECT_EQ("-1 0x0D00", InAppliance(a, [] {
                  return RcErr([] { return OLIBCServiceCfgValidate(nullptr); });
              }));
    // In this test only the bad argument is logged, and its record carries no path.
    EXPECT_EQ(Logs{kFile + std::string("Bad Parameters.")}, NewLogs(a, &mark));
}

}  // namespace
