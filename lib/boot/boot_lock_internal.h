// The boot partition lock as the mount operations see it.
#pragma once

namespace orva {

// This process holds the lock it took through a mount.
bool BootLockHeldHere();

// The last lookup of the lock's semaphore set found one that root does not
// own; such a set is never used, and nothing is mounted without the lock.
bool BootLockSetRefused();

// Runs fn(arg) while the lock is held: at once when this process holds it,
// otherwise after taking it for the call (blocking while another process
// holds it). Without a semaphore set there is no holder to wait for.
void WithBootLockHeld(void (*fn)(const char*), const char* arg);

}  // namespace orva
