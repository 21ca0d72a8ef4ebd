/* stdio: the kernel's text output: printf, puts and putchar to the debug port (the ROM routine at
 * BIOS_OFF_TTY), and the formatter behind printf. No 64-bit arithmetic: the kernel links no libgcc. */
#include "kernel.h"

typedef void (*KTtyPutc)(int c);

int k_putchar(int c)
{
    ((KTtyPutc)(BIOS_ROM_KSEG1 + BIOS_OFF_TTY))(c & 0xFF);
    return c & 0xFF;
}

/* Writes the string and a line feed, as C's puts does. */
int k_puts(const char *s)
{
    if (!s)
        s = "<NULL>";
    while (*s)
        k_putchar(*s++);
    k_putchar('\n');
    return 0;
}

/* Output of the formatter: the debug port, with a count of the characters written. */
typedef struct KOut {
    ksize_t len;
} KOut;

static void out_char(KOut *o, char c)
{
    k_putchar(c);
    o->len++;
}

static void out_pad(KOut *o, char c, int n)
{
    while (n-- > 0)
        out_char(o, c);
}

/* Digits of v in base (8, 10 or 16) into tmp (reversed); returns the count. */
static int digits(char *tmp, uint32_t v, uint32_t base, int upper)
{
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    int n = 0;
    do {
        tmp[n++] = set[v % base];
        v /= base;
    } while (v);
    return n;
}

/* Supports %d %i %u %x %X %o %c %s %p %% with the flags - 0 + space # ("-" also after the width),
   width and precision (also given as *), and the h and l length modifiers (ints and longs are both
   32 bits here). */
static void format(KOut *o, const char *fmt, va_list ap)
{
    while (*fmt) {
        char c = *fmt++;
        if (c != '%') {
            out_char(o, c);
            continue;
        }
        int left = 0, zero = 0, plus = 0, space = 0, alt = 0;
        for (;; fmt++) {
            if (*fmt == '-')
                left = 1;
            else if (*fmt == '0')
                zero = 1;
            else if (*fmt == '+')
                plus = 1;
            else if (*fmt == ' ')
                space = 1;
            else if (*fmt == '#')
                alt = 1;
            else
                break;
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                left = 1;
                width = -width;
            }
            fmt++;
        } else {
            while (*fmt >= '0' && *fmt <= '9')
                width = width * 10 + (*fmt++ - '0');
        }
        /* The console's printf also takes "-" after the width ("%2-d"), and programs written for it
           use that form. */
        for (; *fmt == '-'; fmt++)
            left = 1;
        int prec = -1;
        if (*fmt == '.') {
            fmt++;
            prec = 0;
            if (*fmt == '*') {
                prec = va_arg(ap, int);
                fmt++;
            } else {
                while (*fmt >= '0' && *fmt <= '9')
                    prec = prec * 10 + (*fmt++ - '0');
            }
        }
        while (*fmt == 'h' || *fmt == 'l')
            fmt++;
        const char conv = *fmt;
        if (conv)
            fmt++;

        char tmp[16];
        const char *body = tmp;
        int len = 0;
        const char *prefix = "";
        int number = 0;
        switch (conv) {
        case 'd':
        case 'i': {
            int v = va_arg(ap, int);
            uint32_t mag = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
            len = digits(tmp, mag, 10, 0);
            prefix = v < 0 ? "-" : plus ? "+" : space ? " " : "";
            number = 1;
            break;
        }
        case 'u':
            len = digits(tmp, va_arg(ap, uint32_t), 10, 0);
            number = 1;
            break;
        case 'x':
        case 'X':
        case 'p': {
            uint32_t v = va_arg(ap, uint32_t);
            len = digits(tmp, v, 16, conv == 'X');
            if ((alt && v) || conv == 'p')
                prefix = conv == 'X' ? "0X" : "0x";
            number = 1;
            break;
        }
        case 'o': {
            uint32_t v = va_arg(ap, uint32_t);
            len = digits(tmp, v, 8, 0);
            if (alt && v)
                prefix = "0";
            number = 1;
            break;
        }
        case 'c':
            tmp[0] = (char)va_arg(ap, int);
            len = 1;
            break;
        case 's': {
            body = va_arg(ap, const char *);
            if (!body)
                body = "<NULL>";
            while (body[len] && (prec < 0 || len < prec))
                len++;
            break;
        }
        case '%':
            tmp[0] = '%';
            len = 1;
            break;
        default: /* unknown conversion: print it as written */
            out_char(o, '%');
            if (conv)
                out_char(o, conv);
            continue;
        }

        if (number) {
            if (prec == 0 && len == 1 && tmp[0] == '0')
                len = 0;
            const int plen = (int)k_strlen(prefix);
            const int zeros = prec > len ? prec - len : 0;
            int total = plen + zeros + len;
            if (!left && !(zero && prec < 0))
                out_pad(o, ' ', width - total);
            for (int i = 0; i < plen; i++)
                out_char(o, prefix[i]);
            if (!left && zero && prec < 0)
                out_pad(o, '0', width - total);
            out_pad(o, '0', zeros);
            while (len > 0)
                out_char(o, tmp[--len]);
            if (left)
                out_pad(o, ' ', width - total);
        } else {
            if (!left)
                out_pad(o, ' ', width - len);
            for (int i = 0; i < len; i++)
                out_char(o, body[i]);
            if (left)
                out_pad(o, ' ', width - len);
        }
    }
}

int k_printf(const char *fmt, ...)
{
    KOut o = {0};
    va_list ap;
    va_start(ap, fmt);
    if (fmt)
        format(&o, fmt, ap);
    va_end(ap);
    return (int)o.len;
}
