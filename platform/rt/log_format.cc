// The log printer's formatter: a printf-style parser that prints each conversion itself
// so that the two log rules (hidden numbers, disabled conversions) hold for every
// argument. See log_format.h.
#include "platform/rt/log_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <type_traits>

namespace velka_rt {
namespace {

// Numbers in this range are printed; any other prints as kHidden unless marked.
constexpr intmax_t kShownMin = -4096;
constexpr intmax_t kShownMax = 4096;
constexpr char kHidden[] = "***";
constexpr char kDisabled[] = "(disabled)";
// The letter that, directly after an integer or pointer conversion, shows its value.
constexpr char kShowMarker = 'x';
// Widths and precisions are capped so that one conversion stays small.
constexpr int kMaxWidth = 256;

// va_list is an array type on some ABIs; wrapping it lets helpers take it by reference.
struct Args {
    va_list ap;
};

struct Sink {
    char *out;
    size_t cap;
    size_t len;

    void put(char c) {
        if (len + 1 < cap) {
            out[len] = c;
        }
        len++;
    }
    void put(const char *s, size_t n) {
        if (len + 1 < cap) {
            size_t room = cap - 1 - len;
            std::memcpy(out + len, s, n < room ? n : room);
        }
        len += n;
    }
    void pad(int count) {
        for (int i = 0; i < count; i++) {
            put(' ');
        }
    }
};

enum class Length { kNone, kHH, kH, kL, kLL, kJ, kZ, kT, kBigL };

struct Spec {
    char flags[8];
    size_t flag_count;
    int width;      // 0: none
    int precision;  // negative: none
    Length length;
    char conv;
};

bool has_flag(const Spec &spec, char flag) {
    return std::memchr(spec.flags, flag, spec.flag_count) != nullptr;
}

void add_flag(Spec *spec, char flag) {
    if (spec->flag_count < sizeof(spec->flags) - 1 && !has_flag(*spec, flag)) {
        spec->flags[spec->flag_count++] = flag;
    }
}

int clamp_width(long value) {
    return value > kMaxWidth ? kMaxWidth : static_cast<int>(value);
}

const char *parse_number(const char *p, int *out) {
    long value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value <= kMaxWidth) {
            value = value * 10 + (*p - '0');
        }
        p++;
    }
    *out = clamp_width(value);
    return p;
}

const char *parse_width(const char *p, Spec *spec, Args &args) {
    if (*p != '*') {
        return parse_number(p, &spec->width);
    }
    long width = va_arg(args.ap, int);
    if (width < 0) {
        add_flag(spec, '-');
        width = -width;
    }
    spec->width = clamp_width(width);
    return p + 1;
}

const char *parse_precision(const char *p, Spec *spec, Args &args) {
    spec->precision = -1;
    if (*p != '.') {
        return p;
    }
    p++;
    if (*p != '*') {
        return parse_number(p, &spec->precision);
    }
    int precision = va_arg(args.ap, int);
    spec->precision = precision < 0 ? -1 : clamp_width(precision);
    return p + 1;
}

const char *parse_length(const char *p, Length *out) {
    switch (*p) {
        case 'h':
            if (p[1] == 'h') {
                *out = Length::kHH;
                return p + 2;
            }
            *out = Length::kH;
            return p + 1;
        case 'l':
            if (p[1] == 'l') {
                *out = Length::kLL;
                return p + 2;
            }
            *out = Length::kL;
            return p + 1;
        case 'q':
            *out = Length::kLL;
            return p + 1;
        case 'j':
            *out = Length::kJ;
            return p + 1;
        case 'z':
            *out = Length::kZ;
            return p + 1;
        case 't':
            *out = Length::kT;
            return p + 1;
        case 'L':
            *out = Length::kBigL;
            return p + 1;
        default:
            *out = Length::kNone;
            return p;
    }
}

// Parses the conversion after '%'; returns the pointer to the conversion letter.
const char *parse_spec(const char *p, Spec *spec, Args &args) {
    *spec = Spec{};
    while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) {
        add_flag(spec, *p);
        p++;
    }
    p = parse_width(p, spec, args);
    p = parse_precision(p, spec, args);
    p = parse_length(p, &spec->length);
    spec->conv = *p;
    return p;
}

// Prints s (n bytes) right- or left-aligned in the conversion's width.
void put_padded(Sink &sink, const Spec &spec, const char *s, size_t n) {
    int pad = spec.width > static_cast<int>(n) ? spec.width - static_cast<int>(n) : 0;
    bool left = has_flag(spec, '-');
    if (!left) {
        sink.pad(pad);
    }
    sink.put(s, n);
    if (left) {
        sink.pad(pad);
    }
}

void put_padded(Sink &sink, const Spec &spec, const char *s) {
    put_padded(sink, spec, s, std::strlen(s));
}

intmax_t fetch_signed(Length length, Args &args) {
    switch (length) {
        case Length::kHH:
            return static_cast<signed char>(va_arg(args.ap, int));
        case Length::kH:
            return static_cast<short>(va_arg(args.ap, int));
        case Length::kL:
            return va_arg(args.ap, long);
        case Length::kLL:
        case Length::kBigL:
            return va_arg(args.ap, long long);
        case Length::kJ:
            return va_arg(args.ap, intmax_t);
        case Length::kZ:
            return va_arg(args.ap, std::make_signed_t<size_t>);
        case Length::kT:
            return va_arg(args.ap, ptrdiff_t);
        case Length::kNone:
            break;
    }
    return va_arg(args.ap, int);
}

uintmax_t fetch_unsigned(Length length, Args &args) {
    switch (length) {
        case Length::kHH:
            return static_cast<unsigned char>(va_arg(args.ap, unsigned int));
        case Length::kH:
            return static_cast<unsigned short>(va_arg(args.ap, unsigned int));
        case Length::kL:
            return va_arg(args.ap, unsigned long);
        case Length::kLL:
        case Length::kBigL:
            return va_arg(args.ap, unsigned long long);
        case Length::kJ:
            return va_arg(args.ap, uintmax_t);
        case Length::kZ:
            return va_arg(args.ap, size_t);
        case Length::kT:
            return va_arg(args.ap, std::make_unsigned_t<ptrdiff_t>);
        case Length::kNone:
            break;
    }
    return va_arg(args.ap, unsigned int);
}

// Builds "%<flags>*.*j<conv>" for snprintf, the value being intmax_t or uintmax_t.
void build_int_format(const Spec &spec, char *out) {
    size_t n = 0;
    out[n++] = '%';
    for (size_t i = 0; i < spec.flag_count; i++) {
        if (spec.flags[i] != '\'') {
            out[n++] = spec.flags[i];
        }
    }
    std::memcpy(out + n, "*.*j", 4);
    n += 4;
    out[n++] = spec.conv;
    out[n] = '\0';
}

template <typename T>
void put_number(Sink &sink, const Spec &spec, T value) {
    char format[24];
    build_int_format(spec, format);
    char text[kMaxWidth + 32];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(text, sizeof(text), format, spec.width, spec.precision, value);
#pragma GCC diagnostic pop
    if (n > 0) {
        sink.put(text,
                 static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1);
    }
}

void put_pointer(Sink &sink, const Spec &spec, const void *ptr) {
    char text[32];
    int n = std::snprintf(text, sizeof(text), "0x%jx",
                          static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(ptr)));
    put_padded(sink, spec, text, n > 0 ? static_cast<size_t>(n) : 0);
}

void put_string(Sink &sink, const Spec &spec, const char *s) {
    if (s == nullptr) {
        s = "(null)";
    }
    size_t n = spec.precision >= 0 ? strnlen(s, static_cast<size_t>(spec.precision)) : strlen(s);
    put_padded(sink, spec, s, n);
}

bool shown(intmax_t value) {
    return value >= kShownMin && value <= kShownMax;
}

bool shown(uintmax_t value) {
    return value <= static_cast<uintmax_t>(kShownMax);
}

// Consumes the show marker after an integer or pointer conversion.
const char *take_marker(const char *after, bool *marked) {
    *marked = *after == kShowMarker;
    return *marked ? after + 1 : after;
}

// An integer or pointer conversion prints its value only when it is in the shown range or
// marked; otherwise the hidden text. Returns where the text goes on.
template <typename Put>
const char *put_guarded(Sink &sink, const Spec &spec, const char *next, bool in_range, Put put) {
    bool marked = false;
    next = take_marker(next, &marked);
    if (marked || in_range) {
        put();
    } else {
        put_padded(sink, spec, kHidden);
    }
    return next;
}

// Prints one conversion; p points at its letter. Returns where the text goes on.
const char *put_conversion(Sink &sink, const Spec &spec, const char *p, Args &args) {
    const char *next = p + 1;
    switch (spec.conv) {
        case 'd':
        case 'i': {
            intmax_t value = fetch_signed(spec.length, args);
            return put_guarded(sink, spec, next, shown(value),
                               [&] { put_number(sink, spec, value); });
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uintmax_t value = fetch_unsigned(spec.length, args);
            return put_guarded(sink, spec, next, shown(value),
                               [&] { put_number(sink, spec, value); });
        }
        case 'p': {
            const void *ptr = va_arg(args.ap, const void *);
            bool in_range = shown(static_cast<intmax_t>(reinterpret_cast<intptr_t>(ptr)));
            return put_guarded(sink, spec, next, in_range, [&] { put_pointer(sink, spec, ptr); });
        }
        case 'c':
            if (spec.length == Length::kL) {
                (void)va_arg(args.ap, wint_t);
                put_padded(sink, spec, kDisabled);
            } else {
                char c = static_cast<char>(va_arg(args.ap, int));
                put_padded(sink, spec, &c, 1);
            }
            return next;
        case 'C':
            (void)va_arg(args.ap, wint_t);
            put_padded(sink, spec, kDisabled);
            return next;
        case 's':
            if (spec.length == Length::kL) {
                (void)va_arg(args.ap, const void *);
                put_padded(sink, spec, kDisabled);
            } else {
                put_string(sink, spec, va_arg(args.ap, const char *));
            }
            return next;
        case 'S':
            (void)va_arg(args.ap, const void *);
            put_padded(sink, spec, kDisabled);
            return next;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (spec.length == Length::kBigL) {
                (void)va_arg(args.ap, long double);
            } else {
                (void)va_arg(args.ap, double);
            }
            put_padded(sink, spec, kDisabled);
            return next;
        case 'n':
            // Never write through a pointer from a format.
            (void)va_arg(args.ap, void *);
            return next;
        case '%':
            sink.put('%');
            return next;
        default:
            return nullptr;
    }
}

}  // namespace

size_t log_vformat(char *out, size_t cap, const char *fmt, va_list ap) {
    Sink sink = {out, cap, 0};
    Args args;
    va_copy(args.ap, ap);
    const char *p = fmt == nullptr ? "" : fmt;
    while (*p != '\0') {
        if (*p != '%') {
            const char *end = std::strchr(p, '%');
            size_t n = end == nullptr ? std::strlen(p) : static_cast<size_t>(end - p);
            sink.put(p, n);
            p += n;
            continue;
        }
        const char *start = p;
        Spec spec;
        const char *conv = parse_spec(p + 1, &spec, args);
        const char *next = spec.conv == '\0' ? nullptr : put_conversion(sink, spec, conv, args);
        if (next == nullptr) {
            // Not a conversion this printer knows: the text stands as written.
            const char *stop = spec.conv == '\0' ? conv : conv + 1;
            sink.put(start, static_cast<size_t>(stop - start));
            next = stop;
        }
        p = next;
    }
    va_end(args.ap);
    if (cap > 0) {
        out[sink.len < cap ? sink.len : cap - 1] = '\0';
    }
    return sink.len;
}

size_t log_format(char *out, size_t cap, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = log_vformat(out, cap, fmt, ap);
    va_end(ap);
    return n;
}

}  // namespace velka_rt
