// corvane-sim --tftp-get against Debian's tftpd-hpa: our MTFTP4 over our
// UDP4 over the driver on the TAP, the server in the tool's network
// namespace. Files of 0, 1, 511, 512 and 513 bytes in 512-byte blocks, one
// of several MB in the driver's own block size, and one of more than 65535
// blocks of 512 bytes (the block number wraps) come back byte-identical; a
// missing file gives the server's error. Needs root.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>

#include "CorvaneSimTapSupport.h"

namespace corvanesimtap {
namespace {

using Bytes = std::vector<uint8_t>;

class CorvaneSimTftpTest : public CorvaneSimTapFixture {
 protected:
  void SetUp() override {
    CorvaneSimTapFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = "/tmp/" + namespace_ + "-tftp";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    chmod(root_.c_str(), 0755);
    // No --address: the server listens on every address of the namespace,
    // so it is there before the tool makes the TAP.
    ASSERT_TRUE(server_.Start({"/usr/sbin/ip", "netns", "exec", namespace_, "/usr/sbin/in.tftpd", "--listen",
                               "--foreground", "--user", "tftp", "--secure", root_}));
  }
  void TearDown() override {
    server_.Stop();
    Shell("rm -rf " + root_);
    CorvaneSimTapFixture::TearDown();
  }

  Bytes Put(const std::string &Name, size_t Size) {
    Bytes Data(Size);
    std::mt19937 Random((unsigned)Size);
    for (uint8_t &B : Data) B = (uint8_t)Random();
    std::ofstream Out(root_ + "/" + Name, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Data.data()), std::streamsize(Data.size()));
    Out.close();
    chmod((root_ + "/" + Name).c_str(), 0644);
    return Data;
  }

  // One run of the tool reading Name; its exit status and output.
  int Get(const std::string &Name, const std::string &Out, std::vector<std::string> Extra, std::string *Output) {
    Process Tool;
    std::vector<std::string> Args = {"/usr/sbin/ip", "netns", "exec", namespace_, CORVANE_SIM_PATH, "--tap", tap_,
                                     "--address", Ours() + "/24", "--tftp-get", Linux() + ":" + Name, "--out", Out};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    EXPECT_TRUE(Tool.Start(Args));
    EXPECT_TRUE(Tool.WaitFor("\nready\n")) << Tool.Output();
    std::string Text;
    EXPECT_EQ(Shell(In() + "ip addr add " + Linux() + "/24 dev " + tap_, &Text), 0) << Text;
    EXPECT_EQ(Shell(In() + "ip link set " + tap_ + " up", &Text), 0) << Text;
    EXPECT_TRUE(Tool.WaitFor("pool balance:", std::chrono::seconds(120))) << Tool.Output();
    int Status = Tool.Stop();
    *Output = Tool.Output();
    return Status;
  }

  static Bytes Read(const std::string &Path) {
    std::ifstream In(Path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  }

  Process server_;
  std::string root_;
};

TEST_F(CorvaneSimTftpTest, FilesComeBackByteIdenticalAndAMissingOneGivesTheServersError) {
  struct Case {
    std::string Name;
    size_t Size;
    std::vector<std::string> Extra;
  };
  const std::vector<Case> Cases = {
      {"empty", 0, {"--blksize", "512"}},
      {"one", 1, {"--blksize", "512"}},
      {"b511", 511, {"--blksize", "512"}},
      {"b512", 512, {"--blksize", "512"}},
      {"b513", 513, {"--blksize", "512"}},
      {"several-mb", 6 * 1000 * 1000 + 7, {}},
      {"wraps", 512 * 65600 + 100, {"--blksize", "512"}},  // 65601 blocks
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Data = Put(C.Name, C.Size);
    std::string Out = root_ + "/" + C.Name + ".out", Output;
    EXPECT_EQ(Get(C.Name, Out, C.Extra, &Output), 0) << Output;
    EXPECT_NE(Output.find("tftp: " + C.Name + ": " + std::to_string(C.Size) + " bytes in"), std::string::npos)
        << Output;
    EXPECT_NE(Output.find("pool balance: 0 blocks outstanding"), std::string::npos) << Output;
    EXPECT_TRUE(Read(Out) == Data) << C.Name << " differs";
    std::printf("%s\n", Output.substr(Output.find("tftp: " + C.Name + ": ")).c_str());
  }

  std::string Output;
  EXPECT_EQ(Get("missing", root_ + "/missing.out", {}, &Output), 1) << Output;
  EXPECT_NE(Output.find("tftp: missing: TFTP Error (server error 1: File not found)"), std::string::npos) << Output;
  EXPECT_NE(Output.find("pool balance: 0 blocks outstanding"), std::string::npos) << Output;
}

}  // namespace
}  // namespace corvanesimtap
