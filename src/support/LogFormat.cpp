/*
 * Splits wide printf formatting into two halves that can run at different times: one copies the
 * arguments into a flat buffer, the other turns that buffer into text. Both walk the same format
 * with Parse, which rewrites one conversion at a time and names the kind of its argument, so no
 * type tags are stored and the two halves must handle every kind alike. The buffer is a run of
 * 8-byte entries, with string text padded to the same step. Strings are copied whole, so the
 * caller's may be gone by rendering, but the format itself is not in the buffer and must be
 * supplied again unchanged.
 */
#include "support/LogFormat.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>
#include <vector>

namespace fpd {
namespace logformat {

namespace {

// The C library's narrow-string conversion in a wide printf (as FormatWideV
// rewrites it).
#if defined(_WIN32) && !(defined(__USE_MINGW_ANSI_STDIO) && __USE_MINGW_ANSI_STDIO)
const wchar_t kNarrow[] = L"hs";
#else
const wchar_t kNarrow[] = L"s";
#endif

// The longest line FormatWideV formats.
constexpr size_t kLongestLine = 524287;
const wchar_t kUnformattable[] = L"<unformattable log line>";

// Selects the C type taken from the va_list, stored and read back. A new kind needs a matching
// case in both CaptureArguments and RenderCaptured, or every later entry is read from the wrong
// offset.
enum class Kind { Percent, Int, Uint, Char, WideChar, Double, Pointer, WideString, NarrowString, Refused };

// One conversion: the rewritten directive to format it with, and its argument's kind.
struct Conversion {
    // Starting as Refused means that any return from Parse before a kind is set rejects the
    // conversion.
    Kind kind = Kind::Refused;
    wchar_t length[3] = {};  // the length modifier as written
    wchar_t directive[48] = {};   // "%" flags width precision, modifier, conversion
};

bool IsLength(const wchar_t* l, const wchar_t* what) { return std::wcscmp(l, what) == 0; }

bool IntegerLength(const wchar_t* l) {
    for (const wchar_t* ok : {L"", L"h", L"hh", L"l", L"ll", L"q", L"j", L"z", L"t"}) {
        if (IsLength(l, ok)) return true;
    }
    return false;
}

// Parses the conversion at p (a '%'); returns the character after it.
const wchar_t* Parse(const wchar_t* p, Conversion* c) {
    const wchar_t* q = p + 1;
    if (*q == L'%') {
        c->kind = Kind::Percent;
        return q + 1;
    }
    // The end test comes first because wcschr also finds the terminating null, which would carry
    // the scan past the format. An asterisk is not in the set, so it ends up as the conversion
    // character and is refused: width and precision must be literal digits.
    const wchar_t* flags = q;
    while (*q != 0 && std::wcschr(L"-+ #0123456789.", *q) != nullptr) ++q;
    const size_t flagCount = static_cast<size_t>(q - flags);
    size_t lengthCount = 0;
    while (*q != 0 && std::wcschr(L"hlLqjzt", *q) != nullptr) {
        // Two characters are the most that fit while the zeroed third element still terminates
        // length for IsLength.
        if (lengthCount == 2) return q;  // refused
        c->length[lengthCount++] = *q++;
    }
    // With at most 32 flag characters the longest directive takes 1 + 32 + 2 + 1 + 1 = 37 of the
    // 48 elements, terminator included.
    if (*q == 0 || flagCount > 32) return q;  // refused
    const wchar_t conv = *q++;
    const wchar_t* l = c->length;
    const wchar_t* modifier = l;
    switch (conv) {
        case L'd': case L'i':
            // Capture widens every integer to long long, so the directive must ask for that width
            // whatever was written: "%5hd" becomes "%5lld".
            if (IntegerLength(l)) { c->kind = Kind::Int; modifier = L"ll"; }
            break;
        case L'u': case L'o': case L'x': case L'X':
            if (IntegerLength(l)) { c->kind = Kind::Uint; modifier = L"ll"; }
            break;
        case L'c':
            if (IsLength(l, L"")) c->kind = Kind::Char;
            else if (IsLength(l, L"l")) c->kind = Kind::WideChar;
            break;
        case L'e': case L'E': case L'f': case L'F': case L'g': case L'G': case L'a': case L'A':
            if (IsLength(l, L"") || IsLength(l, L"l")) c->kind = Kind::Double;
            break;
        case L'p':
            if (IsLength(l, L"")) c->kind = Kind::Pointer;
            break;
        case L's':
            // Standard wide printf reads a plain "%s" as narrow, while these formats mean wide, so
            // "%-8s" is rewritten to "%-8ls".
            if (IsLength(l, L"") || IsLength(l, L"l")) { c->kind = Kind::WideString; modifier = L"l"; }
            else if (IsLength(l, L"h")) { c->kind = Kind::NarrowString; modifier = L""; }
            break;
        case L'S':
            if (IsLength(l, L"")) { c->kind = Kind::NarrowString; modifier = L""; }
            break;
        // Anything else, "%n" included, stays Refused.
        default: break;
    }
    if (c->kind == Kind::Refused) return q;
    size_t n = 0;
    c->directive[n++] = L'%';
    for (size_t i = 0; i < flagCount; ++i) c->directive[n++] = flags[i];
    if (c->kind == Kind::NarrowString) {
        // kNarrow holds the conversion itself.
        for (const wchar_t* k = kNarrow; *k != 0; ++k) c->directive[n++] = *k;
        c->directive[n] = 0;
        return q;
    }
    for (const wchar_t* m = modifier; *m != 0; ++m) c->directive[n++] = *m;
    c->directive[n++] = conv;
    c->directive[n] = 0;
    return q;
}

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
size_t Align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Appends one value at the start of an 8-byte entry, the rest zeroed. Get must read it back as the
// same type. When the entry does not fit, nothing is written and *used stays put.
template <class T>
bool Put(unsigned char* buffer, size_t capacity, size_t* used, T value) {
    static_assert(sizeof(T) <= 8, "one 8-byte entry");
    if (*used + 8 > capacity) return false;
    std::memset(buffer + *used, 0, 8);
    std::memcpy(buffer + *used, &value, sizeof value);
    *used += 8;
    return true;
}

// Stands in the count entry for a null pointer. A real count includes the terminator and can't
// reach this value, so null and empty strings stay distinct.
constexpr uint64_t kNullString = ~uint64_t{0};

// Stores a count entry, then the text with its terminator, padded: narrow "hello" has count 6 and
// takes 8 + 8 = 16 bytes. The text is copied up to its terminator even if the directive has a
// precision, which applies only when rendering.
template <class Char>
bool PutString(unsigned char* buffer, size_t capacity, size_t* used, const Char* text) {
    if (text == nullptr) return Put(buffer, capacity, used, kNullString);
    const size_t count = std::char_traits<Char>::length(text) + 1;  // with its terminator
    const size_t bytes = Align8(count * sizeof(Char));
    // Checked for count and text together, so a string that does not fit leaves no stray count
    // behind.
    if (*used + 8 + bytes > capacity) return false;
    (void)Put(buffer, capacity, used, static_cast<uint64_t>(count));
    std::memcpy(buffer + *used, text, count * sizeof(Char));
    *used += bytes;
    return true;
}

// Reads the next entry and steps over it. Past the end it clears *ok and returns a zero value,
// which callers must not format.
template <class T>
T Get(const unsigned char* captured, size_t size, size_t* at, bool* ok) {
    T value{};
    if (*at + 8 > size) {
        *ok = false;
        return value;
    }
    std::memcpy(&value, captured + *at, sizeof value);
    *at += 8;
    return value;
}

// Returns a pointer into the captured buffer, not a copy, so it is valid only as long as that
// buffer. Null means either a captured null pointer or a failure; *ok tells them apart.
template <class Char>
const Char* GetString(const unsigned char* captured, size_t size, size_t* at, bool* ok) {
    const uint64_t count = Get<uint64_t>(captured, size, at, ok);
    if (!*ok || count == kNullString) return nullptr;
    const size_t bytes = Align8(static_cast<size_t>(count) * sizeof(Char));
    if (*at + bytes > size) {
        *ok = false;
        return nullptr;
    }
    const Char* text = reinterpret_cast<const Char*>(captured + *at);  // aligned: entries are 8-byte aligned
    *at += bytes;
    return text;
}

// T must be exactly the type the directive expects, since value goes through swprintf's variable
// arguments unchecked.
template <class T>
bool AppendOne(std::wstring* out, const wchar_t* directive, T value) {
    wchar_t stackBuf[512];
    int n = std::swprintf(stackBuf, sizeof stackBuf / sizeof stackBuf[0], directive, value);
    if (n >= 0) {
        out->append(stackBuf, static_cast<size_t>(n));
        return true;
    }
    // swprintf reports a short buffer only as a negative result, without the size needed, so
    // larger sizes are tried in turn: 2048, 8192, 32768, 131072 and 524288. The last holds 524287
    // characters and a terminator, matching kLongestLine. A conversion error is also negative and
    // fails after the same attempts.
    for (size_t size = 2048; size <= (1u << 20); size *= 4) {
        std::vector<wchar_t> buf(size);
        n = std::swprintf(buf.data(), size, directive, value);
        if (n >= 0) {
            out->append(buf.data(), static_cast<size_t>(n));
            return true;
        }
    }
    return false;
}

}  // namespace

// Appends the arguments at *used, which the caller sets beforehand. On false, *used may already
// have advanced past earlier arguments, so the entries are incomplete and must not be rendered.
// The va_list is used up either way.
bool CaptureArguments(const wchar_t* format, va_list args, unsigned char* buffer, size_t capacity, size_t* used) {
    if (format == nullptr) return false;
    for (const wchar_t* p = format; *p != 0;) {
        if (*p != L'%') {
            ++p;
            continue;
        }
        Conversion c;
        p = Parse(p, &c);
        const wchar_t* l = c.length;
        bool fits = true;
        switch (c.kind) {
            case Kind::Percent: break;
            // The argument's type is unknown, so neither it nor those after it can be fetched from
            // the va_list.
            case Kind::Refused: return false;
            case Kind::Int: {
                long long v;
                // The casts for the short forms apply the narrowing printf would have done, which
                // the "ll" directive no longer does: 70000 under "%hd" is stored as 4464.
                if (IsLength(l, L"")) v = va_arg(args, int);
                else if (IsLength(l, L"h")) v = static_cast<short>(va_arg(args, int));
                else if (IsLength(l, L"hh")) v = static_cast<signed char>(va_arg(args, int));
                else if (IsLength(l, L"l")) v = va_arg(args, long);
                else if (IsLength(l, L"j")) v = static_cast<long long>(va_arg(args, intmax_t));
                else if (IsLength(l, L"z") || IsLength(l, L"t")) v = static_cast<long long>(va_arg(args, ptrdiff_t));
                else v = va_arg(args, long long);
                fits = Put(buffer, capacity, used, v);
                break;
            }
            case Kind::Uint: {
                unsigned long long v;
                // Narrowed as for signed values: 300 under "%hhu" is stored as 44.
                if (IsLength(l, L"")) v = va_arg(args, unsigned);
                else if (IsLength(l, L"h")) v = static_cast<unsigned short>(va_arg(args, unsigned));
                else if (IsLength(l, L"hh")) v = static_cast<unsigned char>(va_arg(args, unsigned));
                else if (IsLength(l, L"l")) v = va_arg(args, unsigned long);
                else if (IsLength(l, L"j")) v = static_cast<unsigned long long>(va_arg(args, uintmax_t));
                else if (IsLength(l, L"z") || IsLength(l, L"t")) v = static_cast<unsigned long long>(va_arg(args, size_t));
                else v = va_arg(args, unsigned long long);
                fits = Put(buffer, capacity, used, v);
                break;
            }
            case Kind::Char: fits = Put(buffer, capacity, used, va_arg(args, int)); break;
            case Kind::WideChar: {
                // wint_t is promoted to int where it is narrower.
                using Passed = std::conditional<(sizeof(wint_t) < sizeof(int)), int, wint_t>::type;
                fits = Put(buffer, capacity, used, static_cast<wint_t>(va_arg(args, Passed)));
                break;
            }
            // A float argument arrives promoted to double, so one kind serves both.
            case Kind::Double: fits = Put(buffer, capacity, used, va_arg(args, double)); break;
            case Kind::Pointer: fits = Put(buffer, capacity, used, va_arg(args, void*)); break;
            case Kind::WideString: fits = PutString(buffer, capacity, used, va_arg(args, const wchar_t*)); break;
            case Kind::NarrowString: fits = PutString(buffer, capacity, used, va_arg(args, const char*)); break;
        }
        if (!fits) return false;
    }
    return true;
}

// Needs a non-null format, the same text that was captured, and captured pointing at its first
// entry, aligned for wchar_t because strings are read in place. Replaces whatever out held.
void RenderCaptured(const wchar_t* format, const unsigned char* captured, size_t size, std::wstring* out) {
    out->clear();
    bool ok = true;
    size_t at = 0;
    for (const wchar_t* p = format; ok && *p != 0;) {
        if (*p != L'%') {
            // Literal text is copied as one run and never passes through swprintf.
            const wchar_t* run = p;
            while (*p != 0 && *p != L'%') ++p;
            out->append(run, static_cast<size_t>(p - run));
            continue;
        }
        Conversion c;
        p = Parse(p, &c);
        switch (c.kind) {
            case Kind::Percent: out->push_back(L'%'); break;
            case Kind::Refused: ok = false; break;
            case Kind::Int: {
                const long long v = Get<long long>(captured, size, &at, &ok);
                // ok is tested first so that the zero value of a failed Get is not printed as if
                // it had been logged.
                ok = ok && AppendOne(out, c.directive, v);
                break;
            }
            case Kind::Uint: {
                const unsigned long long v = Get<unsigned long long>(captured, size, &at, &ok);
                ok = ok && AppendOne(out, c.directive, v);
                break;
            }
            case Kind::Char: {
                const int v = Get<int>(captured, size, &at, &ok);
                ok = ok && AppendOne(out, c.directive, v);
                break;
            }
            case Kind::WideChar: {
                const wint_t v = Get<wint_t>(captured, size, &at, &ok);
                ok = ok && AppendOne(out, c.directive, v);
                break;
            }
            case Kind::Double: {
                const double v = Get<double>(captured, size, &at, &ok);
                ok = ok && AppendOne(out, c.directive, v);
                break;
            }
            case Kind::Pointer: {
                void* v = Get<void*>(captured, size, &at, &ok);
                ok = ok && AppendOne(out, c.directive, v);
                break;
            }
            case Kind::WideString: {
                const wchar_t* v = GetString<wchar_t>(captured, size, &at, &ok);
                ok = ok && AppendOne(out, c.directive, v);
                break;
            }
            case Kind::NarrowString: {
                const char* v = GetString<char>(captured, size, &at, &ok);
                ok = ok && AppendOne(out, c.directive, v);
                break;
            }
        }
        // Each piece may be within AppendOne's limit while their sum is not, so the text built so
        // far is checked after each conversion.
        if (out->size() > kLongestLine) ok = false;
    }
    // A failure at any point discards the partial text, so a reader sees the placeholder rather
    // than a line cut off midway.
    if (!ok) out->assign(kUnformattable);
}

}  // namespace logformat
}  // namespace fpd
