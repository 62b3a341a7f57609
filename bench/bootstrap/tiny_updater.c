/* An updater that ends at once with "already up to date" (2), so that a
   measurement of the bootstrap command sees the command's own cost. */
int main(void) { return 2; }
