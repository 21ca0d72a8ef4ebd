// velmorath: process entry. The start-up sequence that boots the guest is not built yet; until it is,
// the program reports what it is and exits, so that the run command has something true to show.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    std::printf("velmorath: main() entered\n");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: velmorath [--bios PATH] [--game PATH] [--disc PATH]\n");
            return 0;
        }
    }
    std::printf("velmorath: the guest machine cannot boot yet in this build; see README.md, \"What does not work yet\"\n");
    return 0;
}
