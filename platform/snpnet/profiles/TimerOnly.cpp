// For measurements only: no check timer, so frames are received only when
// the MNP service polls (every 10 ms while a child is configured), as on
// firmware that never signals WaitForPacket.
#include "../SnpNetInternal.h"

const UINT64 gSnpNetCheckPeriod = 0;
