// Orvo Manager: sets up and inspects audio-over-IP devices of the Morvek range.
#include <cstdio>
#include <exception>

#include "app/orvo_gui.h"

int main() {
  try {
    OrvoGui gui;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvo-manager: %s\n", e.what());
    return 1;
  }
  return 0;
}
