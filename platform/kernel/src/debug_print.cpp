// The debug print: a formatter with the kernel debugger's rules (LLP64
// widths, counted strings, %p as 16 hex digits) and the record of every line.
// Each conversion is parsed here and its text made by snprintf from a
// directive rebuilt for the argument already read at its true width; plain
// numbers, strings and pointers, the bulk of every dump, skip snprintf.
#include <cstdarg>
#include <cstdio>
#include <charconv>
#include <functional>
#include <mutex>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace {

enum class Width { Default, Char, Short, Long, LongLong, Pointer };

struct Conversion {
  char flags[5] = {};  // each flag written, once
  size_t flagCount = 0;
  int width = -1;
  int precision = -1;
  Width size = Width::Default;
  bool wide = false;    // 'w' or 'l' before s, c, Z
  bool narrow = false;  // 'h' before S, C
  char type = 0;
};

// Reads the arguments of one va_list in order.
class Arguments {
 public:
  explicit Arguments(va_list args) { va_copy(args_, args); }
  ~Arguments() { va_end(args_); }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  int Int() { return va_arg(args_, int); }
  void* Pointer() { return va_arg(args_, void*); }
  double Double() { return va_arg(args_, double); }

  int64_t Signed(Width size) {
    switch (size) {
      case Width::LongLong:
      case Width::Pointer:
        return va_arg(args_, long long);
      case Width::Char:
        return static_cast<int8_t>(va_arg(args_, int));
      case Width::Short:
        return static_cast<int16_t>(va_arg(args_, int));
      case Width::Default:
      case Width::Long:
        break;
    }
    return va_arg(args_, int);
  }

  uint64_t Unsigned(Width size) {
    switch (size) {
      case Width::LongLong:
      case Width::Pointer:
        return va_arg(args_, unsigned long long);
      case Width::Char:
        return static_cast<uint8_t>(va_arg(args_, unsigned));
      case Width::Short:
        return static_cast<uint16_t>(va_arg(args_, unsigned));
      case Width::Default:
      case Width::Long:
        break;
    }
    return va_arg(args_, unsigned);
  }

 private:
  va_list args_;
};

bool HasFlag(const Conversion& c, char flag) { return std::memchr(c.flags, flag, c.flagCount) != nullptr; }

// "%" + flags + width + precision + Length + Type, for snprintf.
void Directive(const Conversion& c, const char* length, char type, bool precision, char (&directive)[48]) {
  size_t at = 0;
  directive[at++] = '%';
  for (size_t i = 0; i < c.flagCount; i++) directive[at++] = c.flags[i];
  if (c.width >= 0) at += static_cast<size_t>(std::snprintf(directive + at, 12, "%d", c.width));
  if (precision && c.precision >= 0) at += static_cast<size_t>(std::snprintf(directive + at, 13, ".%d", c.precision));
  while (*length != 0) directive[at++] = *length++;
  directive[at++] = type;
  directive[at] = '\0';
}

// snprintf with a directive built at run time from parsed flags, numbers and
// one conversion letter that matches the type of Value, appended to Out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
void Print(const Conversion& c, const char* length, char type, bool precision, T value, std::string& out) {
  char directive[48];
  Directive(c, length, type, precision, directive);
  char small[128];
  const int n = std::snprintf(small, sizeof(small), directive, value);
  if (n <= 0) return;
  if (static_cast<size_t>(n) < sizeof(small)) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, directive, value);
  out.resize(at + static_cast<size_t>(n));
}
#pragma GCC diagnostic pop

// A conversion with nothing between '%' and its letter but a length.
bool Bare(const Conversion& c) { return c.flagCount == 0 && c.width < 0 && c.precision < 0; }

// An integer's text as printf makes it when the flags are at most '-' and
// '0': the hex dumps' "%2.2X" and "%08X" without a call into the C library.
// False for the other flags, and for fields too wide for this shortcut.
bool IntegerText(const Conversion& c, bool negative, uint64_t magnitude, std::string& out) {
  for (size_t i = 0; i < c.flagCount; i++) {
    if (c.flags[i] != '-' && c.flags[i] != '0') return false;
  }
  if (c.width > 64 || c.precision > 64) return false;
  char digits[24];
  size_t count = 0;
  if (!(c.precision == 0 && magnitude == 0)) {
    const int base = c.type == 'o' ? 8 : (c.type == 'x' || c.type == 'X') ? 16 : 10;
    char* end = std::to_chars(digits, digits + sizeof(digits), magnitude, base).ptr;
    if (c.type == 'X') {
      for (char* d = digits; d != end; d++) *d = *d >= 'a' ? static_cast<char>(*d - 'a' + 'A') : *d;
    }
    count = static_cast<size_t>(end - digits);
  }
  size_t zeros = c.precision > static_cast<int>(count) ? static_cast<size_t>(c.precision) - count : 0;
  const size_t body = (negative ? 1 : 0) + zeros + count;
  size_t pad = c.width > static_cast<int>(body) ? static_cast<size_t>(c.width) - body : 0;
  const bool left = HasFlag(c, '-');
  if (!left && HasFlag(c, '0') && c.precision < 0) {
    zeros += pad;  // zeros fill the field after the sign
    pad = 0;
  }
  if (!left) out.append(pad, ' ');
  if (negative) out += '-';
  out.append(zeros, '0');
  out.append(digits, count);
  if (left) out.append(pad, ' ');
  return true;
}

std::string Counted(const WCHAR* text, size_t chars) { return km::detail::Narrow(text, chars); }

std::string WideZ(const WCHAR* text) {
  size_t chars = 0;
  while (text[chars] != 0) ++chars;
  return Counted(text, chars);
}

// %p: the address in 16 upper-case digits; a wider field pads per the flags.
void PointerText(const Conversion& c, void* value, std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char text[16];
  auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
  for (int i = 15; i >= 0; i--, bits >>= 4) text[i] = kDigits[bits & 0xF];
  const size_t pad = c.width > 16 ? static_cast<size_t>(c.width) - 16 : 0;
  if (pad != 0 && !HasFlag(c, '-')) out.append(pad, HasFlag(c, '0') ? '0' : ' ');
  out.append(text, sizeof(text));
  if (pad != 0 && HasFlag(c, '-')) out.append(pad, ' ');
}

void AppendText(const Conversion& c, const char* text, std::string& out) {
  if (Bare(c)) {
    out.append(text);
  } else {
    Print(c, "", 's', true, text, out);
  }
}

// Parses one conversion starting after the '%'; returns the index after it,
// with c.type 0 when the format ends inside the conversion.
size_t Parse(const char* format, size_t i, Arguments& args, Conversion& c) {
  for (;; ++i) {
    const char f = format[i];
    if (f != '-' && f != '+' && f != ' ' && f != '#' && f != '0') break;
    // A repeated flag means nothing more, so five places hold them all.
    if (!HasFlag(c, f)) c.flags[c.flagCount++] = f;
  }
  if (format[i] == '*') {
    c.width = args.Int();
    if (c.width < 0) {
      if (!HasFlag(c, '-')) c.flags[c.flagCount++] = '-';
      c.width = -c.width;
    }
    ++i;
  } else {
    while (format[i] >= '0' && format[i] <= '9') {
      c.width = (c.width < 0 ? 0 : c.width * 10) + (format[i++] - '0');
    }
  }
  if (format[i] == '.') {
    ++i;
    c.precision = 0;
    if (format[i] == '*') {
      c.precision = args.Int();
      if (c.precision < 0) c.precision = -1;  // a negative precision counts as none
      ++i;
    } else {
      while (format[i] >= '0' && format[i] <= '9') c.precision = c.precision * 10 + (format[i++] - '0');
    }
  }
  switch (format[i]) {
    case 'h':
      ++i;
      c.narrow = true;
      c.size = Width::Short;
      if (format[i] == 'h') {
        ++i;
        c.size = Width::Char;
      }
      break;
    case 'l':
      ++i;
      c.size = Width::Long;
      c.wide = true;
      if (format[i] == 'l') {
        ++i;
        c.size = Width::LongLong;
        c.wide = false;
      }
      break;
    case 'I':
      ++i;
      if (format[i] == '6' && format[i + 1] == '4') {
        i += 2;
        c.size = Width::LongLong;
      } else if (format[i] == '3' && format[i + 1] == '2') {
        i += 2;
        c.size = Width::Long;
      } else {
        c.size = Width::Pointer;
      }
      break;
    case 'z':
    case 't':
    case 'j':
      ++i;
      c.size = Width::Pointer;
      break;
    case 'w':
      ++i;
      c.wide = true;
      break;
    default:
      break;
  }
  c.type = format[i];
  return c.type == 0 ? i : i + 1;
}

// The text of one conversion appended to Out; false when the conversion is
// not one we know.
bool Convert(const Conversion& c, Arguments& args, std::string& out) {
  switch (c.type) {
    case 'd':
    case 'i': {
      const auto value = static_cast<long long>(args.Signed(c.size));
      const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      if (!IntegerText(c, value < 0, magnitude, out)) Print(c, "ll", 'd', true, value, out);
      return true;
    }
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      const auto value = static_cast<unsigned long long>(args.Unsigned(c.size));
      if (!IntegerText(c, false, value, out)) Print(c, "ll", c.type, true, value, out);
      return true;
    }
    case 'c':
    case 'C': {
      const bool wide = c.type == 'C' ? !c.narrow : c.wide;
      int ch = args.Int();
      if (wide) ch = ch < 0x80 ? ch : '?';
      Print(c, "", 'c', false, static_cast<int>(static_cast<unsigned char>(ch)), out);
      return true;
    }
    case 's':
    case 'S': {
      const bool wide = c.type == 'S' ? !c.narrow : c.wide;
      void* p = args.Pointer();
      if (p == nullptr) {
        AppendText(c, "(null)", out);
      } else if (wide) {
        AppendText(c, WideZ(static_cast<const WCHAR*>(p)).c_str(), out);
      } else {
        AppendText(c, static_cast<const char*>(p), out);
      }
      return true;
    }
    case 'Z': {
      void* p = args.Pointer();
      std::string text = "(null)";
      if (c.wide) {
        auto* s = static_cast<PCUNICODE_STRING>(p);
        if (s != nullptr && s->Buffer != nullptr) text = Counted(s->Buffer, s->Length / sizeof(WCHAR));
      } else {
        auto* s = static_cast<const ANSI_STRING*>(p);
        if (s != nullptr && s->Buffer != nullptr) text.assign(s->Buffer, s->Length);
      }
      AppendText(c, text.c_str(), out);
      return true;
    }
    case 'p':
      PointerText(c, args.Pointer(), out);
      return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      Print(c, "", c.type, true, args.Double(), out);
      return true;
    case '%':
      out += '%';
      return true;
    default:
      return false;
  }
}

struct DebugLog {
  std::mutex mutex;
  std::vector<std::string> records;
  std::function<void(const std::string&)> echo;
};

DebugLog& D() {
  static DebugLog* log = new DebugLog;
  return *log;
}

}  // namespace

ULONG DbgPrint(PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  std::string text = km::FormatDebug(Format, args);
  va_end(args);
  std::function<void(const std::string&)> echo;
  {
    DebugLog& d = D();
    std::lock_guard lock(d.mutex);
    echo = d.echo;
    if (echo) {
      d.records.push_back(text);
    } else {
      d.records.push_back(std::move(text));
    }
  }
  // Outside the lock: the echo may take its time or print again.
  if (echo) echo(text);
  return static_cast<ULONG>(STATUS_SUCCESS);
}

NTSTATUS RtlStringCbPrintfA(PSTR Destination, SIZE_T cbDest, PCSTR Format, ...) {
  if (Destination == nullptr || cbDest == 0) return STATUS_INVALID_PARAMETER;
  va_list args;
  va_start(args, Format);
  std::string text = km::FormatDebug(Format, args);
  va_end(args);
  const size_t kept = std::min<size_t>(text.size(), cbDest - 1);
  std::memcpy(Destination, text.data(), kept);
  Destination[kept] = '\0';
  return kept == text.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

namespace km {

std::string FormatDebug(const char* format, va_list args) {
  std::string out;
  if (format == nullptr) return out;
  // Room for the usual line at once: most conversions are a few characters.
  out.reserve(std::strlen(format) + 32);
  Arguments arguments(args);
  size_t i = 0;
  while (format[i] != 0) {
    if (format[i] != '%') {
      // The literal run up to the next conversion, at once.
      const size_t start = i;
      while (format[i] != 0 && format[i] != '%') ++i;
      out.append(format + start, i - start);
      continue;
    }
    const size_t start = i;
    Conversion c;
    i = Parse(format, i + 1, arguments, c);
    // What is not understood is shown as written.
    if (c.type == 0 || !Convert(c, arguments, out)) out.append(format + start, i - start);
  }
  return out;
}

std::string FormatDebugF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatDebug(format, args);
  va_end(args);
  return text;
}

std::vector<std::string> DebugRecords() {
  std::lock_guard lock(D().mutex);
  return D().records;
}

size_t DebugRecordCount() {
  std::lock_guard lock(D().mutex);
  return D().records.size();
}

void DebugClear() {
  std::lock_guard lock(D().mutex);
  D().records.clear();
}

void DebugSetEcho(std::function<void(const std::string&)> echo) {
  std::lock_guard lock(D().mutex);
  D().echo = std::move(echo);
}

namespace detail {

void ResetDebug() {
  DebugLog& d = D();
  std::lock_guard lock(d.mutex);
  d.records.clear();
  d.echo = nullptr;
}

}  // namespace detail
}  // namespace km
