/* Guest program the PS-X EXE parser tests load: text, read-only and initialised data, BSS.
   alt_entry gives the KSEG1 build an entry point that is not the first word of its text. */
int main(void);

int counter = 7;
const unsigned char pattern[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
unsigned int history[64];

int main(void)
{
    for (int i = 0; i < 64; i++)
        history[i] = pattern[i % 12] * (unsigned)counter + (unsigned)i;
    return (int)history[counter];
}

int alt_entry(void)
{
    counter = 3;
    return main();
}
