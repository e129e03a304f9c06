// The counts of each phase: Phase 1 claims blocks against those the on-disk bitmap marks
// used, Phase 2 enters directories against those Phase 1 found, Phase 3 visits the records
// of the inode table.
#include "progress.h"

#include "hostsupport.h"
#include "ochre.h"
#include "sb.h"

#include <algorithm>

namespace {

ProgressSink sink;
int phase;
uint64_t current;
uint64_t maximum;

} // namespace

void progress_setsink(ProgressSink s) {
    sink = s;
}

bool progress_active() {
    return sink != nullptr;
}

void progress_phase(int p, uint64_t max) {
    if (sink == nullptr) {
        return;
    }
    phase = p;
    current = 0;
    maximum = max;
    sink(phase, current, maximum);
}

void progress_advance(uint64_t n) {
    if (sink == nullptr || phase == 0 || current == maximum) {
        return;
    }
    current = n < maximum - current ? current + n : maximum;
    sink(phase, current, maximum);
}

uint64_t progress_bitmapused() {
    uint64_t total = sb_totalblocks();
    uint64_t used = 0;
    ochre_freemapblock buf;
    // A bitmap block past the end of the image is left to the bitmap pass, which reports it
    // in its place; counting must not stop the check earlier than the check itself would.
    uint64_t present = diskblocks();
    for (uint32_t i = 0; i < sb_freemapblocks() && OCHRE_FREEMAP_START + uint64_t{i} < present;
         i++) {
        ochre_readfreemapblock(i, &buf);
        // Below the volume's end only: bits past it are the bitmap pass's concern.
        uint64_t first = ochre::bitblock(i, 0, 0);
        used += ochre::usedbelow(buf.bits, std::min<uint64_t>(total - first, OCHRE_FREEMAPBITS));
    }
    return used;
}
