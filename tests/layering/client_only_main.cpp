// Linked with every object of orvo_client and nothing of the window: it links only when no
// client file needs Tk, Tcl or a window file. Running it reads a few client functions.
#include <cstdio>

#include "api/model_values.h"
#include "client/device_list.h"

int main() {
  bool ok = models::device_type_for_model("KM7140") == "Plexo I/O" && is_valid_ipv4("127.0.0.1") &&
            parse_device_list(R"([["a","127.0.0.1"]])").size() == 1;
  std::puts(ok ? "client library works without the window" : "client library answered wrongly");
  return ok ? 0 : 1;
}
