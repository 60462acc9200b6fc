// The rollout under ansible-runner (Debian's python3-ansible-runner, the
// engine of AWX's execution nodes) over a sandbox fleet: a private data
// directory laid out by the collection's tools/rollout_runner.py, one job
// run by ansible-runner's own command with its events and the rollout
// report in its artifacts; a canary and two slices side by side, each its
// own runner job, merged into one report; and a canary that fails, after
// which no slice starts. The tool's logic without a fleet (slices, merge,
// job order) is in rollout_slices_test.py.
#include <dirent.h>

#include <algorithm>
#include <set>

#include "ansible/rollout_fixture.h"

namespace rollout_test {
namespace {

using sandbox::FleetMember;
using sandbox::PlainMembers;

constexpr const char* kRunner = "/usr/bin/ansible-runner";
constexpr const char* kPython = "/usr/bin/python3";

// One event of a job, as ansible-runner keeps it in job_events/.
struct Event {
    std::string event, host, action, state;
};

// One host's record of a report, with what the merge adds.
struct Record {
    std::string host, result, state;
    int run = 0, batch = 0;
    bool changed = false;
    double task_start = 0, task_end = 0;
};

struct Report {
    bool ok = false;
    std::vector<Record> hosts;  // in the report's order
    std::map<std::string, int> summary;
    std::vector<std::string> run_names;
};

Report ReadReport(const std::string& path) {
    Report out;
    json_object* root = json_object_from_file(path.c_str());
    if (root == nullptr) return out;
    json_object *hosts = nullptr, *summary = nullptr, *runs = nullptr, *v = nullptr;
    if (json_object_object_get_ex(root, "hosts", &hosts) && json_object_is_type(hosts, json_type_array)) {
        out.ok = true;
        for (size_t i = 0; i < json_object_array_length(hosts); ++i) {
            json_object* h = json_object_array_get_idx(hosts, i);
            Record r;
            r.host = JsonText(h, "host");
            r.result = JsonText(h, "result");
            r.state = JsonText(h, "state");
            if (json_object_object_get_ex(h, "run", &v) && v != nullptr) r.run = json_object_get_int(v);
            if (json_object_object_get_ex(h, "batch", &v) && v != nullptr) r.batch = json_object_get_int(v);
            if (json_object_object_get_ex(h, "changed", &v)) r.changed = json_object_get_boolean(v);
            if (json_object_object_get_ex(h, "task_start", &v) && v != nullptr) r.task_start = json_object_get_double(v);
            if (json_object_object_get_ex(h, "task_end", &v) && v != nullptr) r.task_end = json_object_get_double(v);
            out.hosts.push_back(r);
        }
    }
    if (json_object_object_get_ex(root, "summary", &summary)) {
        json_object_object_foreach(summary, key, value) out.summary[key] = json_object_get_int(value);
    }
    if (json_object_object_get_ex(root, "runs", &runs) && json_object_is_type(runs, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(runs); ++i)
            out.run_names.push_back(JsonText(json_object_array_get_idx(runs, i), "name"));
    }
    json_object_put(root);
    return out;
}

std::vector<std::string> Hosts(const Report& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hosts) out.push_back(h.host);
    return out;
}

std::vector<Event> JobEvents(const std::string& folder) {
    std::vector<Event> out;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
        json_object* root = json_object_from_file((folder + "/" + name).c_str());
        if (root == nullptr) continue;
        Event ev;
        ev.event = JsonText(root, "event");
        json_object *data = nullptr, *res = nullptr;
        if (json_object_object_get_ex(root, "event_data", &data)) {
            ev.host = JsonText(data, "host");
            ev.action = JsonText(data, "resolved_action");
            if (json_object_object_get_ex(data, "res", &res)) ev.state = JsonText(res, "state");
        }
        out.push_back(ev);
        json_object_put(root);
    }
    ::closedir(d);
    return out;
}

// A task's result on a host (not its start, nor a line it printed).
bool IsResult(const Event& e) {
    return e.event == "runner_on_ok" || e.event == "runner_on_failed" || e.event == "runner_on_unreachable" ||
           e.event == "runner_on_skipped";
}

class RolloutRunnerTest : public RolloutTest {
protected:
    std::vector<std::string> Environment() const {
        std::vector<std::string> env = fleet_->AnsibleEnvironment(GXM_COLLECTIONS_PATH);
        env.insert(env.end(), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                               "ANSIBLE_NOCOLOR=1", "ANSIBLE_FORCE_COLOR=0"});
        return env;
    }

    static std::string Tool() {
        return std::string(GXM_COLLECTIONS_PATH) + "/ansible_collections/gxm/appliance/tools/rollout_runner.py";
    }

    // The tool with its arguments; its exit code, its output in log.
    int RunTool(std::vector<std::string> args, const std::string& log) {
        std::vector<std::string> argv = {kPython, Tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunLogged(argv, Environment(), log, dir_.path(), std::chrono::seconds(400));
    }

    // A private data directory for the fleet and patch.
    std::string Prepare(const std::string& patch, const std::string& vars) {
        const std::string pdd = dir_ / "pdd";
        const int rc = RunTool({"prepare", pdd, "--inventory", fleet_->Inventory(), "--patch", patch, "--vars", vars,
                                "--config", fleet_->AnsibleConfig(), "--collections", GXM_COLLECTIONS_PATH},
                               dir_ / "prepare.log");
        EXPECT_EQ(rc, 0) << ReadFile(dir_ / "prepare.log");
        return pdd;
    }

    static std::string Chomped(const std::string& path) {
        std::string s = ReadFile(path);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
};

// ansible-runner's own command runs the rollout from the private data
// directory: the job's status and exit code, its events (one result of the
// update task per host, with the state the report has) and the collection's
// report, all in the job's artifact folder.
TEST_F(RolloutRunnerTest, TheRolloutRunsAsAnAnsibleRunnerJobWithItsReportInTheArtifacts) {
    StartFleet(PlainMembers(3));
    const std::string patch = BuildPatch("good");
    const std::string pdd = Prepare(patch, R"({"gxm_allow_unsigned": true, "gxm_serial": [1, "100%"]})");
    for (const char* file : {"project/rollout.yml", "project/canary.yml", "project/collections/requirements.yml",
                             "project/ansible.cfg", "inventory/inventory.yml", "env/extravars", "env/envvars"})
        EXPECT_TRUE(orva::test::PathExists(pdd + "/" + file)) << file;

    const int rc = RunLogged({kRunner, "run", pdd, "-p", "rollout.yml", "--ident", "job"}, Environment(),
                             dir_ / "runner.log", dir_.path(), std::chrono::seconds(400));
    ASSERT_EQ(rc, 0) << ReadFile(dir_ / "runner.log");
    const std::string artifacts = pdd + "/artifacts/job";
    EXPECT_EQ(Chomped(artifacts + "/status"), "successful");
    EXPECT_EQ(Chomped(artifacts + "/rc"), "0");
    EXPECT_NE(ReadFile(artifacts + "/stdout").find("GXM ROLLOUT REPORT"), std::string::npos);

    const Report report = ReadReport(artifacts + "/gxm-rollout-report.json");
    ASSERT_TRUE(report.ok) << ReadFile(artifacts + "/stdout");
    EXPECT_TRUE(orva::test::PathExists(artifacts + "/gxm-rollout-report.html"));
    ASSERT_EQ(Hosts(report), (std::vector<std::string>{"gxm1", "gxm2", "gxm3"}));
    std::map<std::string, std::string> reported;
    for (const auto& h : report.hosts) {
        EXPECT_EQ(h.result, "ok") << h.host;
        EXPECT_TRUE(h.changed) << h.host;
        EXPECT_EQ(h.batch, h.host == "gxm1" ? 1 : 2) << h.host;
        reported[h.host] = h.state;
    }

    std::map<std::string, std::string> fromEvents;
    int stats = 0;
    for (const auto& e : JobEvents(artifacts + "/job_events")) {
        if (e.event == "playbook_on_stats") ++stats;
        // The update task's results (its progress lines are "verbose"
        // events of the same task).
        if (e.action != "gxm.appliance.update" || !IsResult(e)) continue;
        EXPECT_EQ(e.event, "runner_on_ok") << e.host;
        EXPECT_TRUE(fromEvents.emplace(e.host, e.state).second) << "two results for " << e.host;
    }
    EXPECT_EQ(stats, 1);
    EXPECT_EQ(fromEvents, reported);
    for (const char* name : {"gxm1", "gxm2", "gxm3"}) ExpectUpdated(name, patch);
}

// A canary of one host, then two slices side by side, each the hosts AWX's
// job slicing gives it without the canary's: each job has its artifacts and
// a report of its own hosts, the slices start after the canary ended and run
// at the same time, and the merged report holds every host once, in
// inventory order, marked with its run.
TEST_F(RolloutRunnerTest, ACanaryThenTwoSlicesSideBySideMergeIntoOneReport) {
    StartFleet(PlainMembers(5));
    const std::string patch = BuildPatch("good");
    const std::string pdd = Prepare(patch, R"({"gxm_allow_unsigned": true, "gxm_serial": [1, "100%"]})");
    const int rc = RunTool({"run", pdd, "--slices", "2", "--canary", "1", "--ident", "r"}, dir_ / "run.log");
    const std::string log = ReadFile(dir_ / "run.log");
    ASSERT_EQ(rc, 0) << log;

    struct Job {
        const char* ident;
        std::vector<std::string> hosts;
    };
    const std::vector<Job> jobs = {{"r-canary", {"gxm1"}}, {"r-slice1", {"gxm3", "gxm5"}}, {"r-slice2", {"gxm2", "gxm4"}}};
    std::map<std::string, std::pair<double, double>> span;  // job -> first task start, last task end
    for (const Job& j : jobs) {
        SCOPED_TRACE(j.ident);
        const std::string artifacts = pdd + "/artifacts/" + j.ident;
        EXPECT_EQ(Chomped(artifacts + "/status"), "successful");
        const Report r = ReadReport(artifacts + "/gxm-rollout-report.json");
        ASSERT_TRUE(r.ok) << log;
        EXPECT_EQ(Hosts(r), j.hosts);
        std::set<std::string> withEvents;
        for (const auto& e : JobEvents(artifacts + "/job_events"))
            if (e.action == "gxm.appliance.update" && IsResult(e)) {
                EXPECT_EQ(e.event, "runner_on_ok") << e.host;
                withEvents.insert(e.host);
            }
        EXPECT_EQ(withEvents, std::set<std::string>(j.hosts.begin(), j.hosts.end()));
        double first = 1e18, last = 0;
        for (const auto& h : r.hosts) {
            first = std::min(first, h.task_start);
            last = std::max(last, h.task_end);
        }
        span[j.ident] = {first, last};
    }
    // The canary before any slice; the slices at the same time.
    EXPECT_LT(span["r-canary"].second, std::min(span["r-slice1"].first, span["r-slice2"].first));
    EXPECT_LT(span["r-slice1"].first, span["r-slice2"].second);
    EXPECT_LT(span["r-slice2"].first, span["r-slice1"].second);

    const Report merged = ReadReport(pdd + "/artifacts/merged/gxm-rollout-report.json");
    ASSERT_TRUE(merged.ok) << log;
    EXPECT_TRUE(orva::test::PathExists(pdd + "/artifacts/merged/gxm-rollout-report.html"));
    ASSERT_EQ(Hosts(merged), (std::vector<std::string>{"gxm1", "gxm2", "gxm3", "gxm4", "gxm5"}));
    const std::map<std::string, int> runOf = {{"gxm1", 1}, {"gxm2", 3}, {"gxm3", 2}, {"gxm4", 3}, {"gxm5", 2}};
    // Batches of each slice: its first host, then the rest.
    const std::map<std::string, int> batchOf = {{"gxm1", 1}, {"gxm2", 1}, {"gxm3", 1}, {"gxm4", 2}, {"gxm5", 2}};
    int updated = 0;
    std::string state;
    for (const auto& h : merged.hosts) {
        EXPECT_EQ(h.result, "ok") << h.host;
        EXPECT_TRUE(h.changed) << h.host;
        EXPECT_EQ(h.run, runOf.at(h.host)) << h.host;
        EXPECT_EQ(h.batch, batchOf.at(h.host)) << h.host;
        if (state.empty()) state = h.state;
        EXPECT_EQ(h.state, state) << h.host;
        ++updated;
    }
    EXPECT_EQ(merged.summary, (std::map<std::string, int>{{state, updated}}));
    EXPECT_EQ(merged.run_names, (std::vector<std::string>{"canary", "slice 1 of 2", "slice 2 of 2"}));
    for (const char* name : {"gxm1", "gxm2", "gxm3", "gxm4", "gxm5"}) ExpectUpdated(name, patch);
}

// The canary's host refuses its precheck: the canary fails, no slice
// starts (no job, nothing on the other appliances), and the merged report
// lists the others as not started.
TEST_F(RolloutRunnerTest, ACanaryThatFailsStartsNoSlice) {
    std::vector<FleetMember> members = PlainMembers(3);
    members[0].refuse_precheck = true;  // gxm1
    StartFleet(members);
    const std::string patch = BuildPatch("good");
    const std::string pdd = Prepare(patch, R"({"gxm_allow_unsigned": true})");
    const int rc = RunTool({"run", pdd, "--slices", "2", "--canary", "1", "--ident", "r"}, dir_ / "run.log");
    const std::string log = ReadFile(dir_ / "run.log");
    EXPECT_EQ(rc, 1) << log;
    EXPECT_EQ(Chomped(pdd + "/artifacts/r-canary/status"), "failed");
    for (const char* slice : {"r-slice1", "r-slice2"})
        EXPECT_FALSE(orva::test::PathExists(pdd + "/artifacts/" + slice)) << slice;

    const Report merged = ReadReport(pdd + "/artifacts/merged/gxm-rollout-report.json");
    ASSERT_TRUE(merged.ok) << log;
    ASSERT_EQ(Hosts(merged), (std::vector<std::string>{"gxm1", "gxm2", "gxm3"}));
    EXPECT_EQ(merged.hosts[0].result, "failed");
    EXPECT_EQ(merged.hosts[0].state, "refused");
    EXPECT_EQ(merged.hosts[0].run, 1);
    for (size_t i = 1; i < merged.hosts.size(); ++i) EXPECT_EQ(merged.hosts[i].result, "not_started");
    EXPECT_EQ(merged.summary, (std::map<std::string, int>{{"failed", 1}, {"not_started", 2}}));
    ExpectUntouched("gxm2");
    ExpectUntouched("gxm3");
}

}  // namespace
}  // namespace rollout_test
