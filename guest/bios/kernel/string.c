/* string: the A0 string and memory helpers (memcpy, memset, memmove and memcmp come from the guest
 * support library every guest program links). Null pointers are treated as empty input, as programs
 * written for the console sometimes pass them. */
#include "kernel.h"

ksize_t k_strlen(const char *s)
{
    ksize_t n = 0;
    if (s)
        while (s[n])
            n++;
    return n;
}

int k_strcmp(const char *a, const char *b)
{
    /* A null pointer sorts below a string, and two nulls are equal. */
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    while (*a && *a == *b) {
        a++;
        b++;
    }
    /* The bytes are compared as unsigned, so 0x80 and up sort above ASCII even where char is
       signed. */
    return (unsigned char)*a - (unsigned char)*b;
}

int k_strncmp(const char *a, const char *b, ksize_t n)
{
    /* The null check comes before n is looked at, so a null against a string differs even when n
       is 0. */
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    for (; n; n--, a++, b++) {
        if (*a != *b)
            return (unsigned char)*a - (unsigned char)*b;
        if (!*a)
            break;
    }
    return 0;
}

char *k_strcpy(char *d, const char *s)
{
    if (!d || !s)
        return 0;
    char *r = d;
    while ((*d++ = *s++))
        ;
    return r;
}

char *k_strncpy(char *d, const char *s, ksize_t n)
{
    if (!d || !s)
        return 0;
    char *r = d;
    for (; n && *s; n--)
        *d++ = *s++;
    /* Zero-fills what is left of n. A source of n or more characters leaves nothing to fill, so d
       then gets no terminator. */
    for (; n; n--)
        *d++ = 0;
    return r;
}

char *k_strcat(char *d, const char *s)
{
    if (!d || !s)
        return 0;
    k_strcpy(d + k_strlen(d), s);
    return d;
}

/* Appends at most n characters and then a terminator, so d needs room for its own length plus n +
   1 bytes. */
char *k_strncat(char *d, const char *s, ksize_t n)
{
    if (!d || !s)
        return 0;
    char *e = d + k_strlen(d);
    for (; n && *s; n--)
        *e++ = *s++;
    *e = 0;
    return d;
}

char *k_strchr(const char *s, int c)
{
    if (!s)
        return 0;
    for (;; s++) {
        /* Tested before the end check, so c = 0 finds the terminator itself. */
        if (*s == (char)c)
            return (char *)s;
        if (!*s)
            return 0;
    }
}

char *k_strrchr(const char *s, int c)
{
    const char *last = 0;
    if (!s)
        return 0;
    for (;; s++) {
        if (*s == (char)c)
            last = s;
        if (!*s)
            return (char *)last;
    }
}

char *k_strpbrk(const char *s, const char *set)
{
    if (!s || !set)
        return 0;
    for (; *s; s++)
        if (k_strchr(set, *s))
            return (char *)s;
    return 0;
}

ksize_t k_strspn(const char *s, const char *set)
{
    ksize_t n = 0;
    if (!s || !set)
        return 0;
    /* s[n] must be tested first: k_strchr finds the terminator of set for a 0, and the scan would
       run past the end of s. */
    while (s[n] && k_strchr(set, s[n]))
        n++;
    return n;
}

ksize_t k_strcspn(const char *s, const char *set)
{
    ksize_t n = 0;
    if (!s || !set)
        return 0;
    while (s[n] && !k_strchr(set, s[n]))
        n++;
    return n;
}

/* Where the next call with a null s resumes; null once no token is left. There is one such
   position, so two strings cannot be split in turns. */
static char *k_strtok_next;

/* Splits s in place. With "a,,b" and ",", the first call ends "a" at the first comma and saves the
   position after it; the second skips the other comma and returns "b"; the third finds only the
   terminator and returns 0. */
char *k_strtok(char *s, const char *set)
{
    if (!s)
        s = k_strtok_next;
    if (!s || !set)
        return 0;
    s += k_strspn(s, set);
    if (!*s) {
        k_strtok_next = 0;
        return 0;
    }
    char *end = s + k_strcspn(s, set);
    if (*end)
        *end++ = 0;
    k_strtok_next = end;
    return s;
}

char *k_strstr(const char *s, const char *sub)
{
    if (!s || !sub)
        return 0;
    const ksize_t n = k_strlen(sub);
    for (; *s; s++)
        if (k_strncmp(s, sub, n) == 0)
            return (char *)s;
    /* Reached with an empty sub only when s is empty too; otherwise the zero-length compare has
       already matched at the first character. */
    return n == 0 ? (char *)s : 0;
}

int k_toupper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

int k_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

void k_bcopy(const void *src, void *dst, ksize_t n)
{
    if (src && dst)
        memmove(dst, src, n);
}

void k_bzero(void *dst, ksize_t n)
{
    if (dst)
        memset(dst, 0, n);
}

int k_bcmp(const void *a, const void *b, ksize_t n)
{
    if (!a || !b)
        return 0;
    return memcmp(a, b, n);
}

void *k_memchr(const void *s, int c, ksize_t n)
{
    const unsigned char *p = s;
    if (!p)
        return 0;
    for (; n; n--, p++)
        if (*p == (unsigned char)c)
            return (void *)p;
    return 0;
}

int k_abs(int v) { return v < 0 ? -v : v; }

/* Decimal, with optional blanks and sign; a leading "0x" reads hexadecimal. */
int k_atoi(const char *s)
{
    if (!s)
        return 0;
    while (*s == ' ' || *s == '\t' || *s == '\n')
        s++;
    int neg = 0;
    if (*s == '-' || *s == '+')
        neg = *s++ == '-';
    /* Unsigned, so that too many digits wrap modulo 2^32 instead of overflowing a signed int.
       "-0x1F" gives 1 * 16 + 15 = 31, negated at the end. */
    uint32_t v = 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (s += 2;; s++) {
            const int l = k_tolower(*s);
            if (l >= '0' && l <= '9')
                v = v * 16 + (uint32_t)(l - '0');
            else if (l >= 'a' && l <= 'f')
                v = v * 16 + (uint32_t)(l - 'a' + 10);
            else
                break;
        }
    } else {
        while (*s >= '0' && *s <= '9')
            v = v * 10 + (uint32_t)(*s++ - '0');
    }
    return neg ? -(int)v : (int)v;
}

static uint32_t k_rand_state = 0x24040001u;

/* The generator programs expect of rand: x = x * 0x41C64E6D + 0x3039, result bits 16..30. */
int k_rand(void)
{
    /* The product wraps at 32 bits. After k_srand(1) the state becomes 0x41C67EA6 and the result
       is 0x41C6. */
    k_rand_state = k_rand_state * 0x41C64E6Du + 0x3039u;
    return (int)((k_rand_state >> 16) & 0x7FFFu);
}

void k_srand(uint32_t seed) { k_rand_state = seed; }
