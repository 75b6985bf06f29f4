/*
 * Decodes a binary package list into the structures of the header and turns those into text.
 * Decode walks the packages and hands form packages to ParseForms and string packages to
 * ParseStrings, which report failure by returning false with a message. Forms keep their texts as
 * string ids, looked up through Text only when printing, so form and string packages may come in
 * either order. Describe prints the decoded content alone, while RenderPage also takes a variable
 * buffer, reads question values from it with QuestionValues and leaves out what Suppressed reports
 * as hidden.
 */
#include "IfrReader.h"

#include <cstdio>
#include <cstring>

namespace ifr {
namespace {

// IFR opcodes (UEFI 2.10, table 33-...): the ones this reader names.
enum : uint8_t {
  kForm = 0x01, kSubtitle = 0x02, kText = 0x03, kOneOf = 0x05, kCheckBox = 0x06, kNumeric = 0x07,
  kPassword = 0x08, kOneOfOption = 0x09, kSuppressIf = 0x0A, kAction = 0x0C, kFormSet = 0x0E, kRef = 0x0F,
  kEqIdVal = 0x12, kEqIdId = 0x13, kAnd = 0x15, kOr = 0x16, kNot = 0x17, kGrayOutIf = 0x19, kString = 0x1C,
  kVarStore = 0x24, kEnd = 0x29, kTrue = 0x46, kFalse = 0x47, kDefault = 0x5B, kDefaultStore = 0x5C, kGuidOp = 0x5F,
};
// Package types and string block types.
enum : uint8_t { kPackageForms = 0x02, kPackageStrings = 0x04, kPackageEnd = 0xDF };
enum : uint8_t {
  kSibtEnd = 0x00, kSibtStringUcs2 = 0x14, kSibtStringsUcs2 = 0x16, kSibtDuplicate = 0x20, kSibtSkip2 = 0x21,
  kSibtSkip1 = 0x22, kSibtExt1 = 0x30, kSibtExt2 = 0x31, kSibtExt4 = 0x32,
};
// The class/subclass extension GUID 0f0b1735-87a0-4193-b266-538c38af48ce.
const Guid kTianoGuid = {{0x35, 0x17, 0x0b, 0x0f, 0xa0, 0x87, 0x93, 0x41, 0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};

// Assembles the value byte by byte, least significant first, so the data needs no alignment: 0x34
// 0x12 gives 0x1234. The caller must have checked the bounds.
uint16_t U16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before its shift, because a byte of 0x80 or more shifted left by 24 as an
// int would reach the sign bit.
uint32_t U32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// The bytes stay in stored order, so comparing GUIDs is a plain byte comparison; only Guid::Text
// reorders them.
Guid ReadGuid(const uint8_t *p) {
  Guid g;
  std::memcpy(g.Bytes, p, 16);
  return g;
}

// Digits is a minimum width filled with zeros: Hex(5, 2) gives "0x05", and a larger value is not
// cut to it.
std::string Hex(unsigned Value, int Digits) {
  char Buffer[16];
  std::snprintf(Buffer, sizeof(Buffer), "0x%0*X", Digits, Value);
  return Buffer;
}

bool ParseStrings(const uint8_t *P, size_t Length, StringPackage *Out, std::string *Error) {
  // The fixed part takes 46 bytes and the language name needs at least its NUL.
  if (Length < 47) return *Error = "string package shorter than its header", false;
  // Both offsets count from the package's start, header included: the language name must end
  // before HdrSize, and the string blocks begin at Info.
  uint32_t HdrSize = U32(P + 4), Info = U32(P + 8);
  if (HdrSize < 47 || HdrSize > Length || Info < HdrSize || Info > Length)
    return *Error = "string package header sizes out of the package", false;
  Out->LanguageName = U16(P + 44);
  size_t LangEnd = 46;
  while (LangEnd < HdrSize && P[LangEnd] != 0) ++LangEnd;
  if (LangEnd == HdrSize) return *Error = "string package language not terminated", false;
  Out->Language.assign(reinterpret_cast<const char *>(P + 46), LangEnd - 46);
  // String ids are not stored in the package but follow from block order, starting at 1. A string,
  // a skip of 3 and another string give ids 1 and 5.
  uint16_t Next = 1;
  size_t Pos = Info;
  // Reads from the shared Pos and leaves it just after the NUL, where the next string or block
  // starts. False means the package ended before a NUL.
  auto ReadText = [&](std::u16string *Text) {
    for (;;) {
      if (Pos + 2 > Length) return false;
      char16_t C = char16_t(U16(P + Pos));
      Pos += 2;
      if (C == 0) return true;
      Text->push_back(C);
    }
  };
  for (;;) {
    if (Pos >= Length) return *Error = "string package without an end block", false;
    uint8_t Type = P[Pos++];
    std::u16string Text;
    switch (Type) {
      case kSibtEnd:
        return true;
      case kSibtStringUcs2:
        if (!ReadText(&Text)) return *Error = "string runs past its package", false;
        Out->Strings[Next++] = Text;
        break;
      case kSibtStringsUcs2: {
        if (Pos + 2 > Length) return *Error = "string block past its package", false;
        uint16_t Count = U16(P + Pos);
        Pos += 2;
        for (uint16_t I = 0; I < Count; ++I) {
          // One Text serves the whole block and ReadText appends, so without clearing, each string
          // would begin with the ones before it.
          Text.clear();
          if (!ReadText(&Text)) return *Error = "string runs past its package", false;
          Out->Strings[Next++] = Text;
        }
        break;
      }
      case kSibtDuplicate:
        if (Pos + 2 > Length) return *Error = "string block past its package", false;
        // An id not defined so far gives an empty string, and the new id is used up either way so
        // that later ids stay in step. The count test comes first because indexing the map with an
        // unknown id would add an entry for it.
        Out->Strings[Next++] = Out->Strings.count(U16(P + Pos)) ? Out->Strings[U16(P + Pos)] : u"";
        Pos += 2;
        break;
      case kSibtSkip1:
        if (Pos + 1 > Length) return *Error = "string block past its package", false;
        // Skipped ids get no map entry; only the numbering moves on.
        Next = uint16_t(Next + P[Pos++]);
        break;
      case kSibtSkip2:
        if (Pos + 2 > Length) return *Error = "string block past its package", false;
        Next = uint16_t(Next + U16(P + Pos));
        Pos += 2;
        break;
      case kSibtExt1:
      case kSibtExt2:
      case kSibtExt4: {
        // The length of an extended block counts from its type byte, which Pos has already passed.
        size_t Start = Pos - 1;
        // Bytes needed after the type byte: one for the extended type, then a length field of 1, 2
        // or 4 bytes.
        size_t Need = Type == kSibtExt1 ? 2 : Type == kSibtExt2 ? 3 : 5;
        if (Pos + Need > Length) return *Error = "string block past its package", false;
        size_t BlockLength = Type == kSibtExt1 ? P[Pos + 1] : Type == kSibtExt2 ? U16(P + Pos + 1) : U32(P + Pos + 1);
        // A block must at least cover its own header, so a length of zero cannot keep the loop on
        // the same block. For the one-byte form the smallest length is 3.
        if (BlockLength < Need + 1 || Start + BlockLength > Length) return *Error = "bad extended string block", false;
        Pos = Start + BlockLength;
        break;
      }
      default:
        // An unknown block type does not tell its length, so the blocks after it cannot be found
        // and parsing has to stop. IFR records carry their length, which lets ParseForms step over
        // unknown ones.
        return *Error = "string block type " + Hex(Type, 2) + " not understood", false;
    }
  }
}

// One entry for each record that opened a scope. An END does not say what it closes, so the opener
// is remembered here.
struct Scope {
  uint8_t OpCode;
  bool IsCondition;
};

// Reads the records as a flat run and keeps the nesting in Scopes and Conditions. Set and
// CurrentForm point to where new items go and are null outside a form set or form. Length must be
// at least 4, which Decode checks.
bool ParseForms(const uint8_t *P, size_t Length, PackageList *Out, std::string *Error) {
  size_t Pos = 4;  // after the package header
  std::vector<Scope> Scopes;
  std::vector<Condition> Conditions;  // open conditions, outermost first
  FormSet *Set = nullptr;
  Form *CurrentForm = nullptr;
  // A condition's expression is the run of expression records right after
  // its opening record, before the first statement inside it.
  bool InExpression = false;
  while (Pos < Length) {
    if (Pos + 2 > Length) return *Error = "IFR record header past the package", false;
    uint8_t Op = P[Pos];
    // The low seven bits are the record's length including this two-byte header, and the top bit
    // opens a scope: 0x8E is a 14-byte record that opens one.
    uint8_t RecordLength = P[Pos + 1] & 0x7F;
    bool OpensScope = (P[Pos + 1] & 0x80) != 0;
    // The minimum of 2 also guarantees that Pos advances with each record.
    if (RecordLength < 2 || Pos + RecordLength > Length)
      return *Error = "IFR record " + Hex(Op, 2) + " at " + std::to_string(Pos) + " has a bad length", false;
    const uint8_t *R = P + Pos;
    // Guards reads of the fixed fields, since bytes past RecordLength belong to the next record.
    // It only sets the message; the caller has to act on the result.
    auto Need = [&](size_t Size) {
      if (RecordLength >= Size) return true;
      *Error = "IFR record " + Hex(Op, 2) + " shorter than its fixed part";
      return false;
    };
    bool IsExpressionOp = Op == kEqIdVal || Op == kEqIdId || Op == kAnd || Op == kOr || Op == kNot ||
                          Op == kTrue || Op == kFalse;
    // END is not an expression operation, so an END that closes an operand's own scope finishes
    // the expression too.
    if (InExpression && !IsExpressionOp) InExpression = false;

    switch (Op) {
      case kFormSet: {
        if (!Need(23)) return false;
        Out->FormSets.push_back({});
        // Taken again after each push_back, because a growing vector may move its elements.
        Set = &Out->FormSets.back();
        Set->SetGuid = ReadGuid(R + 2);
        Set->Title = U16(R + 18);
        Set->Help = U16(R + 20);
        unsigned Count = R[22] & 3;
        // The class GUIDs follow the fixed part, so the needed length depends on the count: two of
        // them make 23 + 32 = 55 bytes.
        if (!Need(23 + 16 * Count)) return false;
        for (unsigned I = 0; I < Count; ++I) Set->ClassGuids.push_back(ReadGuid(R + 23 + 16 * I));
        break;
      }
      case kGuidOp:
        if (!Need(18)) return false;
        // Extensions under another GUID are passed over without an error. The 21 bytes cover the
        // header, the GUID, one byte telling class from subclass and the 16-bit value.
        if (Set != nullptr && ReadGuid(R + 2) == kTianoGuid && RecordLength >= 21) {
          if (R[18] == 0x01) Set->Class = U16(R + 19);
          if (R[18] == 0x02) Set->SubClass = U16(R + 19);
        }
        break;
      case kDefaultStore:
        // If Need failed, its message is kept; the text here is for a record of good length in the
        // wrong place.
        if (!Need(6) || Set == nullptr) return *Error = Error->empty() ? "default store outside a form set" : *Error, false;
        // The record holds the name before the id, while the stored pair is (id, name).
        Set->DefaultStores.push_back({U16(R + 4), U16(R + 2)});
        break;
      case kVarStore: {
        if (!Need(23) || Set == nullptr) return *Error = Error->empty() ? "varstore outside a form set" : *Error, false;
        VarStore V;
        V.VendorGuid = ReadGuid(R + 2);
        V.Id = U16(R + 18);
        V.Size = U16(R + 20);
        // The name starts at byte 22, and the search stops at the record's end so that it cannot
        // run into the next record.
        size_t End = 22;
        while (End < RecordLength && R[End] != 0) ++End;
        if (End == RecordLength) return *Error = "varstore name not terminated", false;
        V.Name.assign(reinterpret_cast<const char *>(R + 22), End - 22);
        Set->VarStores.push_back(V);
        break;
      }
      case kForm:
        if (!Need(6) || Set == nullptr) return *Error = Error->empty() ? "form outside a form set" : *Error, false;
        Set->Forms.push_back({U16(R + 2), U16(R + 4), {}});
        CurrentForm = &Set->Forms.back();
        break;
      case kSuppressIf:
      case kGrayOutIf:
        // Starts with an empty expression that the following records fill. The END of this scope
        // removes the condition again.
        Conditions.push_back({Op, {}});
        InExpression = true;
        break;
      case kEqIdVal:
      case kEqIdId:
        if (!Need(6)) return false;
        // Operations are stored in stream order, which is postfix: operands come before the
        // operator that uses them.
        if (InExpression) Conditions.back().Expression.push_back({Op, U16(R + 2), U16(R + 4)});
        break;
      case kAnd:
      case kOr:
      case kNot:
      case kTrue:
      case kFalse:
        if (InExpression) Conditions.back().Expression.push_back({Op});
        break;
      case kEnd:
        break;
      default: {
        if (CurrentForm == nullptr) break;  // outside forms: kept by number only
        Statement S;
        S.OpCode = Op;
        // Copies the conditions open at this point, so that closing their scopes later does not
        // change the statement.
        S.Conditions = Conditions;
        switch (Op) {
          case kCheckBox: S.Kind = "check box"; break;
          case kString: S.Kind = "string"; break;
          case kNumeric: S.Kind = "numeric"; break;
          case kOneOf: S.Kind = "one-of"; break;
          case kPassword: S.Kind = "password"; break;
          case kAction: S.Kind = "action"; break;
          case kRef: S.Kind = "reference"; break;
          case kSubtitle: S.Kind = "subtitle"; break;
          case kText: S.Kind = "text"; break;
          case kDefault: case kOneOfOption: S.Kind = ""; break;
          default: S.Kind = "opcode " + Hex(Op, 2); break;
        }
        // Leaves only the outer switch, so the scope bit of a skipped record is still handled
        // below and its END finds a match.
        if (S.Kind.empty()) break;  // parts of a question, not statements
        // Records too short for both ids keep 0 for them.
        if (RecordLength >= 6) {
          S.Prompt = U16(R + 2);
          S.Help = U16(R + 4);
        }
        bool Question = Op == kCheckBox || Op == kString || Op == kNumeric || Op == kOneOf || Op == kPassword ||
                        Op == kAction || Op == kRef;
        if (Question) {
          // All question opcodes share this 13-byte start; fields of their own follow from byte
          // 13.
          if (!Need(13)) return false;
          S.IsQuestion = true;
          S.QuestionId = U16(R + 6);
          S.VarStoreId = U16(R + 8);
          S.VarOffset = U16(R + 10);
          S.QuestionFlags = R[12];
        }
        if (Op == kCheckBox && Need(14)) S.Flags = R[13];
        if (Op == kSubtitle && Need(7)) S.Flags = R[6];
        if (Op == kString) {
          if (!Need(16)) return false;
          S.MinSize = R[13];
          S.MaxSize = R[14];
          S.Flags = R[15];
        }
        CurrentForm->Statements.push_back(S);
        break;
      }
    }

    // Runs for every opcode, known or not, since each scope needs its entry for the ENDs to pair
    // up.
    if (OpensScope) {
      Scopes.push_back({Op, Op == kSuppressIf || Op == kGrayOutIf});
    } else if (Op == kEnd) {
      if (Scopes.empty()) return *Error = "END without an open scope", false;
      Scope Closed = Scopes.back();
      Scopes.pop_back();
      // Only the END of the condition itself removes it. With a suppress-if around a check box
      // that opens a scope, the first END pops the check box and leaves Conditions alone; the
      // second pops the suppress-if together with its condition.
      if (Closed.IsCondition) Conditions.pop_back();
      // Statement records after the form's END are then no longer added to it.
      if (Closed.OpCode == kForm) CurrentForm = nullptr;
      if (Closed.OpCode == kFormSet) Set = nullptr;
    }
    Pos += RecordLength;
  }
  if (!Scopes.empty()) return *Error = "IFR scope left open at the package's end", false;
  return true;
}

// Uses Text's default language, so an id without an en-US string shows as an empty pair of quotes.
std::string Quoted(const PackageList &List, uint16_t Id) { return "\"" + Utf8(Text(List, Id)) + "\""; }

// Help texts end in CR LF; shown on one line.
std::string OneLine(std::string Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.pop_back();
  return Text;
}

}  // namespace

// The first three groups are little-endian numbers and the rest single bytes in order: a GUID
// stored as 35 17 0b 0f and so on starts with "0f0b1735".
std::string Guid::Text() const {
  char Buffer[40];
  const uint8_t *B = Bytes;
  std::snprintf(Buffer, sizeof(Buffer), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", U32(B), U16(B + 4),
                U16(B + 6), B[8], B[9], B[10], B[11], B[12], B[13], B[14], B[15]);
  return Buffer;
}

// Turns postfix into infix with a stack of finished texts: operands push, operators combine the
// top entries. The operations 256 == 0, 257 == 1, OR give "question 256 == 0 or question 257 ==
// 1".
std::string Condition::Text() const {
  std::vector<std::string> Stack;
  for (const ExprOp &E : Expression) {
    switch (E.OpCode) {
      case kEqIdVal: Stack.push_back("question " + std::to_string(E.QuestionId) + " == " + std::to_string(E.Other)); break;
      case kEqIdId: Stack.push_back("question " + std::to_string(E.QuestionId) + " == question " + std::to_string(E.Other)); break;
      case kTrue: Stack.push_back("true"); break;
      case kFalse: Stack.push_back("false"); break;
      case kNot:
        if (Stack.empty()) return "(malformed)";
        Stack.back() = "not (" + Stack.back() + ")";
        break;
      case kAnd:
      case kOr: {
        if (Stack.size() < 2) return "(malformed)";
        // The top entry was pushed last, so it is the right-hand operand.
        std::string B = Stack.back();
        Stack.pop_back();
        Stack.back() = Stack.back() + (E.OpCode == kAnd ? " and " : " or ") + B;
        break;
      }
    }
  }
  // A complete expression leaves exactly one text. An empty expression or leftover operands end
  // here as malformed.
  if (Stack.size() != 1) return "(malformed)";
  return (OpCode == kSuppressIf ? "suppressed if " : "grayed out if ") + Stack.back();
}

// Clears *Out first, but a failure midway leaves what was decoded up to then in it, so the content
// counts only after true. Error may be null.
bool Decode(const uint8_t *Data, size_t Size, PackageList *Out, std::string *Error) {
  *Out = {};
  // Stands in for a null Error, so that the parsers can write messages without testing the
  // pointer.
  std::string Ignored;
  if (Error == nullptr) Error = &Ignored;
  if (Size < 20) return *Error = "shorter than a package list header", false;
  Out->ListGuid = ReadGuid(Data);
  // The list length includes its own 20-byte header, a GUID and this field. Data beyond that
  // length is not looked at.
  uint32_t ListLength = U32(Data + 16);
  if (ListLength < 20 || ListLength > Size) return *Error = "package list length out of the data", false;
  size_t Pos = 20;
  for (;;) {
    if (Pos + 4 > ListLength) return *Error = "package list without an end package", false;
    uint32_t Word = U32(Data + Pos);
    // The low 24 bits hold the package's length, header included, and the top 8 its type:
    // 0x04000030 is a string package of 48 bytes.
    uint32_t Length = Word & 0xFFFFFF;
    uint8_t Type = uint8_t(Word >> 24);
    if (Length < 4 || Pos + Length > ListLength) return *Error = "package length out of the list", false;
    if (Type == kPackageForms && !ParseForms(Data + Pos, Length, Out, Error)) return false;
    if (Type == kPackageStrings) {
      // Filled locally and added only on success, so a broken string package leaves no half-read
      // entry in the list.
      StringPackage S;
      if (!ParseStrings(Data + Pos, Length, &S, Error)) return false;
      Out->Strings.push_back(S);
    }
    // Packages of other types are stepped over by their length.
    Pos += Length;
    if (Type == kPackageEnd) return true;
  }
}

// Only the first package with the language is searched: an id missing there gives an empty string
// even if a later package has it.
std::u16string Text(const PackageList &List, uint16_t Id, const std::string &Language) {
  for (const StringPackage &S : List.Strings) {
    if (!Language.empty() && S.Language != Language) continue;
    auto It = S.Strings.find(Id);
    return It == S.Strings.end() ? u"" : It->second;
  }
  return u"";
}

std::string Utf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C < 0x80) {
      Out += char(C);
    } else if (C < 0x800) {
      Out += char(0xC0 | (C >> 6));
      Out += char(0x80 | (C & 0x3F));
    } else {
      // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
      Out += char(0xE0 | (C >> 12));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

// Only check boxes get an entry, each read as one byte at its offset; those beyond the buffer are
// left out. VarStoreId is not compared, so Buffer has to be the store that the set's check boxes
// refer to.
std::map<uint16_t, uint64_t> QuestionValues(const FormSet &Set, const std::vector<uint8_t> &Buffer) {
  std::map<uint16_t, uint64_t> Values;
  for (const Form &F : Set.Forms)
    for (const Statement &S : F.Statements)
      if (S.IsQuestion && S.OpCode == kCheckBox && S.VarOffset < Buffer.size()) Values[S.QuestionId] = Buffer[S.VarOffset];
  return Values;
}

// Evaluates the same postfix form as Condition::Text, with booleans on the stack. One true
// suppress-if is enough to hide the statement; gray-out conditions are passed over.
bool Suppressed(const Statement &S, const std::map<uint16_t, uint64_t> &Values) {
  for (const Condition &C : S.Conditions) {
    if (C.OpCode != kSuppressIf) continue;
    std::vector<bool> Stack;
    auto ValueOf = [&](uint16_t Id) {
      auto It = Values.find(Id);
      // A question without an entry counts as 0, so a suppress-if on "question 256 == 0" also
      // holds when 256 has no known value.
      return It == Values.end() ? uint64_t(0) : It->second;
    };
    for (const ExprOp &E : C.Expression) {
      switch (E.OpCode) {
        case kEqIdVal: Stack.push_back(ValueOf(E.QuestionId) == E.Other); break;
        case kEqIdId: Stack.push_back(ValueOf(E.QuestionId) == ValueOf(E.Other)); break;
        case kTrue: Stack.push_back(true); break;
        case kFalse: Stack.push_back(false); break;
        case kNot:
          if (!Stack.empty()) Stack.back() = !Stack.back();
          break;
        case kAnd:
        case kOr:
          // An operator without enough operands is ignored here, as this function has no way to
          // report an error.
          if (Stack.size() >= 2) {
            bool B = Stack.back();
            Stack.pop_back();
            Stack.back() = E.OpCode == kAnd ? (Stack.back() && B) : (Stack.back() || B);
          }
          break;
      }
    }
    // An empty expression leaves the stack empty and does not suppress.
    if (!Stack.empty() && Stack.back()) return true;
  }
  return false;
}

std::u16string StringValue(const Statement &S, const std::vector<uint8_t> &Buffer) {
  std::u16string Out;
  for (size_t I = 0; I < S.MaxSize; ++I) {
    // MaxSize counts 16-bit characters while offsets count bytes: with VarOffset 10, the character
    // at index 3 takes bytes 16 and 17.
    size_t At = size_t(S.VarOffset) + 2 * I;
    // A buffer that ends early shortens the text instead of failing.
    if (At + 2 > Buffer.size()) break;
    char16_t C = char16_t(Buffer[At] | Buffer[At + 1] << 8);
    if (C == 0) break;
    Out += C;
  }
  return Out;
}

std::string Describe(const PackageList &List) {
  std::string Out = "package list " + List.ListGuid.Text() + "\n";
  // Each package's own name is looked up in its own language rather than the default one.
  for (const StringPackage &S : List.Strings)
    Out += "strings " + S.Language + " (" + Utf8(Text(List, S.LanguageName, S.Language)) + "), " +
           std::to_string(S.Strings.size()) + " strings\n";
  for (const FormSet &Set : List.FormSets) {
    Out += "form set " + Set.SetGuid.Text() + " " + Quoted(List, Set.Title) + "\n";
    Out += "  help " + Quoted(List, Set.Help) + "\n";
    for (const Guid &G : Set.ClassGuids) Out += "  class guid " + G.Text() + "\n";
    // Tests whether the optional holds a value, so a class of 0 is still printed.
    if (Set.Class) Out += "  class " + Hex(*Set.Class, 4) + "\n";
    if (Set.SubClass) Out += "  subclass " + Hex(*Set.SubClass, 4) + "\n";
    for (auto [Id, Name] : Set.DefaultStores)
      Out += "  default store " + std::to_string(Id) + (Name != 0 ? " " + Quoted(List, Name) : "") + "\n";
    for (const VarStore &V : Set.VarStores)
      Out += "  varstore " + std::to_string(V.Id) + " \"" + V.Name + "\" " + V.VendorGuid.Text() + " size " +
             std::to_string(V.Size) + "\n";
    for (const Form &F : Set.Forms) {
      Out += "  form " + std::to_string(F.Id) + " " + Quoted(List, F.Title) + "\n";
      for (const Statement &S : F.Statements) {
        Out += "    " + S.Kind;
        if (S.IsQuestion) Out += " " + std::to_string(S.QuestionId);
        Out += " " + Quoted(List, S.Prompt);
        if (S.IsQuestion) {
          // Store id 0 marks a question without storage, for which the offset has no meaning.
          if (S.VarStoreId != 0)
            Out += " varstore " + std::to_string(S.VarStoreId) + " offset " + std::to_string(S.VarOffset);
          else
            Out += " no storage";
          if (S.QuestionFlags & 0x04) Out += " callback";
          if (S.QuestionFlags & 0x01) Out += " read-only";
        }
        if (S.OpCode == kString) Out += " " + std::to_string(S.MinSize) + ".." + std::to_string(S.MaxSize) + " chars";
        if (S.OpCode == kCheckBox) Out += (S.Flags & 1) ? " default on" : " default off";
        Out += "\n";
        if (S.Help != 0) Out += "      help " + Quoted(List, S.Help) + "\n";
        for (const Condition &C : S.Conditions) Out += "      " + C.Text() + "\n";
      }
    }
  }
  return Out;
}

std::string RenderPage(const PackageList &List, const FormSet &Set, const Form &F, const std::vector<uint8_t> &Buffer) {
  std::string Out = Utf8(Text(List, Set.Title)) + "\n" + OneLine(Utf8(Text(List, Set.Help))) + "\n";
  std::string Title = Utf8(Text(List, F.Title));
  if (!Title.empty()) Out += Title + "\n";
  // Covers all forms of the set, because a condition on this page may depend on a check box on
  // another one.
  auto Values = QuestionValues(Set, Buffer);
  for (const Statement &S : F.Statements) {
    if (Suppressed(S, Values)) continue;
    std::string Prompt = Utf8(Text(List, S.Prompt));
    switch (S.OpCode) {
      case kCheckBox:
        // Any nonzero byte shows as checked, and an offset beyond the buffer shows as unchecked.
        Out += std::string(S.VarOffset < Buffer.size() && Buffer[S.VarOffset] ? "[X] " : "[ ] ") + Prompt + "\n";
        break;
      case kString: {
        std::string Field = Prompt;
        // Pads short prompts to 24 so that the value brackets line up, and keeps longer ones
        // whole. The width counts UTF-8 bytes.
        Field.resize(Field.size() < 24 ? 24 : Field.size(), ' ');
        Out += Field + "[" + Utf8(StringValue(S, Buffer)) + "]\n";
        break;
      }
      case kSubtitle:
        Out += Prompt + "\n";
        break;
      case kAction:
        Out += "> " + Prompt + "\n";
        break;
      default:
        Out += Prompt + "\n";
        break;
    }
  }
  return Out;
}

}  // namespace ifr
