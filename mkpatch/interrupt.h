// Interruption of a build: SIGINT, SIGTERM and SIGHUP are caught, so that
// the build stops at its next step and removes what it made.
#pragma once

namespace mkpatch {

// Catches the signals (without restarting interrupted calls).
void CatchInterrupts();
// True once one of them arrived.
bool Interrupted();

}  // namespace mkpatch
