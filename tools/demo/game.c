/* A stand-in for the game client: a Windows console program that shows how
 * the launcher started it. It prints its arguments and the USER variable
 * (the launcher sets USER to "Velmora"), then exits. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const char* user = getenv("USER");
    int i;

    printf("Velmora Dovavi demo client\n");
    for (i = 0; i < argc; ++i) {
        printf("argv[%d]=%s\n", i, argv[i]);
    }
    printf("USER=%s\n", user ? user : "(not set)");
    fflush(stdout);
    return 0;
}
