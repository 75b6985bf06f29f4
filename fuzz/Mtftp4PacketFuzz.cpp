// MTFTP4's packet handling with any bytes: a read set up from the first
// bytes (options asked, buffer size, size query or not), then packets of
// any length and content (OACK, DATA, ERROR or anything) fed to the
// transfer state machine in turn, each also split as an option area the
// way ParseOptions does. ASan/UBSan catch any read or write out of bounds;
// the checks below catch a transfer that writes past its buffer, counts
// data it did not store, or goes on after it ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mtftp4/Mtftp4Transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 8) return 0;
  MTFTP4_ASKED Asked = {};
  if (Data[0] & 1) Asked.Tsize = TRUE;
  if (Data[0] & 2) Asked.BlockSize = (UINT16)(MTFTP4_BLKSIZE_MIN + ((Data[1] << 8 | Data[2]) % (MTFTP4_BLKSIZE_MAX - 7)));
  if (Data[0] & 4) Asked.WindowSize = (UINT16)(1 + (Data[3] << 8 | Data[4]) % 65535);
  if (Data[0] & 8) Asked.Timeout = (UINT8)(1 + Data[5] % 255);
  const bool CountOnly = (Data[0] & 16) != 0;
  const bool InfoOnly = (Data[0] & 32) != 0;
  // An exact-size heap block, so that ASan sees a write one byte past it.
  const size_t BufferSize = (size_t)Data[6] * 64 + Data[7];
  std::vector<UINT8> Buffer(BufferSize == 0 ? 1 : BufferSize);
  MTFTP4_TRANSFER T;
  Mtftp4TransferInit(&T, &Asked, CountOnly ? nullptr : Buffer.data(), BufferSize, InfoOnly ? TRUE : FALSE);

  // Records: a 16-bit length, then that many bytes (cut at the input's end).
  size_t At = 8;
  while (At + 2 <= Size) {
    size_t Length = (size_t)(Data[At] << 8 | Data[At + 1]);
    At += 2;
    if (Length > Size - At) Length = Size - At;
    // A copy of exactly the packet's length.
    std::vector<UINT8> Packet(Data + At, Data + At + Length);
    At += Length;

    UINT32 Count = 0;
    EFI_MTFTP4_OPTION Options[8];
    if (Packet.size() >= 2 && !EFI_ERROR(Mtftp4SplitOptions(Packet.data() + 2, (UINT32)Packet.size() - 2, Options, 8,
                                                              &Count))) {
      for (UINT32 I = 0; I < Count && I < 8; I++) {
        UINT64 Value = 0;
        Mtftp4NameIs(Options[I].OptionStr, "tsize");
        Mtftp4ReadDecimal(Options[I].ValueStr, ~(UINT64)0, &Value);
      }
    }

    UINT64 BytesBefore = T.Bytes;
    MTFTP4_STEP Step = Mtftp4TransferReceive(&T, Packet.empty() ? nullptr : Packet.data(), (UINT32)Packet.size());
    if (!CountOnly && T.Bytes > BufferSize) std::abort();
    if (T.Bytes < BytesBefore || T.Bytes - BytesBefore > T.BlockSize) std::abort();
    if (T.BlockSize < MTFTP4_BLKSIZE_MIN || T.WindowSize == 0) std::abort();
    if (Asked.BlockSize != 0 && T.BlockSize > Asked.BlockSize && T.BlockSize != MTFTP4_DEFAULT_BLKSIZE) std::abort();
    if (Step.Finished) break;  // the driver stops feeding a finished transfer
  }
  return 0;
}
