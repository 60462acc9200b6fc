// Reading the command line into the update context and the run options.
#include <getopt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater.h"

namespace {

// Everything UPDTScanOptions gives back for one command line.
struct Scan {
    UPDTImmediate immediate;
    UpdateContext ctx;
    RunOptions options;
};

// words is taken by value so its strings stay alive and writable while argv points into them. argv
// ends in nullptr, as main's does.
Scan ScanArgs(std::vector<std::string> words, bool emmc = false) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Value-initialized, so any option the scan leaves alone reads as false.
    Scan scan = {};
    UPDTContextInit(&scan.ctx);
    // Set before the scan, because how -g treats the volume depends on it.
    scan.ctx.emmcBoot = emmc;
    optind = 0;  // start getopt afresh for every command line
    // Stops getopt from printing its own messages. The tests check for kError instead.
    opterr = 0;
    scan.immediate = UPDTScanOptions(static_cast<int>(words.size()), argv.data(), &scan.ctx,
                                     &scan.options);
    return scan;
}

TEST(UpdaterOptions, DefaultsWithoutOptions) {
    Scan s = ScanArgs({"updater"});
    EXPECT_EQ(s.immediate, UPDTImmediate::kNone);
    EXPECT_STREQ(s.ctx.volumePath, "/volume1");
    EXPECT_STREQ(s.ctx.language, "enu");
    EXPECT_STREQ(s.ctx.patchDir, "");
    EXPECT_STREQ(s.ctx.programPath, "");
    EXPECT_EQ(s.ctx.groupUpdate, 0);
    EXPECT_FALSE(s.options.precheck || s.options.hookPre || s.options.hookPost ||
                 s.options.smallUpdate || s.options.diskVersionCheck || s.options.recoveryCheck);
}

TEST(UpdaterOptions, FlagsAndArguments) {
    // "-lfre" shows an argument joined to its letter: the language becomes "fre".
    Scan s = ScanArgs({"/volume1/upd@te/updater", "-x", "-s", "-i", "-p", "-a", "/mnt", "-lfre"});
    EXPECT_EQ(s.immediate, UPDTImmediate::kNone);
    EXPECT_TRUE(s.options.alwaysDecompress);
    EXPECT_TRUE(s.options.finishS);
    EXPECT_TRUE(s.options.forceMigrationBackup);
    EXPECT_TRUE(s.options.precheck);
    // -p stores argv[0] as the program path. Without it, the path stays empty, as in
    // DefaultsWithoutOptions.
    EXPECT_STREQ(s.ctx.programPath, "/volume1/upd@te/updater");
    EXPECT_TRUE(s.options.recoveryCheck);
    EXPECT_STREQ(s.options.recoveryRoot, "/mnt");
    EXPECT_STREQ(s.ctx.language, "fre");
}

TEST(UpdaterOptions, VolumeOptionsSetTheVolumeAndTheirMode) {
    Scan r = ScanArgs({"updater", "-r", "/volume3"});
    EXPECT_TRUE(r.options.smallUpdate);
    EXPECT_STREQ(r.ctx.volumePath, "/volume3");

    Scan d = ScanArgs({"updater", "-d", "/volume2/upd@te"});
    EXPECT_TRUE(d.options.diskVersionCheck);
    EXPECT_STREQ(d.ctx.volumePath, "/volume2/upd@te");

    // Repeated options: the last one wins.
    Scan v = ScanArgs({"updater", "-v", "/volume2", "-v/volume4"});
    EXPECT_STREQ(v.ctx.volumePath, "/volume4");
}

TEST(UpdaterOptions, LongArgumentsAreCutToTheirBuffers) {
    std::string longVolume = "/" + std::string(60, 'v');
    Scan s = ScanArgs({"updater", "-v", longVolume, "-a", longVolume, "-l", "abcdefghij"});
    // Too-long values are cut, not rejected. Of the 61-character volume, the first 31 characters
    // are kept, and seven of the ten language letters.
    EXPECT_EQ(std::string(s.ctx.volumePath), longVolume.substr(0, 31));
    EXPECT_EQ(std::string(s.options.recoveryRoot), longVolume.substr(0, 31));
    EXPECT_STREQ(s.ctx.language, "abcdefg");

    std::string longProgram(2000, 'p');
    Scan p = ScanArgs({longProgram, "-p"});
    // argv[0] is cut the same way, to 1023 characters.
    EXPECT_EQ(std::string(p.ctx.programPath), longProgram.substr(0, 1023));
}

TEST(UpdaterOptions, EmptyLanguageKeepsTheDefault) {
    // An empty argument counts as given, yet the language stays "enu".
    Scan s = ScanArgs({"updater", "-l", ""});
    EXPECT_EQ(s.immediate, UPDTImmediate::kNone);
    EXPECT_STREQ(s.ctx.language, "enu");
}

// On eMMC, -g sets the volume to /tmp, unless a later -v or -d sets it again. Without eMMC, -g
// leaves the volume as it is.
TEST(UpdaterOptions, GroupUpdateOnEmmcStagesInTmpUnlessAVolumeFollows) {
    struct Case {
        std::vector<std::string> words;
        bool emmc;
        const char* volume;
    } cases[] = {
        {{"updater", "-g", "-v", "/volume2"}, true, "/volume2"},
        {{"updater", "-v", "/volume2", "-g"}, true, "/tmp"},
        {{"updater", "-g"}, true, "/tmp"},
        {{"updater", "-v", "/volume2", "-g"}, false, "/volume2"},
        {{"updater", "-g", "-d", "/volume5"}, true, "/volume5"},
    };
    for (auto& c : cases) {
        Scan s = ScanArgs(c.words, c.emmc);
        // Every case sets groupUpdate, whatever the order of the options.
        EXPECT_EQ(s.ctx.groupUpdate, 1);
        EXPECT_STREQ(s.ctx.volumePath, c.volume) << testing::PrintToString(c.words);
    }
}

TEST(UpdaterOptions, HooksTakePreOrPostOnly) {
    Scan both = ScanArgs({"updater", "-k", "pre", "-k", "post"});
    EXPECT_EQ(both.immediate, UPDTImmediate::kNone);
    EXPECT_TRUE(both.options.hookPre);
    EXPECT_TRUE(both.options.hookPost);

    EXPECT_EQ(ScanArgs({"updater", "-k", "middle"}).immediate, UPDTImmediate::kError);
    // The match is case sensitive: "PRE" is an error.
    EXPECT_EQ(ScanArgs({"updater", "-k", "PRE"}).immediate, UPDTImmediate::kError);
}

TEST(UpdaterOptions, ImmediateModesStopTheScan) {
    // The scan stops at -h, so the -v after it is never read and the volume keeps its default.
    Scan h = ScanArgs({"updater", "-h", "-v", "/volume2"});
    EXPECT_EQ(h.immediate, UPDTImmediate::kUsage);
    EXPECT_STREQ(h.ctx.volumePath, "/volume1");

    Scan f = ScanArgs({"updater", "-f", "/x", "-v", "/volume2"});
    EXPECT_EQ(f.immediate, UPDTImmediate::kFactory);
    EXPECT_STREQ(f.ctx.volumePath, "/volume1");

    // -x before -b still takes effect. The unknown -z after -b is never read, so the result is
    // kBios, not kError.
    Scan b = ScanArgs({"updater", "-x", "-b", "/x", "-z"});
    EXPECT_EQ(b.immediate, UPDTImmediate::kBios);
    EXPECT_TRUE(b.options.alwaysDecompress);
}

TEST(UpdaterOptions, UnknownLettersAndMissingArgumentsAreErrors) {
    // -v and -k at the end lack their arguments. The unknown -q before -h gives kError, not
    // kUsage.
    for (auto words : std::vector<std::vector<std::string>>{
             {"updater", "-z"}, {"updater", "-v"}, {"updater", "-x", "-k"}, {"updater", "-q", "-h"}}) {
        EXPECT_EQ(ScanArgs(words).immediate, UPDTImmediate::kError)
            << testing::PrintToString(words);
    }
}

}  // namespace
