// The rollout report's page, written by a real rollout of a signed patch
// over a sandbox fleet and read back by headless Chromium (Debian's chromium
// package): a screenshot, and Chromium's DOM, whose rows and bars carry the
// appliance, its batch and end state, and each step with its start and
// length. The renderer's own cases (hostile texts, 200 appliances, print,
// merged reports) are in report_page_test.py.
#include <regex>

#include "ansible/rollout_fixture.h"

namespace rollout_test {
namespace {

using sandbox::FleetMember;
using sandbox::PlainMembers;

constexpr const char* kChromium = "/usr/bin/chromium";

struct Bar {
    std::string step;
    double start = 0, seconds = 0;
    long long bytes = -1;
    bool failed = false;
};

struct Row {
    std::string host, result, state, batch;
    std::vector<Bar> bars;
};

// The timeline's rows as Chromium's DOM holds them, in page order.
std::vector<Row> Rows(const std::string& dom) {
    static const std::regex row(
        R"re(<tr class="row [a-z]+" data-host="([^"]*)" data-result="([^"]*)" data-state="([^"]*)" data-batch="([^"]*)">(.*?)</tr>)re");
    static const std::regex bar(
        R"re(<span class="bar [^"]*" data-step="([^"]*)" data-start="([^"]*)" data-seconds="([^"]*)"( data-bytes="(\d+)")?( data-failed="1")?)re");
    std::vector<Row> rows;
    for (std::sregex_iterator r(dom.begin(), dom.end(), row), end; r != end; ++r) {
        Row out{(*r)[1], (*r)[2], (*r)[3], (*r)[4], {}};
        const std::string cells = (*r)[5];
        for (std::sregex_iterator b(cells.begin(), cells.end(), bar); b != end; ++b) {
            Bar x;
            x.step = (*b)[1];
            x.start = std::stod((*b)[2]);
            x.seconds = std::stod((*b)[3]);
            if ((*b)[5].matched) x.bytes = std::stoll((*b)[5]);
            x.failed = (*b)[6].matched;
            out.bars.push_back(x);
        }
        rows.push_back(out);
    }
    return rows;
}

std::vector<std::string> Steps(const Row& r) {
    std::vector<std::string> out;
    for (const auto& b : r.bars) out.push_back(b.step);
    return out;
}

// Width and height of a PNG file (0 x 0 when it is none).
std::pair<unsigned, unsigned> PngSize(const std::string& data) {
    if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || data.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto be = [&](size_t at) {
        return (unsigned(uint8_t(data[at])) << 24) | (unsigned(uint8_t(data[at + 1])) << 16) |
               (unsigned(uint8_t(data[at + 2])) << 8) | unsigned(uint8_t(data[at + 3]));
    };
    return {be(16), be(20)};
}

class RolloutPageTest : public RolloutTest {
protected:
    // Headless Chromium on the page with the given arguments; its standard
    // output (the DOM of --dump-dom) goes to out.
    void Chromium(const std::string& page, std::vector<std::string> args, const std::string& out) {
        ASSERT_EQ(::access(kChromium, X_OK), 0) << "no " << kChromium << ": install Debian's chromium";
        std::vector<std::string> argv = {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", out, kChromium,
                                         "--headless", "--disable-gpu", "--no-sandbox", "--no-first-run",
                                         "--user-data-dir=" + (dir_ / "chromium"), "--window-size=1280,900"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("file://" + page);
        const int rc = RunLogged(argv, {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "LANG=C.UTF-8"},
                                 dir_ / "chromium.log", dir_.path(), std::chrono::seconds(180));
        ASSERT_EQ(rc, 0) << ReadFile(dir_ / "chromium.log");
    }
};

// A rollout of a signed patch to three appliances in batches of 1 and 2,
// gxm2 refusing the precheck: the page names the patch and its key, counts
// the end states, lists gxm2 with its reason before the timeline, and has a
// row per appliance in its batch with its steps in order on one time axis,
// each as long as the task measured it, the refused precheck marked.
TEST_F(RolloutPageTest, PageOfARealRolloutShowsEveryApplianceWithItsStepsInOrder) {
    std::vector<FleetMember> members = PlainMembers(3);
    members[1].refuse_precheck = true;  // gxm2
    StartFleet(members);
    const std::string pub = MakeKey("signing");
    PatchInputs in;
    in.sign_key = dir_ / "signing.key";
    const std::string patch = BuildPatch("good", in);
    const std::string page = dir_ / "rollout.html";
    Play p = Rollout(patch, R"({"gxm_serial": [1, 2], "gxm_max_fail_percentage": 50, "gxm_public_keys": [")" + pub +
                                R"("], "gxm_report_html": ")" + page + R"("})");
    EXPECT_NE(p.exit_code, 0) << Show(p);  // gxm2 refused
    ASSERT_TRUE(p.have_report) << p.output;
    EXPECT_NE(p.output.find("report page written to " + page), std::string::npos) << p.output;
    ASSERT_TRUE(orva::test::PathExists(page)) << p.output;

    // What the JSON report measured, to compare the bars with.
    json_object* report = json_tokener_parse(p.report_text.c_str());
    ASSERT_NE(report, nullptr);
    json_object* hosts = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(report, "hosts", &hosts));
    std::map<std::string, std::vector<std::pair<std::string, double>>> measured;
    std::string signedBy;
    for (size_t i = 0; i < json_object_array_length(hosts); ++i) {
        json_object* h = json_object_array_get_idx(hosts, i);
        json_object* steps = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(h, "steps", &steps));
        for (size_t k = 0; k < json_object_array_length(steps); ++k) {
            json_object* s = json_object_array_get_idx(steps, k);
            json_object* seconds = nullptr;
            json_object_object_get_ex(s, "seconds", &seconds);
            measured[JsonText(h, "host")].emplace_back(JsonText(s, "name"), json_object_get_double(seconds));
        }
        if (signedBy.empty()) signedBy = JsonText(h, "signed_by");
    }
    json_object_put(report);
    ASSERT_FALSE(signedBy.empty());

    Chromium(page, {"--screenshot=" + (dir_ / "rollout.png")}, dir_ / "screenshot.out");
    EXPECT_EQ(PngSize(ReadFile(dir_ / "rollout.png")), std::make_pair(1280u, 900u));
    Chromium(page, {"--dump-dom"}, dir_ / "dom.html");
    const std::string dom = ReadFile(dir_ / "dom.html");
    ASSERT_NE(dom.find("</html>"), std::string::npos) << dom.substr(0, 2000);

    // The header.
    EXPECT_NE(dom.find("<h1>Rollout of 7.2.1-64571</h1>"), std::string::npos);
    EXPECT_NE(dom.find(R"(data-fact="patch">7.2.1-64571, signed, by key <code>)" + signedBy + "</code>"),
              std::string::npos)
        << signedBy;
    EXPECT_NE(dom.find(R"(data-state="pending_reboot"><b>2</b>pending_reboot</li>)"), std::string::npos);
    EXPECT_NE(dom.find(R"(data-state="refused"><b>1</b>refused</li>)"), std::string::npos);
    // gxm2 with its reason, before the timeline.
    const size_t problem = dom.find(R"(<li class="failed" data-host="gxm2" data-state="refused">)");
    ASSERT_NE(problem, std::string::npos);
    EXPECT_LT(problem, dom.find(R"(<section id="timeline">)"));
    EXPECT_NE(dom.find(kRefusalText, problem), std::string::npos);

    const std::vector<Row> rows = Rows(dom);
    ASSERT_EQ(rows.size(), 3u) << dom;
    // The precheck first, from its few files: a refusal costs no copy.
    const std::vector<std::string> full = {"look", "precheck", "copy", "pre_hooks", "update"};
    struct Expected {
        const char* host;
        const char* batch;
        const char* result;
        const char* state;
        std::vector<std::string> steps;
    };
    const std::vector<Expected> expected = {{"gxm1", "1", "ok", "pending_reboot", full},
                                            {"gxm2", "2", "failed", "refused", {"look", "precheck"}},
                                            {"gxm3", "2", "ok", "pending_reboot", full}};
    double firstBatchEnd = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.host);
        EXPECT_EQ(r.host, e.host);
        EXPECT_EQ(r.batch, e.batch);
        EXPECT_EQ(r.result, e.result);
        EXPECT_EQ(r.state, e.state);
        ASSERT_EQ(Steps(r), e.steps);
        ASSERT_EQ(measured[e.host].size(), r.bars.size());
        for (size_t k = 0; k < r.bars.size(); ++k) {
            const Bar& b = r.bars[k];
            EXPECT_NEAR(b.seconds, measured[e.host][k].second, 0.006) << b.step;
            // One after the other on the shared axis.
            if (k > 0) {
                EXPECT_NEAR(b.start, r.bars[k - 1].start + r.bars[k - 1].seconds, 0.02) << b.step;
            }
            EXPECT_EQ(b.failed, r.result == "failed" && k + 1 == r.bars.size()) << b.step;
        }
        EXPECT_GT(r.bars[1].bytes, 0);  // the precheck's copy's bytes
        EXPECT_GT(r.bars[1].seconds, 0);
        if (r.state == "pending_reboot") {
            EXPECT_GT(r.bars[2].bytes, 0);  // the copy's
            EXPECT_GT(r.bars[4].seconds, 5.0);  // the update's own 5-second settle
        }
        if (r.batch == "1") {
            EXPECT_NEAR(r.bars[0].start, 0.0, 0.001);  // the first step opens the axis
            firstBatchEnd = r.bars.back().start + r.bars.back().seconds;
        } else {
            EXPECT_GE(r.bars[0].start, firstBatchEnd - 0.05);  // the second batch after the first
        }
    }
}

}  // namespace
}  // namespace rollout_test
