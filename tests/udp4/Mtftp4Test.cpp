// EFI_MTFTP4_PROTOCOL over UDP4 over the IPv4 driver on the in-memory wire,
// against a scripted TFTP server: option negotiation, windows, block
// numbers past 65535, lost, repeated and reordered blocks, a packet from
// another port, the server's errors, retries and timeouts, buffers too
// small, CheckPacket, GetInfo and ParseOptions.
#include <map>
#include <set>

#include "PreemptionSweep.h"
#include "UdpStackTestSupport.h"

namespace udptest {
namespace {

constexpr UINT16 kServerPort = 4000;

Bytes Text(const std::string &S) {
  Bytes B(S.begin(), S.end());
  B.push_back(0);
  return B;
}
Bytes Oack(const std::vector<std::pair<std::string, std::string>> &Options) {
  Bytes P = {0, 6};
  for (auto &[Name, Value] : Options) {
    Bytes N = Text(Name), V = Text(Value);
    P.insert(P.end(), N.begin(), N.end());
    P.insert(P.end(), V.begin(), V.end());
  }
  return P;
}
Bytes Data(UINT16 Block, const UINT8 *From, size_t Length) {
  Bytes P = {0, 3, (UINT8)(Block >> 8), (UINT8)Block};
  P.insert(P.end(), From, From + Length);
  return P;
}
Bytes Error(UINT16 Code, const std::string &Message) {
  Bytes P = {0, 5, (UINT8)(Code >> 8), (UINT8)Code};
  Bytes M = Text(Message);
  P.insert(P.end(), M.begin(), M.end());
  return P;
}

// A parsed request: name, mode, options.
struct Request {
  std::string Name, Mode;
  std::map<std::string, std::string> Options;
};
bool ParseRrq(const Bytes &P, Request *Out) {
  if (P.size() < 2 || Be16(P.data()) != 1) return false;
  std::vector<std::string> Strings;
  std::string Current;
  for (size_t I = 2; I < P.size(); I++) {
    if (P[I] == 0) {
      Strings.push_back(Current);
      Current.clear();
    } else {
      Current.push_back((char)P[I]);
    }
  }
  if (!Current.empty() || Strings.size() < 2 || Strings.size() % 2 != 0) return false;
  Out->Name = Strings[0];
  Out->Mode = Strings[1];
  for (size_t I = 2; I < Strings.size(); I += 2) Out->Options[Strings[I]] = Strings[I + 1];
  return true;
}

// How the scripted server behaves.
struct ServerScript {
  bool Oack = true;             // false: an RFC 1350 server, options ignored
  UINT16 MaxBlockSize = 65464;  // answers min(asked, this)
  UINT16 MaxWindow = 65535;     // answers min(asked, this); 0: declines windowsize
  bool Tsize = true;
  std::set<UINT64> DropOnce;     // block indexes (1-based) not sent the first time
  bool Duplicate = false;        // every block sent twice
  bool SwapPairs = false;        // blocks of a window sent in swapped pairs
  UINT64 ForgetAfter = 0;        // stop sending DATA after this many blocks
};

struct Read {
  EFI_MTFTP4_TOKEN Token = {};
  Bytes Buffer;
  std::vector<Bytes> Seen;  // packets CheckPacket was shown
  int Signals = 0;
  int AbortAt = 0;  // CheckPacket refuses the packet with this number (1-based)
  std::vector<EFI_MTFTP4_OPTION> Options;
  std::vector<std::string> Strings;
};

class Mtftp4Test : public UdpStackFixture {
 protected:
  void BeforeTeardown() override {
    UdpStackFixture::BeforeTeardown();
    for (auto &R : Reads)
      if (R->Token.Event != nullptr) Bs()->CloseEvent(R->Token.Event);
    Reads.clear();
  }

  static EFI_MTFTP4_CONFIG_DATA Config() {
    EFI_MTFTP4_CONFIG_DATA C = {};
    C.StationIp = Addr(kStation);
    C.SubnetMask = Addr("255.255.255.0");
    C.ServerIp = Addr(kPeer);
    C.TryCount = 3;
    C.TimeoutValue = 2;
    return C;
  }
  EFI_MTFTP4_PROTOCOL *Configured() {
    EFI_MTFTP4_PROTOCOL *M = NewMtftp();
    EFI_MTFTP4_CONFIG_DATA C = Config();
    EXPECT_EQ(M->Configure(M, &C), EFI_SUCCESS);
    return M;
  }

  Read *NewRead(size_t BufferSize, std::vector<std::pair<std::string, std::string>> Options = {},
                bool Async = true) {
    Reads.push_back(std::make_unique<Read>());
    Read *R = Reads.back().get();
    R->Buffer.assign(BufferSize, 0xEE);
    R->Token.Filename = const_cast<UINT8 *>(reinterpret_cast<const UINT8 *>("boot/file"));
    R->Token.Buffer = BufferSize != 0 ? R->Buffer.data() : nullptr;
    R->Token.BufferSize = BufferSize;
    R->Token.Context = R;
    R->Token.CheckPacket = CheckPacket;
    for (auto &[Name, Value] : Options) {
      R->Strings.push_back(Name);
      R->Strings.push_back(Value);
    }
    for (size_t I = 0; I < R->Strings.size(); I += 2)
      R->Options.push_back({reinterpret_cast<UINT8 *>(R->Strings[I].data()),
                            reinterpret_cast<UINT8 *>(R->Strings[I + 1].data())});
    R->Token.OptionCount = (UINT32)R->Options.size();
    R->Token.OptionList = R->Options.empty() ? nullptr : R->Options.data();
    if (Async) EXPECT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, R, &R->Token.Event), EFI_SUCCESS);
    return R;
  }

  // Packets the client sent to the server, with the client's port.
  struct ToServer {
    UINT16 From, To;
    Bytes Packet;
  };
  std::vector<ToServer> Sent() {
    std::vector<ToServer> Out;
    for (SentUdp &U : TakeUdp()) {
      EXPECT_TRUE(U.ChecksumOk);
      EXPECT_EQ(U.Dst, Ip(kPeer));
      Out.push_back({U.SrcPort, U.DstPort, U.Payload});
    }
    return Out;
  }
  void Reply(UINT16 ClientPort, const Bytes &Packet, UINT16 From = kServerPort) {
    InjectUdp(From, ClientPort, Packet);
  }

  // Serves File to the read until it completes (or Rounds run out); the
  // server's packets, counted.
  size_t Serve(Read *R, const Bytes &File, ServerScript Script, unsigned Rounds = 200000) {
    UINT16 Client = 0;
    UINT16 BlockSize = 512, Window = 1;
    UINT64 Base = 1, LastSent = 0;  // next block to send; last sent
    UINT64 Last = File.size() / 512 + 1;
    size_t Packets = 0;
    unsigned Idle = 0;
    bool Ticked = false;
    auto SendWindow = [&]() {
      std::vector<UINT64> Order;
      for (UINT64 I = Base; I < Base + Window && I <= Last; I++) Order.push_back(I);
      if (Script.SwapPairs)
        for (size_t I = 0; I + 1 < Order.size(); I += 2) std::swap(Order[I], Order[I + 1]);
      for (UINT64 Index : Order) {
        if (Script.ForgetAfter != 0 && Index > Script.ForgetAfter) continue;
        LastSent = std::max(LastSent, Index);
        if (Script.DropOnce.erase(Index) != 0) continue;
        size_t Offset = (size_t)(Index - 1) * BlockSize;
        size_t Length = std::min<size_t>(BlockSize, File.size() - std::min(File.size(), Offset));
        Bytes P = Data((UINT16)Index, File.data() + std::min(Offset, File.size()), Length);
        for (int Copy = 0; Copy < (Script.Duplicate ? 2 : 1); Copy++) {
          Reply(Client, P);
          Packets++;
        }
      }
    };
    for (unsigned Round = 0; Round < Rounds && R->Signals == 0; Round++) {
      auto Packets_ = Sent();
      if (Packets_.empty()) {
        if (++Idle > 30) break;
        Tick();
        Ticked = true;
        continue;
      }
      Idle = 0;
      for (ToServer &S : Packets_) {
        UINT16 Op = S.Packet.size() >= 2 ? Be16(S.Packet.data()) : 0;
        if (Op != 1 && S.From != Client) continue;  // an earlier read's last words
        if (Op == 1) {
          Request Q;
          EXPECT_TRUE(ParseRrq(S.Packet, &Q));
          EXPECT_EQ(S.To, 69);
          Client = S.From;
          std::vector<std::pair<std::string, std::string>> Answer;
          if (Script.Oack) {
            if (Q.Options.count("blksize"))
              BlockSize = (UINT16)std::min<int>(std::stoi(Q.Options["blksize"]), Script.MaxBlockSize);
            if (Q.Options.count("windowsize") && Script.MaxWindow != 0)
              Window = (UINT16)std::min<int>(std::stoi(Q.Options["windowsize"]), Script.MaxWindow);
            if (Q.Options.count("blksize")) Answer.push_back({"blksize", std::to_string(BlockSize)});
            if (Q.Options.count("windowsize") && Script.MaxWindow != 0)
              Answer.push_back({"windowsize", std::to_string(Window)});
            if (Q.Options.count("tsize") && Script.Tsize) Answer.push_back({"tsize", std::to_string(File.size())});
          }
          Last = File.size() / BlockSize + 1;
          if (!Answer.empty()) {
            Reply(Client, Oack(Answer));
            Packets++;
          } else {
            SendWindow();
          }
        } else if (Op == 4) {
          EXPECT_EQ(S.To, kServerPort);
          UINT16 Block = Be16(&S.Packet[2]);
          UINT64 Acked = LastSent - (UINT16)(LastSent - Block);
          if (Acked + 1 < Base) continue;  // an old ACK
          // A repeated ACK is answered only after a timeout (the client's
          // retransmission), as servers avoid the Sorcerer's Apprentice.
          if (Acked + 1 == Base && !Ticked) continue;
          Ticked = false;
          Base = Acked + 1;
          if (Base > Last) continue;  // all acknowledged
          SendWindow();
        } else if (Op == 5) {
          break;
        }
      }
    }
    return Packets;
  }

  std::vector<std::unique_ptr<Read>> Reads;

 private:
  static VOID EFIAPI Count(EFI_EVENT, VOID *Context) { static_cast<Read *>(Context)->Signals++; }
  static EFI_STATUS EFIAPI CheckPacket(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token, UINT16 Length,
                                       EFI_MTFTP4_PACKET *Packet) {
    auto *R = static_cast<Read *>(Token->Context);
    auto *P = reinterpret_cast<const UINT8 *>(Packet);
    R->Seen.emplace_back(P, P + Length);
    return (int)R->Seen.size() == R->AbortAt ? EFI_ABORTED : EFI_SUCCESS;
  }
};

struct SizeCase {
  const char *What;
  size_t Size;
  ServerScript Script;
  std::vector<std::pair<std::string, std::string>> Options;
};

TEST_F(Mtftp4Test, ReadsFilesOfEverySizeAgainstEveryKindOfServer) {
  ServerScript Plain;
  Plain.Oack = false;
  ServerScript Smaller;
  Smaller.MaxBlockSize = 512;
  Smaller.MaxWindow = 4;
  ServerScript NoWindow;
  NoWindow.MaxWindow = 0;
  NoWindow.Tsize = false;
  const std::vector<SizeCase> Cases = {
      {"all options", 0, {}, {}},         {"all options", 1, {}, {}},      {"all options", 1467, {}, {}},
      {"all options", 1468, {}, {}},      {"all options", 1469, {}, {}},   {"all options", 200000, {}, {}},
      {"RFC 1350", 0, Plain, {}},         {"RFC 1350", 511, Plain, {}},    {"RFC 1350", 512, Plain, {}},
      {"RFC 1350", 513, Plain, {}},       {"RFC 1350", 20000, Plain, {}},  {"512 by 4", 512 * 4, Smaller, {}},
      {"512 by 4", 512 * 9 + 1, Smaller, {}}, {"no window", 5000, NoWindow, {}},
      {"asked 1024 by 3", 10000, {}, {{"blksize", "1024"}, {"windowsize", "3"}}},
  };
  for (const SizeCase &Case : Cases) {
    SCOPED_TRACE(std::string(Case.What) + " " + std::to_string(Case.Size));
    EFI_MTFTP4_PROTOCOL *M = Configured();
    Bytes File = Pattern(Case.Size, (UINT8)Case.Size);
    Read *R = NewRead(Case.Size + 100, Case.Options);
    ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
    size_t Packets = Serve(R, File, Case.Script);
    ASSERT_EQ(R->Signals, 1);
    ASSERT_EQ(R->Token.Status, EFI_SUCCESS);
    EXPECT_EQ(R->Token.BufferSize, Case.Size);
    EXPECT_EQ(Bytes(R->Buffer.begin(), R->Buffer.begin() + Case.Size), File);
    EXPECT_EQ(R->Buffer[Case.Size], 0xEE);  // nothing written past the file
    EXPECT_EQ(R->Seen.size(), Packets);     // CheckPacket saw every packet
  }
}

TEST_F(Mtftp4Test, AsksForTheReadOptionsAndTheFileAsNamed) {
  EFI_MTFTP4_PROTOCOL *M = Configured();
  Read *R = NewRead(10);
  ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
  auto S = Sent();
  ASSERT_EQ(S.size(), 1u);
  Request Q;
  ASSERT_TRUE(ParseRrq(S[0].Packet, &Q));
  EXPECT_EQ(Q.Name, "boot/file");
  EXPECT_EQ(Q.Mode, "octet");
  EXPECT_EQ(Q.Options["blksize"], std::to_string(MTFTP4_READ_BLKSIZE));
  EXPECT_EQ(Q.Options["windowsize"], std::to_string(MTFTP4_READ_WINDOWSIZE));
  EXPECT_EQ(Q.Options["tsize"], "0");
  EXPECT_GE(S[0].From, 49152);
  EXPECT_EQ(S[0].To, 69);
  // U-Boot's virtio-net stalls past 32 frames in a burst: a window stays
  // well under that.
  EXPECT_EQ(MTFTP4_READ_BLOCK_FRAMES, 6u);
  EXPECT_LE(MTFTP4_READ_WINDOWSIZE * MTFTP4_READ_BLOCK_FRAMES, 16u);
  Serve(R, Pattern(5), {});
  EXPECT_EQ(R->Token.Status, EFI_SUCCESS);
}

// 65536 blocks and more: the block number wraps to 0 and the data stays in
// order.
TEST_F(Mtftp4Test, BlockNumbersWrapPast65535) {
  EFI_MTFTP4_PROTOCOL *M = Configured();
  const size_t Size = 65536 * 8 + 20;  // 65539 blocks of 8 bytes
  Bytes File = Pattern(Size, 7);
  for (size_t I = 0; I < Size; I += 8) File[I] = (UINT8)(I / 8 >> 8);  // block number in the data
  Read *R = NewRead(Size, {{"blksize", "8"}});
  ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
  Serve(R, File, {});
  ASSERT_EQ(R->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(R->Token.BufferSize, Size);
  EXPECT_TRUE(R->Buffer == File);
}

TEST_F(Mtftp4Test, LostRepeatedAndReorderedBlocks) {
  Bytes File = Pattern(1468 * 60 + 77, 3);
  ServerScript Lossy;
  Lossy.DropOnce = {1, 5, 16, 17, 40, 61};
  ServerScript Twice;
  Twice.Duplicate = true;
  ServerScript Swapped;
  Swapped.SwapPairs = true;
  ServerScript Lockstep;
  Lockstep.Oack = false;
  Lockstep.Duplicate = true;
  Lockstep.DropOnce = {3, 9};
  for (const ServerScript &Script : {Lossy, Twice, Swapped, Lockstep}) {
    EFI_MTFTP4_PROTOCOL *M = Configured();
    Read *R = NewRead(File.size());
    ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
    Serve(R, File, Script);
    ASSERT_EQ(R->Token.Status, EFI_SUCCESS);
    EXPECT_EQ(R->Token.BufferSize, File.size());
    EXPECT_TRUE(R->Buffer == File);
  }
}

// The server's port comes from its first answer; a packet from any other
// port is answered with an error and changes nothing.
TEST_F(Mtftp4Test, PacketsFromAnotherPortAreRefusedWithAnError) {
  EFI_MTFTP4_PROTOCOL *M = Configured();
  Read *R = NewRead(2000, {{"blksize", "512"}, {"windowsize", "1"}});
  ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
  UINT16 Client = Sent()[0].From;
  Reply(Client, Oack({{"blksize", "512"}, {"windowsize", "1"}, {"tsize", "600"}}));
  auto S = Sent();
  ASSERT_EQ(S.size(), 1u);
  EXPECT_EQ(S[0].Packet, (Bytes{0, 4, 0, 0}));
  Bytes Block1 = Pattern(512, 1);
  Reply(Client, Data(1, Block1.data(), 512), kServerPort + 1);
  S = Sent();
  ASSERT_EQ(S.size(), 1u);
  EXPECT_EQ(S[0].To, kServerPort + 1);
  EXPECT_EQ(Be16(S[0].Packet.data()), 5);
  EXPECT_EQ(Be16(&S[0].Packet[2]), 5);  // unknown transfer ID
  EXPECT_EQ(R->Seen.size(), 1u);        // not shown to CheckPacket
  // From the server's port: taken.
  Reply(Client, Data(1, Block1.data(), 512));
  Reply(Client, Data(2, Block1.data(), 88));
  ASSERT_EQ(R->Signals, 1);
  EXPECT_EQ(R->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(R->Token.BufferSize, 600u);
  // A repeated last block after the end gets the final ACK again.
  Sent();
  Reply(Client, Data(2, Block1.data(), 88));
  S = Sent();
  ASSERT_EQ(S.size(), 1u);
  EXPECT_EQ(S[0].Packet, (Bytes{0, 4, 0, 2}));
}

TEST_F(Mtftp4Test, ServerErrorsEndTheReadWithTheirStatus) {
  EFI_MTFTP4_PROTOCOL *M = Configured();
  Read *R = NewRead(100);
  ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
  UINT16 Client = Sent()[0].From;
  Reply(Client, Error(1, "File not found"));
  ASSERT_EQ(R->Signals, 1);
  EXPECT_EQ(R->Token.Status, EFI_TFTP_ERROR);
  ASSERT_EQ(R->Seen.size(), 1u);
  EXPECT_EQ(R->Seen[0], Error(1, "File not found"));
  EXPECT_TRUE(Sent().empty());  // an error is not answered
}

TEST_F(Mtftp4Test, UnansweredRequestIsSentTryCountTimesThenTimesOut) {
  EFI_MTFTP4_PROTOCOL *M = Configured();
  Read *R = NewRead(100);
  ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
  size_t Requests = Sent().size();
  for (int Second = 0; Second < 20 && R->Signals == 0; Second++) {
    Tick();
    Requests += Sent().size();
  }
  ASSERT_EQ(R->Signals, 1);
  EXPECT_EQ(R->Token.Status, EFI_TIMEOUT);
  EXPECT_EQ(Requests, 3u);  // TryCount
}

// A server that goes quiet mid-transfer: the last ACK is sent again, and
// when nothing comes the read times out.
TEST_F(Mtftp4Test, SilenceMidTransferRepeatsTheAckThenTimesOut) {
  EFI_MTFTP4_PROTOCOL *M = Configured();
  Read *R = NewRead(10000, {{"windowsize", "1"}, {"blksize", "512"}});
  ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
  ServerScript Forgetful;
  Forgetful.ForgetAfter = 3;
  Serve(R, Pattern(5000), Forgetful, 40);
  ASSERT_EQ(R->Signals, 1);
  EXPECT_EQ(R->Token.Status, EFI_TIMEOUT);
}

TEST_F(Mtftp4Test, BufferTooSmallIsToldWithTheSizeNeeded) {
  // Two whole blocks fit the buffer; the third does not.
  const size_t Block = MTFTP4_READ_BLKSIZE;
  const size_t Small = 2 * Block + Block / 4;
  Bytes File = Pattern(2 * Block + Block / 2);
  {
    EFI_MTFTP4_PROTOCOL *M = Configured();
    Read *R = NewRead(Small);
    ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
    Serve(R, File, {});
    ASSERT_EQ(R->Signals, 1);
    EXPECT_EQ(R->Token.Status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(R->Token.BufferSize, File.size());  // from tsize, before any data
    EXPECT_EQ(R->Buffer, Bytes(Small, 0xEE));
  }
  {
    ServerScript NoSize;
    NoSize.Tsize = false;
    EFI_MTFTP4_PROTOCOL *M = Configured();
    Read *R = NewRead(Small);
    ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
    Serve(R, File, NoSize);
    ASSERT_EQ(R->Signals, 1);
    EXPECT_EQ(R->Token.Status, EFI_BUFFER_TOO_SMALL);
    EXPECT_GT(R->Token.BufferSize, Small);
    EXPECT_EQ(Bytes(R->Buffer.begin(), R->Buffer.begin() + 2 * Block), Bytes(File.begin(), File.begin() + 2 * Block));
  }
}

TEST_F(Mtftp4Test, CheckPacketCanAbortTheRead) {
  EFI_MTFTP4_PROTOCOL *M = Configured();
  Read *R = NewRead(100000);
  R->AbortAt = 3;
  ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
  Serve(R, Pattern(50000), {});
  ASSERT_EQ(R->Signals, 1);
  EXPECT_EQ(R->Token.Status, EFI_ABORTED);
  EXPECT_EQ(R->Seen.size(), 3u);
}

TEST_F(Mtftp4Test, SynchronousReadAndGetInfoAgainstAServerOnTheIdleHook) {
  EFI_MTFTP4_PROTOCOL *M = Configured();
  Bytes File = Pattern(3000, 5);
  // The server answers from the firmware's idle work while the call waits.
  UINT16 Client = 0;
  std::vector<Bytes> Requests;
  int Hook = Fw().Events().AddIdleHook([&] {
    for (ToServer &S : Sent()) {
      Requests.push_back(S.Packet);
      UINT16 Op = Be16(S.Packet.data());
      Request Q;
      if (Op == 1 && ParseRrq(S.Packet, &Q)) {
        Client = S.From;
        if (Q.Options.count("blksize"))
          Reply(Client, Oack({{"blksize", "1024"}, {"tsize", std::to_string(File.size())}}));
        else
          Reply(Client, Oack({{"tsize", std::to_string(File.size())}}));
      } else if (Op == 4) {
        UINT16 Block = Be16(&S.Packet[2]);
        if (Block < 3)
          Reply(Client, Data((UINT16)(Block + 1), File.data() + Block * 1024, std::min<size_t>(1024, 3000 - Block * 1024)));
      }
    }
  });

  EFI_MTFTP4_OPTION Tsize = {(UINT8 *)"tsize", (UINT8 *)"0"};
  UINT32 Length = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  ASSERT_EQ(M->GetInfo(M, nullptr, (UINT8 *)"boot/file", nullptr, 1, &Tsize, &Length, &Packet), EFI_SUCCESS);
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(Bytes((UINT8 *)Packet, (UINT8 *)Packet + Length), Oack({{"tsize", "3000"}}));
  UINT32 Count = 0;
  EFI_MTFTP4_OPTION *List = nullptr;
  ASSERT_EQ(M->ParseOptions(M, Length, Packet, &Count, &List), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_STREQ((char *)List[0].OptionStr, "tsize");
  EXPECT_STREQ((char *)List[0].ValueStr, "3000");
  Bs()->FreePool(List);
  Bs()->FreePool(Packet);
  // The size query asked only what it was given, and ended the exchange.
  for (ToServer &S : Sent()) Requests.push_back(S.Packet);
  ASSERT_EQ(Requests.size(), 2u);
  Request Q;
  ASSERT_TRUE(ParseRrq(Requests[0], &Q));
  EXPECT_EQ(Q.Options.size(), 1u);
  EXPECT_EQ(Be16(Requests[1].data()), 5);

  Requests.clear();
  Read *R = NewRead(4000, {}, false);
  ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
  EXPECT_EQ(R->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(R->Token.BufferSize, 3000u);
  EXPECT_EQ(Bytes(R->Buffer.begin(), R->Buffer.begin() + 3000), File);
  EXPECT_EQ(R->Seen.size(), 4u);  // the OACK and three blocks
  Fw().Events().RemoveIdleHook(Hook);
}

// A read against the server on the idle hook, with every boot-service entry
// in turn a preemption point (the clock jumping to the next deadline, then a
// second on): the token completes once, the file arrives whole each time and
// the pool and the events come back, but for the link's spare caches. (A
// synchronous read polls thousands of times per block, too many points to
// step through.)
TEST_F(Mtftp4Test, ReadUnderPreemption) {
  EFI_MTFTP4_PROTOCOL *M = Configured();
  Bytes File = Pattern(1000, 5);  // two blocks
  UINT16 Client = 0;
  int Hook = Fw().Events().AddIdleHook([&] {
    for (ToServer &S : Sent()) {
      UINT16 Op = Be16(S.Packet.data());
      Request Q;
      if (Op == 1 && ParseRrq(S.Packet, &Q)) {
        Client = S.From;
        Reply(Client, Oack({{"tsize", std::to_string(File.size())}}));
      } else if (Op == 4 && S.From == Client) {
        UINT16 Block = Be16(&S.Packet[2]);
        if (Block < 2)
          Reply(Client, Data((UINT16)(Block + 1), File.data() + Block * 512,
                             std::min<size_t>(512, File.size() - Block * 512)));
      }
    }
  });
  auto Run = [&] {
    // The peer announces itself again: the scripted server answers no ARP,
    // and the sweep moves the clock past the cache's entry timeout.
    LearnPeer(Ip(kPeer), Ip(kStation));
    Read *R = NewRead(2000);
    ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
    for (int I = 0; I < 100 && R->Signals == 0; I++) Fw().Events().Advance(100'000);
    EXPECT_EQ(R->Signals, 1);
    EXPECT_EQ(R->Token.Status, EFI_SUCCESS);
    Bs()->CloseEvent(R->Token.Event);
    R->Token.Event = nullptr;
    EXPECT_EQ(R->Token.BufferSize, File.size());
    EXPECT_EQ(Bytes(R->Buffer.begin(), R->Buffer.begin() + File.size()), File);
    Settle();
    Sent();
  };
  // Events apart from the caches that keep theirs: the interfaces' spare
  // frames (counted), the UDP4 child's spare wrappers (counted, a pool
  // block each) and MNP's spare deliveries (at most 8, not visible).
  auto UdpSpares = [&] { return Udp4ServiceSpareCount(Nic->ServiceHandle()); };
  auto OwnEvents = [&] { return Fw().Events().OpenEventCount() - SpareFrames() - UdpSpares(); };
  auto OwnBlocks = [&] { return Fw().Memory().PoolBlocksOutstanding() - UdpSpares(); };
  Run();
  const size_t Blocks = OwnBlocks();
  const size_t Events = OwnEvents();
  simtest::SweepPreemptionBothWays(
      Fw(),
      [&] {
        Run();
        EXPECT_EQ(OwnBlocks(), Blocks);
        const size_t Now = OwnEvents();
        EXPECT_TRUE(Now + 8 >= Events && Now <= Events + 8) << Now << " vs " << Events << "\n"
                                                            << Fw().Events().OpenEventReport();
      },
      10);
  Fw().Events().RemoveIdleHook(Hook);
}

TEST_F(Mtftp4Test, GetInfoFailures) {
  EFI_MTFTP4_PROTOCOL *M = Configured();
  int Hook = Fw().Events().AddIdleHook([&] {
    for (ToServer &S : Sent())
      if (Be16(S.Packet.data()) == 1) Reply(S.From, Error(1, "File not found"));
  });
  EFI_MTFTP4_OPTION Tsize = {(UINT8 *)"tsize", (UINT8 *)"0"};
  UINT32 Length = 7;
  EFI_MTFTP4_PACKET *Packet = reinterpret_cast<EFI_MTFTP4_PACKET *>(&Length);
  EXPECT_EQ(M->GetInfo(M, nullptr, (UINT8 *)"missing", nullptr, 1, &Tsize, &Length, &Packet), EFI_TFTP_ERROR);
  EXPECT_EQ(Packet, nullptr);  // nothing for the caller to free
  EXPECT_EQ(Length, 0u);
  Fw().Events().RemoveIdleHook(Hook);
  EFI_MTFTP4_OPTION Multicast = {(UINT8 *)"multicast", (UINT8 *)""};
  EXPECT_EQ(M->GetInfo(M, nullptr, (UINT8 *)"x", nullptr, 1, &Multicast, &Length, &Packet), EFI_UNSUPPORTED);
  EFI_MTFTP4_OPTION BadSize = {(UINT8 *)"blksize", (UINT8 *)"7"};
  EXPECT_EQ(M->GetInfo(M, nullptr, (UINT8 *)"x", nullptr, 1, &BadSize, &Length, &Packet), EFI_INVALID_PARAMETER);
  EXPECT_EQ(M->GetInfo(M, nullptr, nullptr, nullptr, 0, nullptr, &Length, &Packet), EFI_INVALID_PARAMETER);
}

TEST_F(Mtftp4Test, ParseOptionsChecksThePacket) {
  EFI_MTFTP4_PROTOCOL *M = NewMtftp();
  struct Case {
    Bytes Packet;
    EFI_STATUS Status;
    UINT32 Count;
  };
  const std::vector<Case> Cases = {
      {Oack({{"tsize", "12"}, {"blksize", "1468"}}), EFI_SUCCESS, 2},
      {Oack({{"a", ""}}), EFI_SUCCESS, 1},
      {{0, 6}, EFI_NOT_FOUND, 0},
      {{0, 6, 't', 0}, EFI_PROTOCOL_ERROR, 0},            // a name without a value
      {{0, 6, 't', 0, '1'}, EFI_PROTOCOL_ERROR, 0},       // value not terminated
      {{0, 6, 0, '1', 0}, EFI_PROTOCOL_ERROR, 0},         // no name
      {Data(1, nullptr, 0), EFI_INVALID_PARAMETER, 0},    // not an OACK
      {{0}, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case &C : Cases) {
    Bytes P = C.Packet;
    UINT32 Count = 99;
    EFI_MTFTP4_OPTION *List = nullptr;
    EXPECT_EQ(M->ParseOptions(M, (UINT32)P.size(), reinterpret_cast<EFI_MTFTP4_PACKET *>(P.data()), &Count, &List),
              C.Status);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Count, C.Count);
      Bs()->FreePool(List);
    }
  }
}

TEST_F(Mtftp4Test, ConfigurationModeAndWhatIsNotImplemented) {
  EFI_MTFTP4_PROTOCOL *M = NewMtftp();
  Read *R = NewRead(10);
  EXPECT_EQ(M->ReadFile(M, &R->Token), EFI_NOT_STARTED);
  EFI_MTFTP4_CONFIG_DATA C = Config();
  C.ServerIp = Addr("0.0.0.0");
  EXPECT_EQ(M->Configure(M, &C), EFI_INVALID_PARAMETER);
  C = Config();
  C.ServerIp = Addr("224.1.1.1");
  EXPECT_EQ(M->Configure(M, &C), EFI_INVALID_PARAMETER);
  C = Config();
  C.GatewayIp = Addr("10.9.0.1");  // not on the subnet
  EXPECT_EQ(M->Configure(M, &C), EFI_INVALID_PARAMETER);
  C = Config();
  C.StationIp = Addr("10.0.0.0");
  EXPECT_EQ(M->Configure(M, &C), EFI_INVALID_PARAMETER);
  C = Config();
  ASSERT_EQ(M->Configure(M, &C), EFI_SUCCESS);
  EFI_MTFTP4_MODE_DATA Mode;
  ASSERT_EQ(M->GetModeData(M, &Mode), EFI_SUCCESS);
  EXPECT_EQ(insttest::HostOf(Mode.ConfigData.ServerIp), Ip(kPeer));
  std::set<std::string> Supported;
  for (UINT8 I = 0; I < Mode.SupportedOptionCount; I++) Supported.insert((char *)Mode.SupportedOptions[I]);
  EXPECT_EQ(Supported, (std::set<std::string>{"blksize", "timeout", "tsize", "windowsize"}));
  ASSERT_EQ(Mode.UnsupportedOptionCount, 1);
  EXPECT_STREQ((char *)Mode.UnsupportedOptions[0], "multicast");
  EXPECT_EQ(M->WriteFile(M, &R->Token), EFI_UNSUPPORTED);
  EXPECT_EQ(M->ReadDirectory(M, &R->Token), EFI_UNSUPPORTED);
  // Busy: no second read, no new configuration; Configure(NULL) aborts.
  ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
  Read *Second = NewRead(10);
  EXPECT_EQ(M->ReadFile(M, &Second->Token), EFI_ACCESS_DENIED);
  EXPECT_EQ(M->Configure(M, &C), EFI_ACCESS_DENIED);
  EXPECT_EQ(M->Configure(M, nullptr), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(R->Signals, 1);
  EXPECT_EQ(R->Token.Status, EFI_ABORTED);
}

// A child destroyed in the middle of a read: the read ends aborted and
// nothing is left behind (the fixture checks the pool).
TEST_F(Mtftp4Test, DestroyDuringARead) {
  EFI_HANDLE Handle = nullptr;
  EFI_MTFTP4_PROTOCOL *M = NewMtftp(&Handle);
  EFI_MTFTP4_CONFIG_DATA C = Config();
  ASSERT_EQ(M->Configure(M, &C), EFI_SUCCESS);
  Read *R = NewRead(100000);
  ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
  UINT16 Client = Sent()[0].From;
  Reply(Client, Oack({{"blksize", "1468"}, {"windowsize", std::to_string(MTFTP4_READ_WINDOWSIZE)}, {"tsize", "50000"}}));
  Bytes Block = Pattern(1468);
  Reply(Client, Data(1, Block.data(), 1468));
  EXPECT_EQ(MtftpBinding->DestroyChild(MtftpBinding, Handle), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(R->Signals, 1);
  EXPECT_EQ(R->Token.Status, EFI_ABORTED);
  EXPECT_EQ(Mtftp4ServiceChildCount(Nic->ServiceHandle()), 0u);
  EXPECT_EQ(Udp4ServiceChildCount(Nic->ServiceHandle()), 0u);
}


// A child on the default address: refused until address configuration has
// given one, then it reads from that address.
TEST_F(Mtftp4Test, DefaultSettingWaitsForTheAddress) {
  EFI_MTFTP4_PROTOCOL *M = NewMtftp();
  EFI_MTFTP4_CONFIG_DATA C = Config();
  C.UseDefaultSetting = TRUE;
  C.StationIp = Addr("0.0.0.0");
  C.SubnetMask = Addr("0.0.0.0");
  ASSERT_EQ(M->Configure(M, &C), EFI_SUCCESS);
  Read *R = NewRead(100);
  EXPECT_EQ(M->ReadFile(M, &R->Token), EFI_NO_MAPPING);
  SetDefaultAddress("10.0.0.9", "255.255.255.0");
  ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
  auto S = TakeUdp();
  ASSERT_EQ(S.size(), 1u);
  EXPECT_EQ(S[0].Src, Ip("10.0.0.9"));
  InDatagram D;
  D.Src = Ip(kPeer);
  D.Dst = Ip("10.0.0.9");
  Bytes Last = Data(1, nullptr, 0);
  D.Payload = UdpBytes(D.Src, D.Dst, kServerPort, S[0].SrcPort, Last);
  Inject(D);
  ASSERT_EQ(R->Signals, 1);
  EXPECT_EQ(R->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(R->Token.BufferSize, 0u);
}

// No server on the port: the ICMP port unreachable for the request ends the
// read at once.
TEST_F(Mtftp4Test, PortUnreachableEndsTheRead) {
  EFI_MTFTP4_PROTOCOL *M = Configured();
  Read *R = NewRead(100);
  ASSERT_EQ(M->ReadFile(M, &R->Token), EFI_SUCCESS);
  auto Sent_ = TakeIp();
  ASSERT_EQ(Sent_.size(), 1u);
  InjectPortUnreachable(Sent_[0].Payload);
  ASSERT_EQ(R->Signals, 1);
  EXPECT_EQ(R->Token.Status, EFI_ICMP_ERROR);
}

}  // namespace
}  // namespace udptest
