#pragma once

// The back-off of the permission transports' background loops (the pending retry and the
// reconcile supervisor). Their threads and waits are BackgroundLoops; the sleeper is the seam
// through which tests observe the back-off without waiting.

#include "ca_service/base/background_loop.h"

namespace ca_service::chain {

// Waits `seconds` or until the loop that owns it is stopped, whichever comes first. Injected
// sleepers may return at once (tests record the requested waits that way).
using Sleeper = LoopSleeper;

// The back-off of both loops: 1, 2, 4, 8, 16, then `max_delay` seconds.
inline constexpr double FIRST_DELAY_SECONDS = 1.0;
inline constexpr double MAX_DELAY_SECONDS = 30.0;
inline double next_delay(double delay, double max_delay = MAX_DELAY_SECONDS) {
  return delay * 2 < max_delay ? delay * 2 : max_delay;
}

}  // namespace ca_service::chain
