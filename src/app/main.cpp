#include "lib/run.h"

namespace tavrin::app {
int main() { return run(); }
}  // namespace tavrin::app

int main() { return tavrin::app::main(); }
