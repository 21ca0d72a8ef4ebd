/* A small guest program whose PS-X EXE header the configuration loader reads. */
static volatile int counter;

int main(void)
{
    for (int i = 0; i < 16; i++)
        counter += i;
    return counter;
}
