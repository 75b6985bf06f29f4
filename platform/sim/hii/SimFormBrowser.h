// EFI_FORM_BROWSER2_PROTOCOL of the simulated firmware, as much as drivers
// use it while their form is shown: BrowserCallback hands out (or takes)
// the browser's copy of a varstore as a configuration string without its
// header. The browser itself lives in the host (tests, corvane-sim), which
// tells this protocol what it holds with SetData. SendForm answers
// EFI_UNSUPPORTED.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "sim/SimFirmware.h"
#include "uefi/protocol/FormBrowser2.h"

namespace sim {

class SimFormBrowser {
 public:
  explicit SimFormBrowser(Firmware &firmware);
  ~SimFormBrowser();
  SimFormBrowser(const SimFormBrowser &) = delete;
  SimFormBrowser &operator=(const SimFormBrowser &) = delete;

  EFI_FORM_BROWSER2_PROTOCOL *Protocol() { return &record_.Protocol; }

  // The browser's data for a varstore: "&OFFSET=...&WIDTH=...&VALUE=..."
  // (or without the leading '&'); Clear forgets it.
  void SetData(const EFI_GUID &guid, const std::u16string &name, const std::u16string &elements);
  void Clear() { data_.clear(); }
  // What a driver last wrote back through BrowserCallback (empty if none).
  std::u16string Data(const EFI_GUID &guid, const std::u16string &name) const;

  EFI_STATUS BrowserCallback(UINTN *size, EFI_STRING results, BOOLEAN retrieve, const EFI_GUID *guid,
                             const CHAR16 *name);

  struct Record {
    EFI_FORM_BROWSER2_PROTOCOL Protocol;
    SimFormBrowser *Owner;
  };

 private:
  static std::string Key(const EFI_GUID &guid, const std::u16string &name);

  Firmware &firmware_;
  EFI_HANDLE handle_ = nullptr;
  Record record_{};
  std::map<std::string, std::u16string> data_;
};

}  // namespace sim
