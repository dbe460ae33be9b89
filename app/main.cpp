// The program's entry: everything else lives in src/app so it can be tested.
#include "app/app.h"

int main(int argc, char** argv) {
  return bl::app::Main(argc, argv);
}
