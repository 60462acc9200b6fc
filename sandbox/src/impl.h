// The Appliance's private state.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "internal.h"
#include "sandbox/appliance.h"

namespace sandbox {

class Appliance::Impl {
public:
    Options options;
    Profile profile;
    pid_t init_pid = -1;
    int control_fd = -1;
    int root_fd = -1;  // O_PATH of the appliance root, for lookups inside it
    std::string tag;   // unique in this host, carried by image file names
    int images = 0;
    int volumes = 0;
    bool boot_added = false;
    std::map<std::string, Result> repairs;  // by device name

    // Opens path inside the appliance: absolute links and ".." stay inside.
    int Open(std::string_view path, int flags, mode_t mode = 0) const;
    std::string AttachImage(const std::string& image, dev_t* dev);  // -> "/dev/loopN"
    std::string NewImage(std::string_view label, int size_mb, std::string_view fs_type);
};

}  // namespace sandbox
