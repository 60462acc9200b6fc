// The interruption flag of a build.
#include "interrupt.h"

#include <signal.h>

#include <initializer_list>

namespace mkpatch {
namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnSignal(int) { g_interrupted = 1; }

}  // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // a blocking call returns with EINTR
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

bool Interrupted() { return g_interrupted != 0; }

}  // namespace mkpatch
