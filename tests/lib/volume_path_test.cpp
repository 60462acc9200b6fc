// Volume mount path grammar: kind and number of a path, and the root
// directory of the volume a path lies on.
#include <gtest/gtest.h>

#include <string>

#include "olibc_error.h"
#include "olibc_volume.h"

namespace {

// Each row gives a path with the return, number and kind expected. A bare prefix with no digits is
// accepted with number 0, so "/volume" gives 1, 0 and internal. A snapshot suffix such as
// ".snap_2" is refused here, though the root path parser below accepts it.
TEST(VolumePathParse, KindAndNumberOfEachForm) {
    struct Case {
        const char* path;
        int result;
        int32_t number;
        uint32_t kind;
    } cases[] = {
        {"/volume1", 1, 1, OLIBC_VOLUME_PATH_INTERNAL},
        {"/volume1/share", 1, 1, OLIBC_VOLUME_PATH_INTERNAL},
        {"/volume", 1, 0, OLIBC_VOLUME_PATH_INTERNAL},
        {"/volume12/a/b", 1, 12, OLIBC_VOLUME_PATH_INTERNAL},
        {"/volumeX2", 1, 2, OLIBC_VOLUME_PATH_EUNIT},
        {"/volumeX2/share", 1, 2, OLIBC_VOLUME_PATH_EUNIT},
        {"/volumeUSB1/usbshare1", 1, 1, OLIBC_VOLUME_PATH_USB},
        {"/volumeUSB", 1, 0, OLIBC_VOLUME_PATH_USB},
        // Only internal and expansion-unit numbers must be all digits.
        {"/volumeUSB3abc", 1, 3, OLIBC_VOLUME_PATH_USB},
        {"/volumeSATA", 1, 0, OLIBC_VOLUME_PATH_ESATA},
        {"/volumeSATA2/satashare", 1, 2, OLIBC_VOLUME_PATH_ESATA},
        {"/volumeGluster4", 1, 4, OLIBC_VOLUME_PATH_GLUSTER},
        {"/volume1abc", 0, -7, 0},
        {"/volumeX2a", 0, -7, 0},
        {"/volume1.snap_2", 0, -7, 0},
        {"/volumeY1", 0, -7, 0},
        {"/volum", 0, -7, 0},
        {"/mnt/volume1", 0, -7, 0},
        {"", 0, -7, 0},
    };
    for (const Case& c : cases) {
        // The output starts at the sentinel {-7, 0}. Refused rows expect exactly -7 and 0, which
        // proves a refused path leaves the output unwritten.
        OLIBCVolumePath out{-7, 0};
        EXPECT_EQ(OLIBCVolumePathParse(c.path, &out), c.result) << c.path;
        EXPECT_EQ(out.number, c.number) << c.path;
        EXPECT_EQ(out.kind, c.kind) << c.path;
    }
}

// The error code is reset to NONE before each call, so a code left over from an earlier call
// cannot satisfy the check. Either null argument must give -1 and OLIBC_ERR_BAD_PARAMETERS.
TEST(VolumePathParse, NullArgumentsAreRefusedWithTheBadParameterCode) {
    OLIBCVolumePath out{};
    OLIBC_ERR_SET(OLIBC_ERR_NONE);
    EXPECT_EQ(OLIBCVolumePathParse(nullptr, &out), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
    OLIBC_ERR_SET(OLIBC_ERR_NONE);
    EXPECT_EQ(OLIBCVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
}

// The root is the volume directory, plus the share directory for USB and eSATA. It is not simply a
// prefix of the input: "/volume07/x" gives "/volume7", and "/volumeSATA/satashareX" gives
// "/volumeSATA/satashare". A USB or eSATA path whose second part is not a recognised share is
// refused.
TEST(VolumeRootPathParse, RootAndKindOfEachForm) {
    struct Case {
        const char* path;
        const char* root;  // null: not recognised
        uint32_t kind;
    } cases[] = {
        {"/volume1.snap_2/share/file", "/volume1.snap_2", OLIBC_VOLUME_PATH_INTERNAL},
        {"/volume1.snap_2", "/volume1.snap_2", OLIBC_VOLUME_PATH_INTERNAL},
        {"/volume1/share/dir", "/volume1", OLIBC_VOLUME_PATH_INTERNAL},
        {"/volume1", "/volume1", OLIBC_VOLUME_PATH_INTERNAL},
        {"/volume07/x", "/volume7", OLIBC_VOLUME_PATH_INTERNAL},
        {"/volumeGluster3/brick", "/volumeGluster3", OLIBC_VOLUME_PATH_GLUSTER},
        {"/volumeX2/share", "/volumeX2", OLIBC_VOLUME_PATH_EUNIT},
        {"/volumeUSB1/usbshare2-3/photos", "/volumeUSB1/usbshare2-3", OLIBC_VOLUME_PATH_USB},
        {"/volumeUSB1/usbshare2-3", "/volumeUSB1/usbshare2-3", OLIBC_VOLUME_PATH_USB},
        {"/volumeUSB1/usbshare/photos", "/volumeUSB1/usbshare", OLIBC_VOLUME_PATH_USB},
        {"/volumeUSB1/usbshare7", "/volumeUSB1/usbshare7", OLIBC_VOLUME_PATH_USB},
        {"/volumeSATA1/satashare4-5/x", "/volumeSATA1/satashare4-5", OLIBC_VOLUME_PATH_ESATA},
        {"/volumeSATA1/satashare/x", "/volumeSATA1/satashare", OLIBC_VOLUME_PATH_ESATA},
        {"/volumeSATA1/satashare", "/volumeSATA1/satashare", OLIBC_VOLUME_PATH_ESATA},
        {"/volumeSATA/satashare4-5/x", "/volumeSATA/satashare4-5", OLIBC_VOLUME_PATH_ESATA},
        {"/volumeSATA/satashare", "/volumeSATA/satashare", OLIBC_VOLUME_PATH_ESATA},
        {"/volumeSATA/satashareX", "/volumeSATA/satashare", OLIBC_VOLUME_PATH_ESATA},
        {"/volumeUSB1/other", nullptr, 0},
        {"/volumeSATA1/satashareZ", nullptr, 0},
        {"/volumeSATA1/other", nullptr, 0},
        {"/volumeX/share", nullptr, 0},
        {"/volume/share", nullptr, 0},
        {"/mnt/usb", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        OLIBCVolumeRootPath out{};
        // Marker text and kind are written first so that a refused row can show rootPath was left
        // untouched. Only rootPath is checked on refusal.
        std::snprintf(out.rootPath, sizeof(out.rootPath), "untouched");
        out.kind = 0x99;
        if (c.root == nullptr) {
            EXPECT_EQ(OLIBCVolumeRootPathParse(c.path, &out), -1) << c.path;
            EXPECT_STREQ(out.rootPath, "untouched") << c.path;
            continue;
        }
        EXPECT_EQ(OLIBCVolumeRootPathParse(c.path, &out), 0) << c.path;
        EXPECT_STREQ(out.rootPath, c.root) << c.path;
        EXPECT_EQ(out.kind, c.kind) << c.path;
    }
}

// The share name is 308 characters, longer than the buffer. The parser still returns 0, with the
// root cut to sizeof(rootPath) - 1 characters and terminated, and the kind still set.
TEST(VolumeRootPathParse, LongShareNamesAreCutToTheRootBuffer) {
    const std::string name = "usbshare" + std::string(300, 'n');
    OLIBCVolumeRootPath out{};
    ASSERT_EQ(OLIBCVolumeRootPathParse(("/volumeUSB1/" + name + "/x").c_str(), &out), 0);
    const std::string expected = ("/volumeUSB1/" + name).substr(0, sizeof(out.rootPath) - 1);
    EXPECT_EQ(std::string(out.rootPath), expected);
    EXPECT_EQ(out.kind, OLIBC_VOLUME_PATH_USB);
}

// A null output is refused with -1 too; only the null-path call has its error code checked.
TEST(VolumeRootPathParse, NullArgumentsAreRefused) {
    OLIBCVolumeRootPath out{};
    OLIBC_ERR_SET(OLIBC_ERR_NONE);
    EXPECT_EQ(OLIBCVolumeRootPathParse(nullptr, &out), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(OLIBCVolumeRootPathParse("/volume1", nullptr), -1);
}

}  // namespace
