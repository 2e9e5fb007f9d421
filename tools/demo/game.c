/* A stand-in for the game client: a Windows console program that shows how
 * the launcher started it. It prints its arguments and the USER variable
 * (the launcher sets USER to "Velmora"), then exits. A client published with
 * data/fail-at-start.txt stands for one with bad data: the game prints that
 * file's first line to standard error and exits with status 3 at once. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const char* user = getenv("USER");
    FILE* failure = fopen("data/fail-at-start.txt", "r");
    int i;

    if (failure) {
        char line[256] = "";
        if (!fgets(line, sizeof line, failure)) line[0] = '\0';
        fclose(failure);
        fprintf(stderr, "%s", line);
        fflush(stderr);
        return 3;
    }

    printf("Velmora Dovavi demo client\n");
    for (i = 0; i < argc; ++i) {
        printf("argv[%d]=%s\n", i, argv[i]);
    }
    printf("USER=%s\n", user ? user : "(not set)");
    fflush(stdout);
    return 0;
}
