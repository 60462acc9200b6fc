// The network link of a fleet member: the appliance's own loopback, which
// carries every ssh connection to it (the ProxyCommand's socat connects to
// 127.0.0.1:22 inside the member's network namespace). A rate limit is a
// token bucket filter on that interface; a cut takes the interface down, so
// established connections stall (packets go nowhere, nothing resets them)
// and new ones hang, and brings it up again. Nothing outside the member's
// network namespace changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/appliance.h"

namespace sandbox::internal {

// Bytes per second of a rate as tc takes it ("2mbit", "500kbit", "1MBps", a
// bare number is bits per second); throws on anything else.
double LinkRateBytes(const std::string& rate);

// The tc command line that shapes the loopback to rate: a token bucket with
// a burst of 10 ms at that rate (at least two frames) and a queue that takes
// what one TCP connection keeps queued, so that a bulk transfer runs at the
// nominal rate without local drops.
std::vector<std::string> LinkShapeCommand(const std::string& rate);

// Shapes the member's loopback to rate (frames of 1500 bytes, as on a real
// link, so that the bucket stays small).
void ShapeLink(Appliance& a, const std::string& rate);

// A cut: the loopback goes down now (after_bytes 0) or once after_bytes
// more bytes have passed it, and comes back seconds later (0: it stays down
// until LinkUp). The waiting is done by a small process inside the member,
// so this returns at once; the process ends with the appliance. A new cut or
// LinkUp replaces a pending one.
void CutLink(Appliance& a, uint64_t after_bytes, int seconds);
// Up now; a pending cut or return is dropped.
void LinkUp(Appliance& a);
// The loopback is down now.
bool LinkDown(Appliance& a);
// Bytes sent through the loopback so far (its transmit counter).
uint64_t LinkBytes(Appliance& a);

}  // namespace sandbox::internal
