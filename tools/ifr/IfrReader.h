// An IFR reader: decodes an HII package list (form and string packages)
// into form sets, forms and questions, and renders them as text. Written
// from the UEFI specification's IFR definitions (2.10, section 33.3.8) and
// package formats, with a table of its own: it shares no code with the
// driver that writes the packages, so tests use it as the oracle for the
// bytes the driver registers. Host code (std library).
//
// Understood: form set, form, GUID (the class/subclass extension), default
// store, buffer varstore, check box, string, numeric, one-of, action,
// subtitle, text, suppress-if and gray-out-if with EQ_ID_VAL, EQ_ID_ID,
// AND, OR, NOT, TRUE, FALSE, and END. Any other opcode is kept by number
// (a question it opens is shown as such) and its scope skipped; malformed
// streams (a record running past the package, a length below the header,
// unbalanced scopes) are refused with a message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ifr {

struct Guid {
  uint8_t Bytes[16];
  std::string Text() const;  // 8-4-4-4-12, lower case
  bool operator==(const Guid &) const = default;
};

// One operation of a postfix condition.
struct ExprOp {
  uint8_t OpCode;
  uint16_t QuestionId = 0;  // EQ_ID_VAL, EQ_ID_ID (first)
  uint16_t Other = 0;       // EQ_ID_VAL: the value; EQ_ID_ID: the second question
};
struct Condition {
  uint8_t OpCode;  // SUPPRESS_IF or GRAY_OUT_IF
  std::vector<ExprOp> Expression;
  std::string Text() const;  // "question 256 == 0 or ..." in infix
};

struct Statement {
  uint8_t OpCode;
  std::string Kind;  // "check box", "string", "action", "subtitle", ...
  uint16_t Prompt = 0, Help = 0;
  bool IsQuestion = false;
  uint16_t QuestionId = 0, VarStoreId = 0, VarOffset = 0;
  uint8_t QuestionFlags = 0;
  uint8_t Flags = 0;              // the opcode's own flags
  uint8_t MinSize = 0, MaxSize = 0;  // string: characters
  std::vector<Condition> Conditions;  // enclosing ones, outermost first
};

struct Form {
  uint16_t Id = 0, Title = 0;
  std::vector<Statement> Statements;
};

struct VarStore {
  Guid VendorGuid;
  uint16_t Id = 0, Size = 0;
  std::string Name;
};

struct FormSet {
  Guid SetGuid;
  uint16_t Title = 0, Help = 0;
  std::vector<Guid> ClassGuids;
  std::optional<uint16_t> Class, SubClass;
  std::vector<std::pair<uint16_t, uint16_t>> DefaultStores;  // (id, name string)
  std::vector<VarStore> VarStores;
  std::vector<Form> Forms;
};

struct StringPackage {
  std::string Language;
  uint16_t LanguageName = 0;
  std::map<uint16_t, std::u16string> Strings;
};

struct PackageList {
  Guid ListGuid;
  std::vector<FormSet> FormSets;
  std::vector<StringPackage> Strings;
};

// Decodes one package list; false (with *Error) when it is malformed.
bool Decode(const uint8_t *Data, size_t Size, PackageList *Out, std::string *Error);

// The string in Language (the first package when empty); "" when absent.
std::u16string Text(const PackageList &List, uint16_t Id, const std::string &Language = "en-US");
std::string Utf8(const std::u16string &Text);

// The value of each question with storage in a buffer varstore: check
// boxes and numbers as integers.
std::map<uint16_t, uint64_t> QuestionValues(const FormSet &Set, const std::vector<uint8_t> &Buffer);
// Whether a statement is suppressed with these question values.
bool Suppressed(const Statement &S, const std::map<uint16_t, uint64_t> &Values);
// A string question's text in the buffer (up to MaxSize characters or a NUL).
std::u16string StringValue(const Statement &S, const std::vector<uint8_t> &Buffer);

// The whole package list: form sets with title, help, classes, default
// stores and varstores; forms with every statement, its prompt, help,
// storage, flags and visibility rules.
std::string Describe(const PackageList &List);
// The page a browser shows for Form with the varstore holding Buffer: the
// form set's title and help, then each statement not suppressed with its
// current value, one per line.
std::string RenderPage(const PackageList &List, const FormSet &Set, const Form &Form,
                       const std::vector<uint8_t> &Buffer);

}  // namespace ifr
