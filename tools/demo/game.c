/* A stand-in for the game client: a Windows console program that shows how
 * the launcher started it. It prints its arguments and the USER variable
 * (the launcher sets USER to "Velmora"), then exits. A client published with
 * data/fail-at-start.txt stands for one with bad data: the game prints that
 * file's first line to standard error and exits with status 3 at once. One
 * published with data/wait-for.txt stands for a game that is being played:
 * after its output it waits until the file named by that file's first line
 * (a Windows path) exists, for at most ten minutes, before it exits. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Waits until the file named on the first line of `list` exists. */
static void waitForFileNamedIn(FILE* list) {
    char name[1024] = "";
    int rounds;
    if (!fgets(name, sizeof name, list)) name[0] = '\0';
    fclose(list);
    name[strcspn(name, "\r\n")] = '\0';
    for (rounds = 0; rounds < 12000; ++rounds) {
        if (GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES) return;
        Sleep(50);
    }
}

int main(int argc, char** argv) {
    const char* user = getenv("USER");
    FILE* failure = fopen("data/fail-at-start.txt", "r");
    FILE* waitFor = fopen("data/wait-for.txt", "r");
    int i;

    if (failure) {
        char line[256] = "";
        if (!fgets(line, sizeof line, failure)) line[0] = '\0';
        fclose(failure);
        if (waitFor) fclose(waitFor);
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
    if (waitFor) waitForFileNamedIn(waitFor);
    return 0;
}
