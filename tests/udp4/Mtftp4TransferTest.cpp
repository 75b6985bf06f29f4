// The TFTP read state machine on its own: what each answer from a server
// leads to, option by option and block by block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mtftp4/Mtftp4Transfer.h"

namespace {

using Bytes = std::vector<UINT8>;

Bytes Oack(const std::vector<std::string> &Strings) {
  Bytes P = {0, 6};
  for (const std::string &S : Strings) {
    P.insert(P.end(), S.begin(), S.end());
    P.push_back(0);
  }
  return P;
}
Bytes Data(UINT16 Block, size_t Length) {
  Bytes P = {0, 3, (UINT8)(Block >> 8), (UINT8)Block};
  P.resize(4 + Length, (UINT8)Block);
  return P;
}

struct Machine {
  MTFTP4_TRANSFER T;
  Bytes Buffer;
  Machine(MTFTP4_ASKED Asked, size_t Size = 100000) : Buffer(Size) {
    Mtftp4TransferInit(&T, &Asked, Buffer.data(), Buffer.size(), FALSE);
  }
  MTFTP4_STEP Feed(const Bytes &P) { return Mtftp4TransferReceive(&T, P.data(), (UINT32)P.size()); }
};

TEST(Mtftp4TransferTest, OptionAnswers) {
  const MTFTP4_ASKED Asked = {1468, 16, 0, TRUE};
  struct Case {
    std::vector<std::string> Answer;
    bool Accepted;
    UINT16 BlockSize, Window;
    bool HasTsize;
    UINT64 Tsize;
  };
  const std::vector<Case> Cases = {
      {{"blksize", "1468", "windowsize", "16", "tsize", "5000"}, true, 1468, 16, true, 5000},
      {{"BLKSIZE", "512"}, true, 512, 1, false, 0},           // smaller, names in any case
      {{"windowsize", "4"}, true, 512, 4, false, 0},
      {{"blksize", "1469"}, false, 0, 0, false, 0},           // more than asked
      {{"blksize", "7"}, false, 0, 0, false, 0},
      {{"windowsize", "0"}, false, 0, 0, false, 0},
      {{"timeout", "5"}, false, 0, 0, false, 0},              // not asked
      {{"frobnicate", "1"}, false, 0, 0, false, 0},
      {{"tsize", "12a"}, true, 512, 1, false, 0},             // not a number: no size
      {{"tsize", ""}, true, 512, 1, false, 0},
      {{"tsize", "-1"}, true, 512, 1, false, 0},
      {{"tsize", "18446744073709551616"}, true, 512, 1, false, 0},  // past 64 bits
      {{"tsize", "18446744073709551615"}, true, 512, 1, true, ~(UINT64)0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Answer[0] + "=" + C.Answer[1]);
    Machine M(Asked, 1ull << 20);
    M.T.Buffer = nullptr;  // a count-only read: no size is too large
    MTFTP4_STEP S = M.Feed(Oack(C.Answer));
    if (!C.Accepted) {
      EXPECT_EQ(S.Answer, Mtftp4AnswerError);
      EXPECT_EQ(S.ErrorCode, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED);
      EXPECT_TRUE(S.Finished);
      EXPECT_EQ(S.Status, EFI_PROTOCOL_ERROR);
      continue;
    }
    EXPECT_EQ(S.Answer, Mtftp4AnswerAck);
    EXPECT_EQ(S.Block, 0);
    EXPECT_EQ(M.T.BlockSize, C.BlockSize);
    EXPECT_EQ(M.T.WindowSize, C.Window);
    EXPECT_EQ((bool)M.T.HasTsize, C.HasTsize);
    if (C.HasTsize) EXPECT_EQ(M.T.Tsize, C.Tsize);
  }
}

TEST(Mtftp4TransferTest, WindowGapsDuplicatesAndTheEnd) {
  Machine M({512, 4, 0, FALSE});
  ASSERT_EQ(M.Feed(Oack({"blksize", "512", "windowsize", "4"})).Answer, Mtftp4AnswerAck);
  EXPECT_EQ(M.Feed(Data(1, 512)).Answer, Mtftp4AnswerNone);
  EXPECT_EQ(M.Feed(Data(2, 512)).Answer, Mtftp4AnswerNone);
  // 3 lost: one ACK of 2 asks for the rest; later blocks of the window are ignored.
  MTFTP4_STEP S = M.Feed(Data(4, 512));
  EXPECT_EQ(S.Answer, Mtftp4AnswerAck);
  EXPECT_EQ(S.Block, 2);
  EXPECT_EQ(M.Feed(Data(5, 512)).Answer, Mtftp4AnswerNone);
  // The window again from 3.
  EXPECT_EQ(M.Feed(Data(3, 512)).Answer, Mtftp4AnswerNone);
  EXPECT_EQ(M.Feed(Data(4, 512)).Answer, Mtftp4AnswerNone);
  EXPECT_EQ(M.Feed(Data(5, 512)).Answer, Mtftp4AnswerNone);
  S = M.Feed(Data(6, 512));
  EXPECT_EQ(S.Answer, Mtftp4AnswerAck);  // four in order since the last ACK
  EXPECT_EQ(S.Block, 6);
  // A repeated window is answered once with the last block in order.
  S = M.Feed(Data(3, 512));
  EXPECT_EQ(S.Answer, Mtftp4AnswerAck);
  EXPECT_EQ(S.Block, 6);
  EXPECT_EQ(M.Feed(Data(4, 512)).Answer, Mtftp4AnswerNone);
  // Too long a block is a protocol error; a short one ends the read.
  Machine Long({512, 0, 0, FALSE});
  EXPECT_EQ(Long.Feed(Data(1, 513)).Status, EFI_PROTOCOL_ERROR);
  S = M.Feed(Data(7, 100));
  EXPECT_TRUE(S.Finished);
  EXPECT_EQ(S.Status, EFI_SUCCESS);
  EXPECT_EQ(S.Block, 7);
  EXPECT_EQ(M.T.Bytes, 6u * 512 + 100);
}

TEST(Mtftp4TransferTest, ShortAndForeignPackets) {
  Machine M({0, 0, 0, FALSE});
  EXPECT_EQ(M.Feed({}).Answer, Mtftp4AnswerNone);
  EXPECT_EQ(M.Feed({0, 3, 0}).Answer, Mtftp4AnswerNone);  // shorter than a header
  EXPECT_FALSE(M.Feed({0, 3, 0}).Finished);
  // An OACK for a request without options, an ACK, an unknown opcode.
  for (const Bytes &P : {Oack({"blksize", "512"}), Bytes{0, 4, 0, 1}, Bytes{0, 9, 0, 0}}) {
    Machine Fresh({0, 0, 0, FALSE});
    MTFTP4_STEP S = Fresh.Feed(P);
    EXPECT_TRUE(S.Finished);
    EXPECT_EQ(S.Status, EFI_PROTOCOL_ERROR);
    EXPECT_EQ(S.Answer, Mtftp4AnswerError);
  }
  MTFTP4_STEP S = M.Feed({0, 5, 0, 1, 'n', 'o', 0});
  EXPECT_TRUE(S.Finished);
  EXPECT_EQ(S.Status, EFI_TFTP_ERROR);
}

TEST(Mtftp4TransferTest, SplitOptionsAndDecimals) {
  UINT64 V = 0;
  EXPECT_TRUE(Mtftp4ReadDecimal((const UINT8 *)"0", 10, &V));
  EXPECT_EQ(V, 0u);
  EXPECT_TRUE(Mtftp4ReadDecimal((const UINT8 *)"65464", 65464, &V));
  EXPECT_FALSE(Mtftp4ReadDecimal((const UINT8 *)"65465", 65464, &V));
  // Limits below 9: a single digit above them is refused, not wrapped.
  EXPECT_TRUE(Mtftp4ReadDecimal((const UINT8 *)"8", 8, &V));
  EXPECT_EQ(V, 8u);
  EXPECT_FALSE(Mtftp4ReadDecimal((const UINT8 *)"9", 8, &V));
  EXPECT_FALSE(Mtftp4ReadDecimal((const UINT8 *)"1", 0, &V));
  EXPECT_FALSE(Mtftp4ReadDecimal((const UINT8 *)"19", 8, &V));
  EXPECT_FALSE(Mtftp4ReadDecimal((const UINT8 *)" 1", 10, &V));
  EXPECT_FALSE(Mtftp4ReadDecimal((const UINT8 *)"+1", 10, &V));
  Bytes Area = {'a', 0, '1', 0, 'b', 0, 0};
  EFI_MTFTP4_OPTION Options[1];
  UINT32 Count = 0;
  EXPECT_EQ(Mtftp4SplitOptions(Area.data(), (UINT32)Area.size(), Options, 1, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 2u);  // counted past the capacity
  EXPECT_STREQ((const char *)Options[0].ValueStr, "1");
}

}  // namespace
