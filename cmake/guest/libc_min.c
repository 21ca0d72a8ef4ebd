/* The four memory routines GCC may call even in freestanding code (struct copies, zero-initialised
   locals). Built with -fno-tree-loop-distribute-patterns so the loops are not turned back into calls
   to themselves; linked with --gc-sections, so a program that never calls them carries none. */
typedef unsigned int vm_size_t;

void *memcpy(void *dst, const void *src, vm_size_t n)
{
    unsigned char *d = dst;
    const unsigned char *s = src;
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, vm_size_t n)
{
    unsigned char *d = dst;
    const unsigned char *s = src;
    if (d <= s || d >= s + n)
        return memcpy(dst, src, n);
    while (n--)
        d[n] = s[n];
    return dst;
}

void *memset(void *dst, int c, vm_size_t n)
{
    unsigned char *d = dst;
    while (n--)
        *d++ = (unsigned char)c;
    return dst;
}

int memcmp(const void *a, const void *b, vm_size_t n)
{
    const unsigned char *x = a;
    const unsigned char *y = b;
    for (; n; n--, x++, y++) {
        if (*x != *y)
            return *x - *y;
    }
    return 0;
}
