// The shipped driver: receive driven by the WaitForPacket check timer.
#include "../SnpNetInternal.h"

const UINT64 gSnpNetCheckPeriod = SNP_WIRE_DEFAULT_CHECK_PERIOD;
