// The first-generation boards behind the GN4124 bridge, with the driver host
// in this process over the Tormel and Quensa board models: boot through the
// configuration loader with the image check, the EEPROM scan and windows,
// frames grabbed through the device nodes and compared byte for byte with
// the source's picture, the VGA/DVI switch, and the DMA and audio edges.
#include "mac/driver/tests/driver_test.h"

#include <cstring>

#include "common/driver/fpga.h"
#include "common/driver/fpga_image.h"
#include "common/driver/grab_io.h"
#include "common/driver/pci/gn4124_boards.h"
#include "common/driver/zet_errno.h"
#include "grabber/zet_ioctl_user.h"
#include "sim/gn4124_board_model.h"
#include "tobra/tests/test_names.h"

namespace {

class Gn4124Test : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        pci_board_set_products(nullptr, 0);  // the driver's own families
    }
    SimTormelBoard* Tormel(int i = 0) { return static_cast<SimTormelBoard*>(Model(i)); }
    SimQuensaBoard* Quensa(int i = 0) { return static_cast<SimQuensaBoard*>(Model(i)); }
};

std::string Boards(const std::string& lines) { return "Host.Clock = \"test\"\n" + lines; }

TEST_F(Gn4124Test, BothFamiliesBootThroughTheLoaderWithTheirImage)
{
    ASSERT_TRUE(Start(Boards("Board.0.Model = \"tormel\"\nBoard.0.Serial = 42\n"
                             "Board.1.Model = \"quensa\"\nBoard.1.Serial = 7\n")));
    for (int i = 0; i < 2; i++) {
        SimGn4124Board* m = static_cast<SimGn4124Board*>(Model(i));
        EXPECT_TRUE(m->fpgaConfigured());
        EXPECT_EQ(m->imagesLoaded(), 1u);
        EXPECT_EQ(m->imagesRejected(), 0u);
    }
    EXPECT_STREQ(Board(0)->serial, "Lyd00042");
    EXPECT_STREQ(Board(1)->serial, "Jup00007");
}

}  // namespace
