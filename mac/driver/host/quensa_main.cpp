// The driver host program `Quensa`: serves the PCIe driver's device nodes for
// the simulated boards its configuration names (see quensa_host.h).
#include "mac/driver/host/quensa_host.h"

int main(int argc, char** argv) { return QuensaHost_Main(argc, argv); }
