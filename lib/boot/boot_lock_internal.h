// The boot partition lock as the mount operations see it.
#pragma once

namespace orva {

// This process holds the lock it took through a mount.
bool BootLockHeldHere();

// Runs fn(arg) while the lock is held: at once when this process holds it,
// otherwise after taking it for the call (blocking while another process
// holds it). Without a semaphore set there is no holder to wait for.
void WithBootLockHeld(void (*fn)(const char*), const char* arg);

}  // namespace orva
