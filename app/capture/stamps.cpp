/*
 * Turns each packet's stamp and flags into a start time and a frame count; StampCheck carries the
 * previous packet's times and the running count, so packets must come in order.
 */
#include "app/capture/stamps.h"

#include <algorithm>

Stamped stampPacket(StampCheck& check, uint64_t stampNs, uint64_t nowNs, size_t frames, uint32_t rate, bool discontinuity,
                    bool stampError) {
    const uint64_t spanNs = rate > 0 ? frames * 1000000000ull / rate : 0;
    const uint64_t readAtNs = nowNs > spanNs ? nowNs - spanNs : 0;
    const uint64_t offNs = stampNs > readAtNs ? stampNs - readAtNs : readAtNs - stampNs;
    uint64_t heard = stampError || stampNs == 0 || offNs > kStampFarNs ? readAtNs : stampNs;
    Stamped stamped;
    if (check.any) {
        // A stamp that does not advance takes the last packet's end, which also leaves no gap to
        // count below.
        if (heard <= check.lastNs) heard = check.lastEndNs;
        if ((discontinuity || stampError) && heard > check.lastEndNs && rate > 0) {
            const uint64_t lost = (heard - check.lastEndNs) * rate / 1000000000ull;
            check.frames += lost;
            stamped.gap = lost > 0;
        }
    }
    stamped.hostNs = heard;
    stamped.sampleTime = check.frames;
    check.any = true;
    check.lastNs = heard;
    check.lastEndNs = heard + spanNs;
    check.frames += frames;
    return stamped;
}
