// The driver host for the tests: the program `Quensa` with the board family
// of the basic board model in its product table.
#include "common/driver/pci/grabber_pci.h"
#include "mac/driver/host/quensa_host.h"
#include "mac/driver/tests/testboard.h"

int main(int argc, char** argv)
{
    size_t count = 0;
    const pci_board_product* products = TestBoard_Products(&count);
    pci_board_set_products(products, count);
    return QuensaHost_Main(argc, argv);
}
