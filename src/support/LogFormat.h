// Wide printf-style formats whose arguments are captured where a line is
// logged and formatted later, on the log's writer thread.
//
// CaptureArguments walks the format and copies each argument it names into
// a byte buffer (numbers by value, strings by content, so the caller's
// buffers may go once it returns); RenderCaptured formats the same format
// from that buffer, one conversion at a time, and gives exactly what
// FormatWideV gives for the format and the original arguments. Formats
// that use what capture does not cover ("*" widths, "%n", long double, odd
// length modifiers, a lone "%" at the end) are refused by CaptureArguments:
// the caller then formats the line at once.
#ifndef FPDCONN_SUPPORT_LOGFORMAT_H
#define FPDCONN_SUPPORT_LOGFORMAT_H

#include <cstdarg>
#include <cstddef>
#include <string>

namespace fpd {
namespace logformat {

// Appends the arguments of format to buffer[*used, capacity); false when the
// format is refused or the arguments do not fit (*used then tells nothing).
// Every entry starts 8-byte aligned relative to buffer, which must be
// 8-byte aligned itself.
bool CaptureArguments(const wchar_t* format, va_list args, unsigned char* buffer, size_t capacity, size_t* used);

// Formats format (zero-terminated) with the arguments captured in
// captured[0, size); *out gets the line, or "<unformattable log line>" as
// FormatWideV gives it.
void RenderCaptured(const wchar_t* format, const unsigned char* captured, size_t size, std::wstring* out);

}  // namespace logformat
}  // namespace fpd

#endif
