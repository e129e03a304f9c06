// Module progress: how far the check has come, for a front end that shows it.
//
// The passes announce each phase with the count they will reach on a consistent volume and
// advance as they go; nothing happens unless a front end has installed a sink, so the
// checker's own output and transfers stay the same without one. The count passed on to the
// sink never goes backwards and never passes the phase's maximum (a damaged volume can claim
// more than the bitmap shows; its count then stops at the maximum).
#pragma once

#include <cstdint>

// Receives (phase, current, max) at the start of a phase and after every advance.
using ProgressSink = void (*)(int phase, uint64_t current, uint64_t max);
void progress_setsink(ProgressSink sink);
bool progress_active();

// Starts phase 1, 2 or 3 with current 0 and the given maximum.
void progress_phase(int phase, uint64_t max);
void progress_advance(uint64_t n);

// Phase 1's maximum: blocks below the volume's block count that the on-disk bitmap marks
// used. Reads the bitmap blocks that lie inside the image, so it is called only while a sink
// is installed.
uint64_t progress_bitmapused();
