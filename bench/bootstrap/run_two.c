/* The floor of a bootstrap: starts the updater, then the engine, each with
   posix_spawn, and waits for both.

     run_two <updater> [args...] -- <engine> [args...]                        */
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

extern char** environ;

static int run(char** argv) {
  pid_t pid;
  if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(int argc, char** argv) {
  int split = 1;
  while (split < argc && strcmp(argv[split], "--") != 0) ++split;
  if (split == 1 || split + 1 >= argc) {
    fprintf(stderr, "usage: run_two <updater> [args...] -- <engine> [args...]\n");
    return 64;
  }
  argv[split] = NULL;
  const int updated = run(argv + 1);
  if (updated != 0 && updated != 2) return 1;
  return run(argv + split + 1);
}
