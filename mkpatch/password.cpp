// Reading a password from a file or the terminal; the copies are wiped.
#include "password.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/scoped.h"
#include "tree.h"

namespace mkpatch {
namespace {

// Turns the terminal's echo off while it lives.
class EchoOff {
public:
    // If tcgetattr fails, active_ stays false, so the destructor restores nothing and the terminal
    // is left exactly as it was found.
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        struct termios quiet = saved_;
        // Only ECHO is cleared; every other local flag is kept from the saved settings.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the change, so keystrokes from before the
        // prompt do not become part of the password.
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    struct termios saved_ {};
    bool active_ = false;
};

}  // namespace

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
    std::string text;
    if (!ReadGivenFile("password file", path, &text, error)) {
        sodium_memzero(text.data(), text.size());
        return false;
    }
    // Only the first line counts: "pw\nrest" gives "pw", and a file with no newline gives its
    // whole text.
    const size_t end = text.find('\n');
    password->assign(text, 0, end == std::string::npos ? text.size() : end);
    sodium_memzero(text.data(), text.size());
    return true;
}

bool AskPassword(const std::string& prompt, std::string* password, std::string* error) {
    orva::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty || !::isatty(tty.get())) {
        *error = "no terminal to ask for the password";
        return false;
    }
    WriteAll(tty.get(), prompt);
    password->clear();
    password->reserve(1024);  // no copies left behind by growing
    {
        EchoOff quiet(tty.get());
        char c;
        for (;;) {
            // One byte per read, so the only copy of a character outside *password is c, which is
            // cleared after the loop.
            const ssize_t n = ::read(tty.get(), &c, 1);
            if (n < 0 && errno == EINTR) continue;
            // End of input or a read error ends the password as read so far, and that still counts
            // as success; the newline itself is not kept.
            if (n <= 0 || c == '\n') break;
            password->push_back(c);
        }
        c = 0;
    }
    WriteAll(tty.get(), "\n");
    return true;
}

}  // namespace mkpatch
