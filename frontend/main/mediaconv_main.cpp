#include <cstdio>

int main(int argc, char **argv)
{
    (void)argv;
    std::fprintf(stderr, "mediaconv: the converter is not built yet; only the libraries and tests exist.\n");
    return argc > 1 ? 1 : 0;
}
