// Placeholder entry point until the command line lands: only the version role.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        std::printf("tarq-agent %s\n", TARQ_VERSION);
        return 0;
    }
    std::fprintf(stderr, "usage: tarq-agent version\n");
    return 2;
}
