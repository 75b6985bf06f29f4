/*
 * Shows one HII form on the terminal and lets the user edit buffer_, a local copy of the form's
 * variable store. Open decodes the form, prepares the terminal and fills buffer_; after that Poll
 * turns typed bytes into keys, and Handle changes the selection, the text being edited or buffer_,
 * then redraws. Changes reach the driver through Callback as they are made and through RouteConfig
 * on Submit. While one of these driver calls runs, inDriver_ is set and the idle hook takes the
 * keys and paints pop-ups.
 */
#include "FormBrowser.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/BootServices.h"
#include "sim/SimConsole.h"
#include "sim/SimEvents.h"
#include "uefi/protocol/DevicePath.h"

namespace corvanesim {
namespace {

// The opcodes Up and Down stop at; a statement with another opcode is drawn as its bare prompt.
constexpr uint8_t kCheckBox = 0x06, kString = 0x1C, kAction = 0x0C;
constexpr int kRule = 78;

// Filled by Open and put back by the destructor; it holds usable settings only once tcgetattr has
// succeeded, which rawMode_ records.
struct termios gSaved;

// A write may take only part of the text, so the rest is sent again from Done; an error ends the
// output silently.
void Write(const std::string &Text) {
  size_t Done = 0;
  while (Done < Text.size()) {
    ssize_t N = ::write(1, Text.data() + Done, Text.size() - Done);
    if (N <= 0) return;
    Done += size_t(N);
  }
}

// Runs from the last byte to the first, so a little-endian block reads as one big number: bytes 01
// 02 become "0201".
std::string Hex(const std::vector<uint8_t> &Block) {
  static const char Digits[] = "0123456789abcdef";
  std::string Out;
  for (size_t I = Block.size(); I-- > 0;) {
    Out += Digits[Block[I] >> 4];
    Out += Digits[Block[I] & 15];
  }
  return Out;
}

// One char becomes one char16_t with no decoding, which suits ASCII text such as the hex digits of
// Config.
std::u16string Widen(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

std::string StatusName(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS: return "Success";
    case EFI_INVALID_PARAMETER: return "Invalid Parameter";
    case EFI_UNSUPPORTED: return "Unsupported";
    case EFI_NOT_FOUND: return "Not Found";
    case EFI_OUT_OF_RESOURCES: return "Out of Resources";
    case EFI_WRITE_PROTECTED: return "Write Protected";
    case EFI_ACCESS_DENIED: return "Access Denied";
    case EFI_NOT_READY: return "Not Ready";
    default: {
      char Text[24];
      std::snprintf(Text, sizeof(Text), "%016llX", (unsigned long long)Status);
      return Text;
    }
  }
}

}  // namespace

// On failure the half-built browser is destroyed on return; idleHook_ at -1 and rawMode_ at false
// tell the destructor what was not yet set up.
std::unique_ptr<FormBrowser> FormBrowser::Open(const Platform &P, EFI_HANDLE FormHandle,
                                               std::function<void(EFI_STATUS)> OnSubmit, std::string *Error) {
  std::unique_ptr<FormBrowser> B(new FormBrowser);
  B->p_ = P;
  B->formHandle_ = FormHandle;
  B->onSubmit_ = std::move(OnSubmit);
  void *Path = nullptr;
  void *Access = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(FormHandle, &gEfiDevicePathProtocolGuid, &Path)) ||
      EFI_ERROR(gBS->HandleProtocol(FormHandle, &gEfiHiiConfigAccessProtocolGuid, &Access))) {
    *Error = "the form's handle has no device path or access protocol";
    return nullptr;
  }
  B->access_ = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Access);

  EFI_HII_HANDLE List = nullptr;
  for (EFI_HII_HANDLE Handle : P.Hii->Handles())
    if (P.Hii->OwnerOf(Handle) == FormHandle) List = Handle;
  std::vector<uint8_t> Bytes = P.Hii->Export(List);
  if (List == nullptr || !ifr::Decode(Bytes.data(), Bytes.size(), &B->list_, Error)) {
    if (List == nullptr) *Error = "no package list registered for the form";
    return nullptr;
  }
  if (B->list_.FormSets.empty() || B->list_.FormSets[0].Forms.empty() || B->list_.FormSets[0].VarStores.empty()) {
    *Error = "the package list holds no form with a varstore";
    return nullptr;
  }
  // Both pointers, and the statements Visible returns, point into list_, so list_ must not be
  // changed or decoded again after this.
  B->set_ = &B->list_.FormSets[0];
  B->form_ = &B->set_->Forms[0];
  const ifr::VarStore &Store = B->set_->VarStores[0];
  EFI_GUID Guid;
  std::memcpy(&Guid, Store.VendorGuid.Bytes, sizeof(Guid));
  B->header_ = sim::config::Header(Guid, Widen(Store.Name), static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path));
  // Statement offsets index this buffer, so it keeps the varstore's size for the browser's whole
  // life.
  B->buffer_.assign(Store.Size, 0);

  if (isatty(0) && tcgetattr(0, &gSaved) == 0) {
    struct termios Raw = gSaved;
    cfmakeraw(&Raw);
    // cfmakeraw switches output processing off; with it back on, a plain newline printed elsewhere
    // in the tool still returns to the first column.
    Raw.c_oflag |= OPOST | ONLCR;
    Raw.c_lflag |= ISIG;  // Ctrl-C still ends the tool
    tcsetattr(0, TCSANOW, &Raw);
    B->rawMode_ = true;
  }
  // Without this, ReadKeys would block the main loop, and the idle hook, until a key was typed.
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  Write("\x1b[?25l");

  // While the driver waits in a pop-up, keys go to its console input.
  FormBrowser *Self = B.get();
  // Added before Load, the first driver call. The hook holds a bare pointer to the browser, so the
  // destructor must remove it.
  B->idleHook_ = P.Firmware->Events().AddIdleHook([Self] {
    if (!Self->inDriver_) return;
    Self->DrawPopUp();
    for (const Input &In : Self->ReadKeys()) {
      (void)In;
      // Whichever key was typed, the driver receives Enter.
      Self->p_.Firmware->Console().PushKey({0, u'\r'});
    }
  });
  // A failed read does not fail Open: the page appears over the zeroed buffer_ with this message.
  if (!B->Load()) B->Status("could not read the form's data");
  B->Draw();
  return B;
}

FormBrowser::~FormBrowser() {
  if (idleHook_ >= 0) p_.Firmware->Events().RemoveIdleHook(idleHook_);
  Write("\x1b[0m\x1b[?25h\x1b[2J\x1b[H");
  if (rawMode_) tcsetattr(0, TCSANOW, &gSaved);
}

// The whole buffer as one configuration element behind the header.
std::u16string FormBrowser::Config() const {
  // The width is in hex, at least four digits: a 300-byte buffer gives WIDTH=012c.
  char Width[24];
  std::snprintf(Width, sizeof(Width), "%04zx", buffer_.size());
  return header_ + u"&OFFSET=0&WIDTH=" + Widen(Width) + u"&VALUE=" + Widen(Hex(buffer_));
}

// The request is the header alone, naming no elements, which asks for the whole store. The answer
// is decoded into a separate block and copied at the end, so a failure at any step leaves buffer_
// as it was.
bool FormBrowser::Load() {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = p_.Routing->Protocol();
  EFI_STRING Progress = nullptr, Results = nullptr;
  std::u16string Request = header_;
  inDriver_ = true;
  EFI_STATUS Status = R->ExtractConfig(R, reinterpret_cast<EFI_STRING>(Request.data()), &Progress, &Results);
  inDriver_ = false;
  if (EFI_ERROR(Status) || Results == nullptr) return false;
  std::vector<uint8_t> Block(buffer_.size(), 0);
  UINTN Size = Block.size();
  Status = R->ConfigToBlock(R, Results, Block.data(), &Size, &Progress);
  // The caller owns the results string, so it is freed here before the status check can return.
  gBS->FreePool(Results);
  if (EFI_ERROR(Status)) return false;
  buffer_ = Block;
  return true;
}

// Publishes the unsaved buffer_ through SetData for the length of the call, so the driver can see
// edits that have not been submitted. Value goes in zeroed for every question, so this call
// carries the new contents only through that published data.
EFI_STATUS FormBrowser::Callback(uint16_t QuestionId, EFI_BROWSER_ACTION_REQUEST *Request) {
  std::u16string Elements = Config().substr(header_.size());
  EFI_GUID Guid;
  std::memcpy(&Guid, set_->VarStores[0].VendorGuid.Bytes, sizeof(Guid));
  p_.Browser->SetData(Guid, Widen(set_->VarStores[0].Name), Elements);
  EFI_IFR_TYPE_VALUE Value{};
  EFI_BROWSER_ACTION_REQUEST Ignored = EFI_BROWSER_ACTION_REQUEST_NONE;
  p_.Firmware->Console().Clear();
  // popUpSeen_ is an offset into the console's raw output, so it restarts whenever that output is
  // cleared.
  popUpSeen_ = 0;
  inDriver_ = true;
  EFI_STATUS Status = access_->Callback(access_, EFI_BROWSER_ACTION_CHANGED, QuestionId, EFI_IFR_TYPE_STRING, &Value,
                                        Request != nullptr ? Request : &Ignored);
  inDriver_ = false;
  p_.Browser->Clear();
  return Status;
}

// Sends all of buffer_, then reads it back, so the page shows what the driver now holds even when
// it refused the data. onSubmit_ runs after inDriver_ is cleared and before that reload.
void FormBrowser::Submit() {
  std::u16string Configuration = Config();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = p_.Routing->Protocol();
  EFI_STRING Progress = nullptr;
  p_.Firmware->Console().Clear();
  popUpSeen_ = 0;
  inDriver_ = true;
  EFI_STATUS Status = R->RouteConfig(R, reinterpret_cast<EFI_STRING>(Configuration.data()), &Progress);
  inDriver_ = false;
  status_ = "submitted: " + StatusName(Status);
  if (onSubmit_) onSubmit_(Status);
  Load();
}

void FormBrowser::Status(const std::string &Line) {
  status_ = Line;
  Draw();
}

// Suppression depends on the values in buffer_, so the list is rebuilt at each use. selected_ is
// an index into this list, not into the form's statements, and may need correcting after buffer_
// changes.
std::vector<const ifr::Statement *> FormBrowser::Visible() const {
  std::vector<const ifr::Statement *> Out;
  auto Values = ifr::QuestionValues(*set_, buffer_);
  for (const ifr::Statement &S : form_->Statements)
    if (!ifr::Suppressed(S, Values)) Out.push_back(&S);
  return Out;
}

// Bytes gather in pending_, which lives across calls, so a key sequence split between two reads is
// still recognised.
std::vector<FormBrowser::Input> FormBrowser::ReadKeys() {
  char Bytes[64];
  ssize_t N;
  while ((N = ::read(0, Bytes, sizeof(Bytes))) > 0) pending_.append(Bytes, size_t(N));
  std::vector<Input> Out;
  while (!pending_.empty()) {
    unsigned char C = pending_[0];
    if (C == 0x1b) {
      static const std::pair<const char *, Key> Sequences[] = {
          {"\x1b[A", Key::Up}, {"\x1bOA", Key::Up}, {"\x1b[B", Key::Down}, {"\x1bOB", Key::Down},
          {"\x1b[21~", Key::F10}};
      bool Matched = false, Prefix = false;
      for (auto [Seq, K] : Sequences) {
        size_t L = std::strlen(Seq);
        if (pending_.compare(0, L, Seq) == 0) {
          Out.push_back({K, 0});
          pending_.erase(0, L);
          Matched = true;
          break;
        }
        // With "\x1b[2" pending this marks a possible F10, and the loop stops until "1~" arrives.
        // A lone ESC byte is a prefix too, but it is taken as the Escape key at once, since
        // nothing may follow it.
        if (pending_.size() < L && std::string(Seq).compare(0, pending_.size(), pending_) == 0) Prefix = true;
      }
      if (Matched) continue;
      if (Prefix && pending_.size() > 1) break;  // the rest of the sequence is on its way
      if (pending_.size() > 1 && pending_[1] == '[') {
        // An unknown sequence: dropped up to its final byte.
        size_t End = 2;
        while (End < pending_.size() && !(pending_[End] >= 0x40 && pending_[End] <= 0x7e)) ++End;
        // For "\x1b[5~" End stops at index 3 and four bytes go. If no final byte was found, erase
        // clips the count to what is there.
        pending_.erase(0, End + 1);
        continue;
      }
      Out.push_back({Key::Escape, 0});
      pending_.erase(0, 1);
      continue;
    }
    // Control bytes not named below and bytes from 0x7f up, Backspace apart, are dropped, so
    // edited text gains only printable ASCII.
    pending_.erase(0, 1);
    if (C == '\r' || C == '\n') Out.push_back({Key::Enter, 0});
    else if (C == ' ') Out.push_back({Key::Space, ' '});
    else if (C == 0x7f || C == 0x08) Out.push_back({Key::Backspace, 0});
    else if (C >= 0x20 && C < 0x7f) Out.push_back({Key::Char, char(C)});
  }
  return Out;
}

void FormBrowser::Poll() {
  // ReadKeys finishes before the first key is handled, so the idle hook can call it again during a
  // driver call without disturbing this list.
  for (const Input &In : ReadKeys()) Handle(In);
}

// Typed text stays in edit_ until here, so cancelling has nothing to undo in buffer_.
void FormBrowser::EndEdit(bool Keep) {
  std::vector<const ifr::Statement *> Shown = Visible();
  editing_ = false;
  if (!Keep || selected_ >= Shown.size()) {
    Draw();
    return;
  }
  const ifr::Statement &S = *Shown[selected_];
  std::vector<uint8_t> Before = buffer_;
  // Writes all MaxSize characters, padding with zeros so no tail of a longer old text survives:
  // "ab" with MaxSize 4 is stored as 61 00 62 00 00 00 00 00.
  for (size_t I = 0; I < S.MaxSize; ++I) {
    char16_t C = I < edit_.size() ? edit_[I] : 0;
    size_t At = size_t(S.VarOffset) + 2 * I;
    if (At + 2 > buffer_.size()) break;
    buffer_[At] = uint8_t(C);
    buffer_[At + 1] = uint8_t(C >> 8);
  }
  EFI_STATUS Status = Callback(S.QuestionId, nullptr);
  if (EFI_ERROR(Status)) {
    buffer_ = Before;  // the driver refused the text: the field keeps its old value
    status_ = ifr::Utf8(ifr::Text(list_, S.Prompt)) + ": " + StatusName(Status);
  } else {
    status_.clear();
  }
  Draw();
}

void FormBrowser::Handle(const Input &In) {
  std::vector<const ifr::Statement *> Shown = Visible();
  if (editing_) {
    // The index still holds because buffer_, and so the visible list, does not change during an
    // edit.
    const ifr::Statement &S = *Shown[selected_];
    switch (In.K) {
      case Key::Enter: EndEdit(true); return;
      case Key::Escape: EndEdit(false); return;
      case Key::Backspace:
        if (!edit_.empty()) edit_.pop_back();
        break;
      case Key::Char:
      case Key::Space:
        if (edit_.size() < S.MaxSize) edit_ += char16_t(In.C);
        break;
      default:
        break;
    }
    Draw();
    return;
  }
  // Captures Shown by reference, so after the list is rebuilt below it tests the new statements.
  auto Selectable = [&](size_t I) {
    uint8_t Op = Shown[I]->OpCode;
    return Op == kCheckBox || Op == kString || Op == kAction;
  };
  switch (In.K) {
    case Key::Up:
      for (size_t I = selected_; I-- > 0;)
        if (Selectable(I)) {
          selected_ = I;
          break;
        }
      break;
    case Key::Down:
      for (size_t I = selected_ + 1; I < Shown.size(); ++I)
        if (Selectable(I)) {
          selected_ = I;
          break;
        }
      break;
    case Key::Space:
    case Key::Enter: {
      if (selected_ >= Shown.size()) break;
      const ifr::Statement &S = *Shown[selected_];
      if (S.OpCode == kCheckBox && S.VarOffset < buffer_.size()) {
        // Flipped before Callback, which publishes buffer_, so the driver sees the new state.
        buffer_[S.VarOffset] = buffer_[S.VarOffset] ? 0 : 1;
        EFI_STATUS Status = Callback(S.QuestionId, nullptr);
        status_ = EFI_ERROR(Status) ? ifr::Utf8(ifr::Text(list_, S.Prompt)) + ": " + StatusName(Status) : "";
      } else if (S.OpCode == kString && In.K == Key::Enter) {
        editing_ = true;
        edit_ = ifr::StringValue(S, buffer_);
      } else if (S.OpCode == kAction && In.K == Key::Enter) {
        EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
        EFI_STATUS Status = Callback(S.QuestionId, &Request);
        // The driver may ask for a submission through Request; Submit then sets the status row
        // itself.
        if (Request == EFI_BROWSER_ACTION_REQUEST_SUBMIT) {
          Submit();
        } else {
          status_ = ifr::Utf8(ifr::Text(list_, S.Prompt)) + ": " + StatusName(Status);
        }
      }
      break;
    }
    case Key::F10:
      Submit();
      break;
    case Key::Escape:
      Load();
      status_ = "changes discarded";
      break;
    default:
      break;
  }
  // The selection stays on something shown.
  Shown = Visible();
  // Toggling a box can shorten the list: selection 6 of a list now 5 long becomes 4, then moves up
  // to a selectable statement or to 0.
  if (selected_ >= Shown.size()) selected_ = Shown.empty() ? 0 : Shown.size() - 1;
  while (selected_ > 0 && !Selectable(selected_)) --selected_;
  Draw();
}

// Builds the whole page as one string and writes it in one go, which also wipes any pop-up left on
// the screen.
void FormBrowser::Draw() {
  std::string Out = "\x1b[0m\x1b[H\x1b[2J";
  auto Line = [&Out](const std::string &Text) { Out += Text + "\x1b[K\r\n"; };
  auto OneLine = [](std::string Text) {
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.pop_back();
    return Text;
  };
  Line("  " + ifr::Utf8(ifr::Text(list_, set_->Title)));
  Line("  " + OneLine(ifr::Utf8(ifr::Text(list_, set_->Help))));
  Line("  " + std::string(kRule - 2, '-'));
  std::vector<const ifr::Statement *> Shown = Visible();
  std::string Help;
  for (size_t I = 0; I < Shown.size(); ++I) {
    const ifr::Statement &S = *Shown[I];
    bool Selected = I == selected_;
    std::string Prompt = ifr::Utf8(ifr::Text(list_, S.Prompt));
    std::string Text;
    if (S.OpCode == kCheckBox) {
      Text = std::string(S.VarOffset < buffer_.size() && buffer_[S.VarOffset] ? "[X] " : "[ ] ") + Prompt;
    } else if (S.OpCode == kString) {
      std::string Field = Prompt;
      // Pads short prompts to 26 columns so the brackets line up; a longer prompt is kept whole.
      Field.resize(Field.size() < 26 ? 26 : Field.size(), ' ');
      // The underscore stands in for the terminal's cursor, which Open hides.
      std::u16string Value = Selected && editing_ ? edit_ + u"_" : ifr::StringValue(S, buffer_);
      Text = Field + "[" + ifr::Utf8(Value) + "]";
    } else if (S.OpCode == kAction) {
      Text = "> " + Prompt;
    } else {
      Text = Prompt;
    }
    if (Selected) Help = OneLine(ifr::Utf8(ifr::Text(list_, S.Help)));
    Line((Selected ? "* " : "  ") + Text);
  }
  Line("  " + std::string(kRule - 2, '-'));
  Line("  " + Help);
  Line(editing_ ? "  Type the text; Enter: done  Backspace: delete  Esc: cancel"
                : "  Up/Down: move  Space: toggle  Enter: edit or select  F10: Save  Esc: discard  Ctrl-C: quit");
  Line("  " + status_);
  Write(Out);
}

// The driver's pop-up as it wrote it (three lines of equal width, framed)
// over the middle of the page, light grey on blue.
void FormBrowser::DrawPopUp() {
  std::u16string Raw = p_.Firmware->Console().RawOutput();
  // The hook runs repeatedly while the driver waits; only output newer than popUpSeen_ is painted.
  if (Raw.size() <= popUpSeen_) return;
  std::u16string Box = Raw.substr(popUpSeen_);
  popUpSeen_ = Raw.size();
  // Output that cannot be three equal rows is skipped for good, as popUpSeen_ has already moved
  // past it.
  if (Box.size() % 3 != 0) return;
  size_t Width = Box.size() / 3;
  std::string Out;
  for (size_t Row = 0; Row < 3; ++Row) {
    // 120 characters give a width of 40, placed at column 21 of rows 9 to 11.
    Out += "\x1b[" + std::to_string(9 + Row) + ";" + std::to_string(Width < 80 ? (80 - Width) / 2 + 1 : 1) + "H";
    Out += "\x1b[37;44m" + sim::Utf16ToUtf8(Box.substr(Row * Width, Width)) + "\x1b[0m";
  }
  Write(Out);
}

}  // namespace corvanesim
