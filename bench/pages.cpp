// scripts/bench.sh pages: runs the page benchmark (bench/pages.mjs, node with
// playwright-core and Debian's Chromium) against the harness program built
// beside it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  ::setenv("ZEDAD_HARNESS_SERVER", HARNESS_SERVER, 1);
  ::execlp("node", "node", PAGES_SCRIPT, static_cast<char*>(nullptr));
  std::perror("bench pages: node");
  return 1;
}
