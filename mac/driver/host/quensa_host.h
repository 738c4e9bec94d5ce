// The driver host `Quensa`: the PCIe driver run as a user-space process over
// the kernel kit. It reads its configuration, makes the simulated boards the
// configuration names, serves the node directory, loads the driver onto a
// simulated PCI bus and attaches the boards; at the end it takes every board
// off the bus (the driver terminates and removes their nodes) and ends every
// connection, so that each node's last close lets its board go.
//
// Configuration (the kernel kit's dictionary text, one "key = value" a line):
//     # the driver's personality dictionary "Configuration"
//     Configuration.UseLegacyInterrupts = false
//     # "real" (default) or "test": the kit's test clock, on which sleeps
//     # and time-outs take no real time (the tests)
//     Host.Clock = "real"
//     # boards, numbered 0 to 63, attached in that order
//     Board.0.Model = "basic"
//     Board.0.DeviceId = 0x3B00
//     Board.0.Serial = 1234
//     Board.0.Input.0.Mode = 44
//     # the first-generation boards: "tormel" (0x3B00, 0x3B10) and "quensa"
//     # (0x3A00, 0x4000), with their sources by DMT mode name or "none"
//     Board.1.Model = "tormel"
//     Board.1.Vga = "1024x768@60"
//     Board.1.Dvi = "1280x720@60"
// A model's keys are the board model's (sim/pci_board_model.h,
// sim/gn4124_board_model.h). Anything
// else, a missing model, a bad value or a key given twice is a configuration
// error, and so is a path that is not a regular file (a FIFO is refused, not
// waited on): the host says what and where, and starts nothing. A board whose
// driver does not start is named with the reason where the host knows it
// (its device nodes did not fit in the node numbers).
#pragma once

#include <cstddef>
#include <cstdint>

class SimPciBoard;
class PciDevice;
struct DevNodeServer;
struct zet_board;

struct QuensaHost;

// Starts a host on the configuration file, serving `nodeDir` (NULL: the
// node layer's server directory: $HALCYX_DEV_DIR, else /run/halcyx as root
// or $XDG_RUNTIME_DIR/halcyx as a user). NULL with a message in `error` for a
// bad configuration or when the directory cannot be served; nothing is left
// running then.
QuensaHost* QuensaHost_Start(const char* configPath, const char* nodeDir, char* error, size_t errorSize);
// Takes every board off the bus and ends every connection; frees the host.
void QuensaHost_Stop(QuensaHost* host);

int QuensaHost_BoardCount(const QuensaHost* host);
SimPciBoard* QuensaHost_Board(QuensaHost* host, int index);
// The board object the driver built for board `index`, NULL when no driver
// started it (or it was taken off the bus).
zet_board* QuensaHost_DriverBoard(QuensaHost* host, int index);
// Hot-unplug of board `index`: the driver terminates; nodes still open keep
// it until their last close.
void QuensaHost_RemoveBoard(QuensaHost* host, int index);
// Takes board `index` off the bus and plugs the same board in again: the
// driver starts it afresh (a new hardware initialisation). False for a bad
// index.
bool QuensaHost_Reprobe(QuensaHost* host, int index);
// Re-probes every board whose driver has reported a finished firmware upgrade
// (status bit 0x10) for at least `settleMs`, so that the new image replaces
// the simulated device; the number of boards re-probed. The program calls it
// every 100 ms with a settle time of 2 s, which leaves the upgrading program
// time to read the final status before the board's nodes go.
int QuensaHost_ReprobeUpgraded(QuensaHost* host, uint32_t settleMs = 0);
// Plugs a board in (the host owns it from then on): its index.
int QuensaHost_PlugBoard(QuensaHost* host, SimPciBoard* board, const char* model);
DevNodeServer* QuensaHost_Server(QuensaHost* host);
const char* QuensaHost_Dir(const QuensaHost* host);

// The program: "Quensa [--dir NODEDIR] CONFIG". Says each board's nodes as
// the board comes up, serves until SIGINT or SIGTERM, then shuts the boards
// down and returns 0; 2 for a bad command line or configuration, 1 when it
// cannot serve. A signal while the boards start ends the start-up after the
// board that is starting: the boards up by then are shut down, the others
// never start, and the host never says it serves.
int QuensaHost_Main(int argc, char** argv);
