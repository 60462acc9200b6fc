// A child process run from an argument vector (never through a shell), with
// chosen descriptors as its standard input, output and error. The owner
// waits for it; one that is dropped unwaited is killed and reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mkpatch {

class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv[0] (looked up in PATH) with in and out as its standard
    // input and output (-1: /dev/null), and err as its standard error (-1:
    // mkpatch's own). False with *error set when it cannot be started.
    bool Start(const std::vector<std::string>& argv, int in, int out, std::string* error, int err = -1);
    // Waits for the end. True when it exited with 0; else *error says how
    // it ended.
    bool Wait(std::string* error);

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace mkpatch
