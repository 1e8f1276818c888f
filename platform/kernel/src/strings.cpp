// Counted strings, and the ASCII conversions the rest of the kernel uses for
// object and key names.
#include "internal.h"

namespace {

// Folds the ASCII letters only; other characters compare as they are.
WCHAR Fold(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

}  // namespace

VOID RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (Source == nullptr) {
    *Destination = UNICODE_STRING{0, 0, nullptr};
    return;
  }
  size_t chars = 0;
  while (Source[chars] != 0) ++chars;
  // Lengths are 16-bit byte counts; a longer text is cut as the kernel does.
  constexpr size_t kMaxBytes = 0xFFFC;
  // The limit of 65532 bytes is 32766 characters, and adding the terminator gives 65534, which
  // still fits a USHORT.
  const size_t bytes = chars * sizeof(WCHAR) > kMaxBytes ? kMaxBytes : chars * sizeof(WCHAR);
  Destination->Length = static_cast<USHORT>(bytes);
  Destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  // The text is not copied, so Source must outlive Destination.
  Destination->Buffer = const_cast<PWSTR>(Source);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  if (String1->Length != String2->Length) return FALSE;
  const size_t chars = String1->Length / sizeof(WCHAR);
  for (size_t i = 0; i < chars; ++i) {
    WCHAR a = String1->Buffer[i];
    WCHAR b = String2->Buffer[i];
    if (CaseInSensitive) {
      a = Fold(a);
      b = Fold(b);
    }
    if (a != b) return FALSE;
  }
  return TRUE;
}

namespace km::detail {

std::string Narrow(const WCHAR* text, size_t chars) {
  std::string out;
  if (text == nullptr) return out;
  out.reserve(chars);
  // One char comes out for each WCHAR, so the length is kept; anything outside ASCII turns into a
  // question mark.
  for (size_t i = 0; i < chars; ++i) out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  return out;
}

std::string Narrow(PCUNICODE_STRING text) {
  if (text == nullptr) return {};
  // Length is in bytes: 10 gives five characters, and no terminating zero is needed.
  return Narrow(text->Buffer, text->Length / sizeof(WCHAR));
}

std::u16string Widen(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : u'?');
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ObjectName(std::string_view name) {
  std::string lower = Lower(name);
  constexpr std::string_view kShort = "\\??\\";
  if (lower.starts_with(kShort)) lower = "\\dosdevices\\" + lower.substr(kShort.size());
  return lower;
}

}  // namespace km::detail
