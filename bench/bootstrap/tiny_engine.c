/* An upload engine that ends at once with success. With
   ZEPRA_BENCH_PARENT_MAPS set, it first copies its parent's memory map
   (/proc/<parent>/maps) to that file: the evidence of which shared objects the
   bootstrap command had loaded when it started the engine. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  const char* target = getenv("ZEPRA_BENCH_PARENT_MAPS");
  if (target && *target) {
    char source[64];
    snprintf(source, sizeof source, "/proc/%ld/maps", (long)getppid());
    const int in = open(source, O_RDONLY);
    const int out = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) return 1;
    char buffer[65536];
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0) {
      if (write(out, buffer, (size_t)n) != n) return 1;
    }
    close(in);
    close(out);
  }
  return 0;
}
