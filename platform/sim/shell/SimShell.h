// The firmware shell of the simulated firmware, as much as a program started
// from it relies on: the UEFI Shell's EFI_SHELL_PROTOCOL (file paths to
// device paths, page-break mode) with EFI_SHELL_PARAMETERS_PROTOCOL on the
// program's image handle, and the older EFI 1.1 shell's environment (page
// break) with EFI_SHELL_INTERFACE on the image handle. The shell services
// take no This pointer, so one SimShell at a time serves them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/SimFirmware.h"
#include "uefi/protocol/DevicePath.h"
#include "uefi/protocol/Shell.h"
#include "uefi/protocol/ShellInterface.h"
#include "uefi/protocol/ShellParameters.h"

namespace sim {

struct SimShellOptions {
  // The UEFI Shell: EFI_SHELL_PROTOCOL on the shell's own handle, and the
  // parameters protocol on each program's image handle.
  bool UefiShell = true;
  // With UefiShell: whether EFI_SHELL_PROTOCOL is installed at all (a shell
  // that gives the parameters but not the protocol is incomplete).
  bool ShellProtocol = true;
  // Also install EFI_SHELL_PROTOCOL on each program's image handle.
  bool ShellOnImageHandle = false;
  // The older shell: its environment on the shell's handle (or the program's
  // image handle) and its interface protocol on each program's image handle.
  bool OlderShell = false;
  bool OlderEnvironmentOnImageHandle = false;
  // Whether the environment carries the extended-layout signature.
  bool OlderSignature = true;
};

class SimShell {
 public:
  SimShell(Firmware &firmware, SimShellOptions options = {});
  ~SimShell();
  SimShell(const SimShell &) = delete;
  SimShell &operator=(const SimShell &) = delete;

  // The shell starts a program: installs the protocols of the options on its
  // image handle with this argument vector (Argv[0] the command name).
  void Attach(EFI_HANDLE image, const std::vector<std::u16string> &argv);
  // Removes what Attach installed (also done by the destructor).
  void Detach(EFI_HANDLE image);

  // A shell file path the shell resolves (compared ignoring case), and the
  // device path it answers for it; others answer null.
  void MapFile(const std::u16string &path, const EFI_DEVICE_PATH_PROTOCOL *devicePath);

  EFI_HANDLE Handle() const { return handle_; }
  bool PageBreak() const { return pageBreak_; }
  unsigned PageBreakEnables() const { return pageBreakEnables_; }
  // The older environment's last EnablePageBreak arguments.
  int32_t OlderStartRow() const { return olderStartRow_; }
  bool OlderAutoWrap() const { return olderAutoWrap_; }
  // Every path GetDevicePathFromFilePath was asked for, in order.
  const std::vector<std::u16string> &FilePathQueries() const { return queries_; }

  // Services, reached through the thunks.
  EFI_DEVICE_PATH_PROTOCOL *DevicePathFromFilePath(const CHAR16 *path);
  void SetPageBreak(bool on) {
    pageBreak_ = on;
    if (on) ++pageBreakEnables_;
  }
  void OlderEnablePageBreak(int32_t startRow, bool autoWrap) {
    olderStartRow_ = startRow;
    olderAutoWrap_ = autoWrap;
    SetPageBreak(true);
  }

  static SimShell *Current();

 private:
  struct Program {
    std::vector<std::u16string> Storage;
    std::vector<CHAR16 *> Argv;
    EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
    EFI_SHELL_INTERFACE Interface{};
    bool HasParameters = false;
    bool HasInterface = false;
    bool HasShell = false;
    bool HasEnvironment = false;
  };

  Firmware &firmware_;
  SimShellOptions options_;
  EFI_HANDLE handle_ = nullptr;
  int marker_ = 0;  // the interface that makes the shell's handle
  EFI_SHELL_PROTOCOL shell_{};
  EFI_SHELL_ENVIRONMENT2 environment_{};
  bool shellInstalled_ = false;
  bool environmentInstalled_ = false;
  std::map<EFI_HANDLE, Program> programs_;
  std::vector<std::pair<std::u16string, std::vector<uint8_t>>> files_;
  std::vector<std::u16string> queries_;
  bool pageBreak_ = false;
  unsigned pageBreakEnables_ = 0;
  int32_t olderStartRow_ = -1;
  bool olderAutoWrap_ = false;
};

}  // namespace sim
