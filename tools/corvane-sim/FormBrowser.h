// corvane-sim's text form browser: the IPv4 configuration page of one
// controller on the terminal, laid out by the IFR reader (tools/ifr) from
// the package list the driver registered, its values read and written
// through the configuration routing (ExtractConfig, RouteConfig) and the
// driver told of changes through its Callback, as a setup browser does.
//
// Keys: Up/Down move between the questions shown, Space or Enter toggles
// a check box, Enter edits a string field (Enter ends, Esc cancels) or
// selects an action, F10 submits (the page names the key), Esc discards
// what was edited. The driver's pop-ups appear over the page while it
// waits for a key: the browser feeds the keys it reads to the console
// input the driver waits on.
//
// The terminal is put in raw mode while the browser lives. Poll is called
// from the tool's main loop (TPL_APPLICATION): every driver call is made
// from there, never from inside an idle hook.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IfrReader.h"
#include "sim/SimFirmware.h"
#include "sim/hii/SimFormBrowser.h"
#include "sim/hii/SimHii.h"
#include "sim/hii/SimHiiConfigRouting.h"
#include "uefi/protocol/HiiConfigAccess.h"

namespace corvanesim {

class FormBrowser {
 public:
  struct Platform {
    sim::Firmware *Firmware;
    sim::SimHii *Hii;
    sim::SimHiiConfigRouting *Routing;
    sim::SimFormBrowser *Browser;
  };
  // The page of the package list Hii holds for FormHandle (the handle with
  // the form's device path and access protocol). OnSubmit runs after each
  // submission with its status.
  static std::unique_ptr<FormBrowser> Open(const Platform &P, EFI_HANDLE FormHandle,
                                           std::function<void(EFI_STATUS)> OnSubmit, std::string *Error);
  ~FormBrowser();
  FormBrowser(const FormBrowser &) = delete;
  FormBrowser &operator=(const FormBrowser &) = delete;

  // Handles the keys typed since the last call.
  void Poll();
  // A line for the status row at the bottom.
  void Status(const std::string &Line);

 private:
  FormBrowser() = default;
  enum class Key { None, Up, Down, Enter, Space, Escape, F10, Backspace, Char };
  struct Input {
    Key K;
    char C;
  };
  std::vector<Input> ReadKeys();
  void Handle(const Input &In);
  void Draw();
  void DrawPopUp();
  bool Load();
  void Submit();
  EFI_STATUS Callback(uint16_t QuestionId, EFI_BROWSER_ACTION_REQUEST *Request);
  std::u16string Config() const;
  std::vector<const ifr::Statement *> Visible() const;
  void EndEdit(bool Keep);

  Platform p_{};
  EFI_HANDLE formHandle_ = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *access_ = nullptr;
  std::u16string header_;
  ifr::PackageList list_;
  const ifr::FormSet *set_ = nullptr;
  const ifr::Form *form_ = nullptr;
  std::vector<uint8_t> buffer_;
  size_t selected_ = 0;
  bool editing_ = false;
  std::u16string edit_;
  std::string status_;
  std::string pending_;  // bytes of an escape sequence not yet complete
  std::function<void(EFI_STATUS)> onSubmit_;
  int idleHook_ = -1;
  bool inDriver_ = false;  // a driver call is running: keys go to its console input
  size_t popUpSeen_ = 0;
  bool rawMode_ = false;
};

}  // namespace corvanesim
