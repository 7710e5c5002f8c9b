// The process entry of velmora: everything happens in run(), which never returns.
#include "lib/run.hpp"

int main() {
  velmora::run();
}
