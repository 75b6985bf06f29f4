/*
 * Puts the tables of two shell generations into the firmware's protocol database and answers the
 * calls made through them. The constructor fills the tables with static thunks and installs the
 * shell's own handle; Attach then adds argument and interface protocols to a program's image
 * handle. Calls carry no object pointer, so the thunks find the live object through gShell and
 * pass on to its methods. Each install records whether it succeeded, and Detach and the destructor
 * take out what those flags name. The database holds pointers into this object, so a shell has to
 * outlive the programs that use it.
 */
#include "sim/shell/SimShell.h"

#include <cstring>

#include "sim/SimMemory.h"
#include "sim/SimProtocolDb.h"

namespace sim {
namespace {

SimShell *gShell = nullptr;

// A handle for the shell itself (its image, in a real firmware).
const EFI_GUID kSimShellHandleGuid = {0x5a8d7e61, 0x0c1b, 0x4f53, {0x9e, 0x2a, 0x61, 0x73, 0x68, 0x65, 0x6c, 0x6c}};

// A thunk called with no shell alive has nothing to answer from, so the run aborts instead of
// going through a null pointer.
SimShell &Shell() {
  if (gShell == nullptr) std::abort();
  return *gShell;
}

// Folds ASCII capitals alone: u'Q' becomes u'q', while accented letters stay as they are and so
// still differ by case.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }
bool SameIgnoringCase(const std::u16string &a, const std::u16string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// Bytes from the first node through the end node's header. A 20-byte node followed by a 4-byte end
// node gives 20 + 4 = 24. The path must be terminated, as the walk has no other bound.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *node = path;
  while (!IsDevicePathEnd(node)) node = NextDevicePathNode(node);
  return size_t(reinterpret_cast<const uint8_t *>(node) - reinterpret_cast<const uint8_t *>(path)) +
         sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromFilePathThunk(const CHAR16 *path) {
  return Shell().DevicePathFromFilePath(path);
}
VOID EFIAPI EnablePageBreakThunk() { Shell().SetPageBreak(true); }
VOID EFIAPI DisablePageBreakThunk() { Shell().SetPageBreak(false); }
BOOLEAN EFIAPI GetPageBreakThunk() { return Shell().PageBreak(); }
VOID EFIAPI OlderEnablePageBreakThunk(INT32 startRow, BOOLEAN autoWrap) {
  Shell().OlderEnablePageBreak(startRow, autoWrap != 0);
}

// Slots nobody calls: a call is a test bug, reported as such.
template <typename Result, typename... Args>
Result EFIAPI Unused(Args...) {
  Firmware::Current().Violation("SimShell: a shell service the simulation does not provide was called");
  // Where Violation returns, the caller gets a zero value, which as an EFI_STATUS reads as
  // EFI_SUCCESS; the violation is what shows the call.
  return Result{};
}

}  // namespace

SimShell *SimShell::Current() { return gShell; }

SimShell::SimShell(Firmware &firmware, SimShellOptions options) : firmware_(firmware), options_(options) {
  if (gShell != nullptr) firmware_.Violation("SimShell: only one simulated shell at a time");
  gShell = this;

  // The template arguments repeat the slot's signature so the function pointer types match. Slots
  // not assigned here stay null from the member's initializer.
  shell_.Execute = Unused<EFI_STATUS, EFI_HANDLE *, CHAR16 *, CHAR16 **, EFI_STATUS *>;
  shell_.GetDevicePathFromFilePath = GetDevicePathFromFilePathThunk;
  shell_.EnablePageBreak = EnablePageBreakThunk;
  shell_.DisablePageBreak = DisablePageBreakThunk;
  shell_.GetPageBreak = GetPageBreakThunk;
  shell_.MajorVersion = 2;
  shell_.MinorVersion = 2;

  environment_.SESGuid = options_.OlderSignature ? gEfiShellEnvironment2ExtGuid : EFI_GUID{};
  environment_.MajorVersion = 1;
  environment_.MinorVersion = 2;
  environment_.EnablePageBreak = OlderEnablePageBreakThunk;
  environment_.DisablePageBreak = DisablePageBreakThunk;
  environment_.GetPageBreak = GetPageBreakThunk;

  // This comes first because handle_ is still null: the install creates the handle and stores it,
  // and the installs below add to that same handle. It also gives the shell a handle when the
  // options leave out both other protocols.
  firmware_.Protocols().InstallProtocolInterface(&handle_, &kSimShellHandleGuid, EFI_NATIVE_INTERFACE, &marker_);
  if (options_.UefiShell && options_.ShellProtocol) {
    shellInstalled_ = !EFI_ERROR(
        firmware_.Protocols().InstallProtocolInterface(&handle_, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, &shell_));
  }
  if (options_.OlderShell && !options_.OlderEnvironmentOnImageHandle) {
    environmentInstalled_ = !EFI_ERROR(firmware_.Protocols().InstallProtocolInterface(
        &handle_, &gEfiShellEnvironment2Guid, EFI_NATIVE_INTERFACE, &environment_));
  }
}

// Programs go first, since their handles may carry shell_ and environment_ too. The marker goes
// after the shell's other protocols, and gShell is cleared at the end.
SimShell::~SimShell() {
  while (!programs_.empty()) Detach(programs_.begin()->first);
  if (environmentInstalled_)
    firmware_.Protocols().UninstallProtocolInterface(handle_, &gEfiShellEnvironment2Guid, &environment_);
  if (shellInstalled_) firmware_.Protocols().UninstallProtocolInterface(handle_, &gEfiShellProtocolGuid, &shell_);
  firmware_.Protocols().UninstallProtocolInterface(handle_, &kSimShellHandleGuid, &marker_);
  gShell = nullptr;
}

void SimShell::Attach(EFI_HANDLE image, const std::vector<std::u16string> &argv) {
  // Map nodes do not move, so the interface addresses handed to the database stay valid while
  // other programs are attached or detached.
  Program &program = programs_[image];
  program.Storage = argv;
  program.Argv.clear();
  // Argv points into the strings of Storage, so Storage must not change while the program is
  // attached.
  for (auto &arg : program.Storage) program.Argv.push_back(arg.data());
  // The closing null is not counted in Argc: two arguments give three Argv entries and an Argc of
  // 2.
  program.Argv.push_back(nullptr);
  EFI_HANDLE handle = image;
  if (options_.UefiShell) {
    program.Parameters.Argv = program.Argv.data();
    program.Parameters.Argc = argv.size();
    program.HasParameters = !EFI_ERROR(firmware_.Protocols().InstallProtocolInterface(
        &handle, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE, &program.Parameters));
    if (options_.ShellOnImageHandle && options_.ShellProtocol) {
      program.HasShell = !EFI_ERROR(
          firmware_.Protocols().InstallProtocolInterface(&handle, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, &shell_));
    }
  }
  if (options_.OlderShell) {
    program.Interface.ImageHandle = image;
    program.Interface.Argv = program.Argv.data();
    program.Interface.Argc = argv.size();
    program.HasInterface = !EFI_ERROR(firmware_.Protocols().InstallProtocolInterface(
        &handle, &gEfiShellInterfaceGuid, EFI_NATIVE_INTERFACE, &program.Interface));
    if (options_.OlderEnvironmentOnImageHandle) {
      program.HasEnvironment = !EFI_ERROR(firmware_.Protocols().InstallProtocolInterface(
          &handle, &gEfiShellEnvironment2Guid, EFI_NATIVE_INTERFACE, &environment_));
    }
  }
}

void SimShell::Detach(EFI_HANDLE image) {
  auto it = programs_.find(image);
  if (it == programs_.end()) return;
  Program &program = it->second;
  SimProtocolDb &db = firmware_.Protocols();
  // The image handle may be gone before the shell detaches it; then just the record is dropped.
  if (db.IsHandle(image)) {
    if (program.HasEnvironment) db.UninstallProtocolInterface(image, &gEfiShellEnvironment2Guid, &environment_);
    if (program.HasInterface) db.UninstallProtocolInterface(image, &gEfiShellInterfaceGuid, &program.Interface);
    if (program.HasShell) db.UninstallProtocolInterface(image, &gEfiShellProtocolGuid, &shell_);
    if (program.HasParameters)
      db.UninstallProtocolInterface(image, &gEfiShellParametersProtocolGuid, &program.Parameters);
  }
  // Erasing frees the Parameters and Interface structures, so it has to follow their uninstall.
  programs_.erase(it);
}

void SimShell::MapFile(const std::u16string &path, const EFI_DEVICE_PATH_PROTOCOL *devicePath) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(devicePath);
  // The path is copied whole, end node included, so the caller's buffer need not outlive this
  // call.
  files_.emplace_back(path, std::vector<uint8_t>(bytes, bytes + DevicePathSize(devicePath)));
}

EFI_DEVICE_PATH_PROTOCOL *SimShell::DevicePathFromFilePath(const CHAR16 *path) {
  if (path == nullptr) return nullptr;
  std::u16string text(path);
  // Recorded before the lookup, so paths that resolve to nothing are logged as well; a null path
  // is not.
  queries_.push_back(text);
  // Searched in mapping order: if a path was mapped twice, the earlier mapping answers.
  for (auto &[name, bytes] : files_) {
    if (!SameIgnoringCase(name, text)) continue;
    void *copy = nullptr;
    // The answer is a fresh pool copy that belongs to the caller. A failed allocation gives null,
    // just as an unknown path does.
    if (EFI_ERROR(firmware_.Memory().AllocatePool(EfiBootServicesData, bytes.size(), &copy))) return nullptr;
    std::memcpy(copy, bytes.data(), bytes.size());
    return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
  }
  return nullptr;
}

}  // namespace sim
