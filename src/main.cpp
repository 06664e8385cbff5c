#include "shell/app.h"

// The shell's run owns everything and gives the exit status.
int main(int argc, char** argv) {
    return kivo::shell::run(argc, argv);
}
