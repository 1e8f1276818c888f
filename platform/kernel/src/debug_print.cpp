// The debug print: a formatter with the kernel debugger's rules (LLP64
// widths, counted strings, %p as 16 hex digits) and the record of every line.
// Each conversion is parsed here and its text made by snprintf from a
// directive rebuilt for the argument already read at its true width.
#include <cstdarg>
#include <cstdio>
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
  std::string flags;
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

// snprintf with a directive built at run time from parsed flags, numbers and
// one conversion letter that matches the type of Value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
std::string Print(const std::string& directive, T value) {
  const int length = std::snprintf(nullptr, 0, directive.c_str(), value);
  if (length <= 0) return {};
  std::string out(static_cast<size_t>(length), '\0');
  std::snprintf(out.data(), out.size() + 1, directive.c_str(), value);
  return out;
}
#pragma GCC diagnostic pop

// "%" + flags + width + precision + Length + Type, for snprintf.
std::string Directive(const Conversion& c, const char* length, char type, bool precision = true) {
  std::string directive = "%" + c.flags;
  if (c.width >= 0) directive += std::to_string(c.width);
  if (precision && c.precision >= 0) directive.append(".").append(std::to_string(c.precision));
  return directive + length + type;
}

std::string Counted(const WCHAR* text, size_t chars) { return km::detail::Narrow(text, chars); }

std::string WideZ(const WCHAR* text) {
  size_t chars = 0;
  while (text[chars] != 0) ++chars;
  return Counted(text, chars);
}

// %p: the address in 16 upper-case digits; a wider field pads per the flags.
std::string PointerText(const Conversion& c, void* value) {
  char digits[17];
  std::snprintf(digits, sizeof(digits), "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
  std::string text = digits;
  if (c.width <= static_cast<int>(text.size())) return text;
  const size_t pad = static_cast<size_t>(c.width) - text.size();
  if (c.flags.find('-') != std::string::npos) return text + std::string(pad, ' ');
  if (c.flags.find('0') != std::string::npos) return std::string(pad, '0') + text;
  return std::string(pad, ' ') + text;
}

// Parses one conversion starting after the '%'; returns the index after it,
// with c.type 0 when the format ends inside the conversion.
size_t Parse(const char* format, size_t i, Arguments& args, Conversion& c) {
  for (;; ++i) {
    const char f = format[i];
    if (f != '-' && f != '+' && f != ' ' && f != '#' && f != '0') break;
    c.flags += f;
  }
  if (format[i] == '*') {
    c.width = args.Int();
    if (c.width < 0) {
      c.flags += '-';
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

// The text of one conversion; false when the conversion is not one we know.
bool Convert(const Conversion& c, Arguments& args, std::string& out) {
  switch (c.type) {
    case 'd':
    case 'i':
      out += Print(Directive(c, "ll", 'd'), static_cast<long long>(args.Signed(c.size)));
      return true;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      out += Print(Directive(c, "ll", c.type), static_cast<unsigned long long>(args.Unsigned(c.size)));
      return true;
    case 'c':
    case 'C': {
      const bool wide = c.type == 'C' ? !c.narrow : c.wide;
      int ch = args.Int();
      if (wide) ch = ch < 0x80 ? ch : '?';
      out += Print(Directive(c, "", 'c', false), static_cast<int>(static_cast<unsigned char>(ch)));
      return true;
    }
    case 's':
    case 'S': {
      const bool wide = c.type == 'S' ? !c.narrow : c.wide;
      void* p = args.Pointer();
      std::string text = p == nullptr ? "(null)"
                         : wide       ? WideZ(static_cast<const WCHAR*>(p))
                                      : std::string(static_cast<const char*>(p));
      out += Print(Directive(c, "", 's'), text.c_str());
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
      out += Print(Directive(c, "", 's'), text.c_str());
      return true;
    }
    case 'p':
      out += PointerText(c, args.Pointer());
      return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      out += Print(Directive(c, "", c.type), args.Double());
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
    d.records.push_back(text);
    echo = d.echo;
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
  Arguments arguments(args);
  size_t i = 0;
  while (format[i] != 0) {
    if (format[i] != '%') {
      out += format[i++];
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
