// A device layer that lets a run be stopped by a signal without a half-written record.
#pragma once

#include "blockdev.h"

#include <csignal>
#include <memory>

namespace ochre {

// Called when a stop was requested, with the device below, at a point where no write is in
// progress: the product flushes that device and ends the process. If it returns, the
// transfer fails with ECANCELED.
using StopHandler = void (*)(BlockDev &lower);

// Checks *requested before every read and after every completed write (and at flush and
// close), and calls onstop once it is set. Writes themselves are never cut short.
std::unique_ptr<BlockDev> stopdev_wrap(std::unique_ptr<BlockDev> lower,
                                       const volatile sig_atomic_t *requested, StopHandler onstop);

} // namespace ochre
