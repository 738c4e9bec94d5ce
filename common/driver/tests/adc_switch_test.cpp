// The input switch over three recording front-ends: creation, selection
// before and after initialisation, parameters kept for inputs selected later,
// the search for an input with a signal, reset, properties and teardown.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/driver/adc_switch.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "platform/kern/kern.h"

namespace {

// The gtest macros bind their arguments by const reference, which cannot be done to a packed
// field; the returned copy can be bound.
template <class T>
T V(T value)  // a field of a packed record, by value
{
    return value;
}

// The callbacks below append here in the order the switch calls them, so comparing the whole
// vector checks which calls were made, their order and that there were no others. Tests clear it
// to leave out the events of their own preparation.
std::vector<std::string> events;
// Only a successful Select moves this after SetUp has put it back to -1, so the value copied into
// an event tells which input the board was on at the time of that call.
int routed = -1;  // the input the board is routed to

// One recording front-end.
struct Input {
    // Must stay the first member: In(adc*) casts the address of this field straight to the Input
    // that holds it.
    adc a{};  // first
    adc_type type{};
    adc_io_type ioType{};
    adc_io io{};
    int index = 0;
    bool signal = false;
    bool refuseRouting = false;
    int support = 0;  // property_support's answer
    int propertyResult = 0;
    bool freed = false;
    vgrabber* g = nullptr;
};

Input* In(adc* a) { return reinterpret_cast<Input*>(a); }
// The io member lies further inside Input, so its offset is subtracted to get back to the start.
// This holds only for an adc_io embedded in an Input, not for the switch's own sw->io.
Input* In(adc_io* io) { return reinterpret_cast<Input*>(reinterpret_cast<char*>(io) - offsetof(Input, io)); }
std::string Name(adc* a) { return In(a)->type.name; }
// Whether the grabber's front-end points at this input while it works.
std::string Frontend(adc* a) { return In(a)->g->frontend == a ? "" : " (front-end elsewhere)"; }

// Stands in for the board's routing: 1 on success, 0 on refusal. The attempt is recorded before
// the refusal is checked, so a refused input still leaves a "route" event while routed keeps its
// old value.
int Select(adc* a)
{
    events.push_back("route " + Name(a));
    if (In(a)->refuseRouting) return 0;
    routed = In(a)->index;
    return 1;
}

int Measure(adc* a, ioctl_vgaparams* p)
{
    // Frontend adds nothing when the grabber points at this input, so a plain "measure VGA" in an
    // expected list also proves that the switch had set g->frontend for the duration of the call.
    events.push_back("measure " + Name(a) + Frontend(a));
    if (!In(a)->signal) return -ZET_ENOSIGNAL;
    // The width identifies the input that was measured: index 2 gives 102.
    p->width = uint16_t(100 + In(a)->index);
    a->sync_included = uint8_t(In(a)->index);
    return 1;
}

int Reset(adc* a, int32_t mode)
{
    events.push_back("reset " + Name(a) + " " + std::to_string(mode));
    return 0;
}

int Getparams(adc* a, void* buffer, uint32_t size)
{
    // The fill byte identifies the input the chip parameters came from: DVI, index 1, gives 0xC1,
    // which shows up as "chip 193" in the params event.
    memset(buffer, 0xC0 + In(a)->index, size);
    return int(size);
}

int Support(adc* a, uint32_t) { return In(a)->support; }
int PropGet(adc* a, uint32_t property, uint32_t* value)
{
    events.push_back("get " + Name(a) + " " + std::to_string(property) + " routed " + std::to_string(routed));
    *value = uint32_t(In(a)->index);
    // The value has been written by now even if the result is a failure, so a caller asking
    // several inputs ends up with the number of the last one called.
    return In(a)->propertyResult;
}
int PropSet(adc* a, uint32_t property, uint32_t value)
{
    events.push_back("set " + Name(a) + " " + std::to_string(property) + "=" + std::to_string(value) + " routed " +
                     std::to_string(routed));
    return In(a)->propertyResult;
}

int IoPreinit(adc_io* io)
{
    events.push_back("preinit " + std::string(In(io)->type.name));
    return 0;
}
int IoInit(adc_io* io, ioctl_vgaparams*)
{
    events.push_back("init " + std::string(In(io)->type.name) + " routed " + std::to_string(routed) +
                     Frontend(&In(io)->a));
    return 0;
}
int IoSetparams(adc_io* io, const ioctl_vgaparams* p, const void* chip, uint32_t length)
{
    std::string e = "params " + std::string(In(io)->type.name) + " hstart " + std::to_string(p->hstart);
    // The chip block is read only when its length is not zero, so an event without "chip" means
    // that none was passed.
    if (length) e += " chip " + std::to_string(static_cast<const uint8_t*>(chip)[0]);
    events.push_back(e);
    return 0;
}

// Only sets a flag, because the inputs are members of the fixture and not heap objects; the test
// can still read the flag after the switch is gone.
void FreeInput(adc* a) { In(a)->freed = true; }

// Builds a switch over three inputs, VGA, DVI and SDI at index 0 to 2, and leaves it
// uninitialised; tests that need an initialised one call Init. The switch holds pointers to g and
// inputs, so TearDown frees it while those members still exist.
class Switch : public ::testing::Test {
protected:
    void SetUp() override
    {
        events.clear();
        routed = -1;
        const char* names[] = {"VGA", "DVI", "SDI"};
        const uint32_t flags[] = {0x282, 0x08C, 0x100};
        for (int i = 0; i < 3; i++) {
            Input& in = inputs[i];
            in.index = i;
            in.g = &g;
            // Only DVI gets a nonzero fourth member, and in the parameter test only its params
            // event carries a chip byte.
            in.type = {names[i], flags[i], 0, i == 1 ? 2u : 0u, Measure, Reset, nullptr, Getparams, Support, PropGet,
                       PropSet};
            in.ioType = {names[i], i == 2 ? IoPreinit : nullptr, IoInit, nullptr, IoSetparams};
            in.io = {&in.ioType, nullptr, nullptr, uint32_t(0x40 + i), nullptr};
            in.a = {&in.type, &in.io, &g, FreeInput, {}, 0, 0};
        }
        // After the grabber come pairs of an input and its routing function, closed by a nullptr
        // in place of the next input.
        sw = adc_switch_create(&g, &inputs[0].a, Select, &inputs[1].a, Select, &inputs[2].a, Select, nullptr);
        ASSERT_NE(sw, nullptr);
        // With the switch as the grabber's front-end, tests can check that it is put back after
        // initialisation or measuring has pointed the grabber at single inputs.
        g.frontend = sw;
    }
    void TearDown() override
    {
        if (sw) adc_switch_free(sw);
    }
    void Init()
    {
        // A failing ASSERT leaves only this helper, not the calling test, which would then go on
        // with the events not cleared.
        ASSERT_EQ(adc_init(sw, &g.params), 0);
        events.clear();
    }
    // Sets hsplit and fields, which the incomplete block in the parameter test leaves at zero;
    // hstart is the mark by which a block is recognised in the events.
    ioctl_vgaparams Complete(uint16_t hstart)
    {
        ioctl_vgaparams p{};
        p.hsplit = 1;
        p.fields = 1;
        p.hstart = hstart;
        return p;
    }

    vgrabber g{};
    Input inputs[3];
    adc* sw = nullptr;
};

TEST_F(Switch, PresentsItsInputsAsOneFrontEnd)
{
    EXPECT_TRUE(adc_switch_is(sw));
    EXPECT_STREQ(sw->type->name, "VGA/DVI/SDI");
    // The flags are combined by OR, not added: VGA and DVI share bit 0x80, and the result is
    // 0x38E.
    EXPECT_EQ(sw->type->flags, 0x282u | 0x08Cu | 0x100u);
    EXPECT_EQ(sw->type->measure_mode, adc_switch_measure_mode);
    EXPECT_EQ(sw->io->type->init, adc_switch_init);
    EXPECT_EQ(sw->io->type->setparameters, adc_switch_setparameters);
    EXPECT_EQ(sw->io->type->preinit, adc_switch_preinit);  // the SDI input has one
    EXPECT_EQ(sw->io->address, 0x40u);                     // the selected input's register layer
    EXPECT_EQ(sw->grabber, &g);
    EXPECT_EQ(adc_switch_get_count(sw), 3);
    EXPECT_EQ(adc_switch_get_current_index(sw), 0);
    EXPECT_EQ(adc_switch_get_at(sw, 2), &inputs[2].a);
    EXPECT_EQ(adc_switch_get_at(sw, 3), nullptr);
    EXPECT_TRUE(events.empty());  // nothing routed before initialisation

    // Other objects are refused.
    EXPECT_FALSE(adc_switch_is(&inputs[0].a));
    EXPECT_EQ(adc_switch_select(&inputs[0].a, 0), 0);
    EXPECT_EQ(adc_switch_get_current_index(&inputs[0].a), -1);
    EXPECT_EQ(adc_switch_get_count(&inputs[0].a), 0);
    EXPECT_EQ(adc_switch_measure_mode(&inputs[0].a, &g.params), -ZET_EFAULT);
    EXPECT_EQ(adc_switch_property_get(&inputs[0].a, 1, nullptr), -ZET_EINVAL);
}

TEST_F(Switch, BeforeInitialisationASelectionOnlyMovesTheIndex)
{
    EXPECT_EQ(adc_switch_select(sw, 2), 1);
    EXPECT_EQ(adc_switch_get_current_index(sw), 2);
    EXPECT_EQ(sw->io->address, 0x42u);
    // The valid indexes are 0 to 2; anything outside answers 0 and leaves the selection alone.
    EXPECT_EQ(adc_switch_select(sw, 3), 0);
    EXPECT_EQ(adc_switch_select(sw, -1), 0);
    EXPECT_TRUE(events.empty());
    // Measuring needs the initialisation.
    EXPECT_EQ(adc_switch_measure_mode(sw, &g.params), -ZET_EFAULT);
}

TEST_F(Switch, InitialisationRoutesAndInitialisesTheCurrentInputLast)
{
    adc_switch_select(sw, 1);
    ASSERT_EQ(adc_init(sw, &g.params), 0);
    // With DVI current the order is 0, 2, 1. Taking the current input last leaves the board routed
    // to it without another switch-over.
    EXPECT_EQ(events, (std::vector<std::string>{"route VGA", "init VGA routed 0", "route SDI", "init SDI routed 2",
                                                "route DVI", "init DVI routed 1"}));
    EXPECT_EQ(routed, 1);
    EXPECT_EQ(g.frontend, sw);
}

TEST_F(Switch, AfterInitialisationASelectionRoutesAndInitialisesTheInput)
{
    Init();
    EXPECT_EQ(adc_switch_select(sw, 2), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"route SDI", "init SDI routed 2"}));
    EXPECT_EQ(adc_switch_get_current_index(sw), 2);
    EXPECT_EQ(sw->io->address, 0x42u);

    // A routing that fails keeps the current input, and still answers 1.
    events.clear();
    inputs[1].refuseRouting = true;
    // The answer 1 therefore does not prove that the input changed; a caller has to compare
    // adc_switch_get_current_index.
    EXPECT_EQ(adc_switch_select(sw, 1), 1);
    EXPECT_EQ(adc_switch_get_current_index(sw), 2);
    EXPECT_EQ(events, (std::vector<std::string>{"route DVI"}));
    // The current input answers at once.
    events.clear();
    EXPECT_EQ(adc_switch_select(sw, 2), 1);
    EXPECT_TRUE(events.empty());
}

TEST_F(Switch, ParametersReachTheCurrentInputAndWaitForTheOthers)
{
    Init();
    // The SDI input takes no parameters before a mode is known: an
    // incomplete block is kept, not sent.
    adc_switch_select(sw, 2);
    events.clear();
    ioctl_vgaparams incomplete{};
    incomplete.hstart = 7;
    EXPECT_EQ(adc_setparameters(sw, &incomplete), 0);
    EXPECT_TRUE(events.empty());

    // This block replaces the incomplete one as the saved block, which is why DVI later receives
    // hstart 48 and not 7.
    ioctl_vgaparams p = Complete(48);
    EXPECT_EQ(adc_setparameters(sw, &p), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"params SDI hstart 48"}));

    // The DVI input missed them: it gets the saved block when selected, with
    // its chip parameters.
    events.clear();
    adc_switch_select(sw, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"route DVI", "init DVI routed 1", "params DVI hstart 48 chip 193"}));
    // ... once.
    events.clear();
    adc_switch_select(sw, 2);
    adc_switch_select(sw, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"route SDI", "init SDI routed 2", "route DVI", "init DVI routed 1"}));

    // Not while the grabber has new parameters of its own to push.
    p = Complete(64);
    adc_setparameters(sw, &p);
    // VGA has received neither 48 nor 64, so it would be due the saved block; the flag alone holds
    // back the params event.
    g.params_changed = 1;
    events.clear();
    adc_switch_select(sw, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"route VGA", "init VGA routed 0"}));
}

TEST_F(Switch, ParametersBeforeInitialisationAreRefused)
{
    ioctl_vgaparams p = Complete(48);
    EXPECT_EQ(adc_switch_setparameters(sw->io, &p, nullptr, 0), -ZET_EINVAL);
}

TEST_F(Switch, ANoSignalInputMakesTheSwitchSearchTheOthers)
{
    Init();
    inputs[2].signal = true;
    ioctl_vgaparams p{};
    // The search starts at VGA, which has no signal, then routes, initialises and measures each
    // next input until SDI answers.
    EXPECT_EQ(adc_switch_measure_mode(sw, &p), 1);
    EXPECT_EQ(adc_switch_get_current_index(sw), 2);
    EXPECT_EQ(routed, 2);
    EXPECT_EQ(V(p.width), 102);
    EXPECT_EQ(events, (std::vector<std::string>{"measure VGA", "route DVI", "init DVI routed 1", "measure DVI",
                                                "route SDI", "init SDI routed 2", "measure SDI"}));
    // The head reports where the measured input's picture starts.
    EXPECT_EQ(sw->sync_included, 2);
    EXPECT_EQ(g.frontend, sw);

    // Measured again, the input with the signal answers at once.
    events.clear();
    EXPECT_EQ(adc_switch_measure_mode(sw, &p), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"measure SDI"}));

    // No input has a signal: the last one tried stays selected.
    inputs[2].signal = false;
    adc_switch_select(sw, 1);
    // Starting from DVI, the search ends on index 2, which fits trying VGA and then SDI, not
    // wrapping round from SDI to VGA.
    EXPECT_EQ(adc_switch_measure_mode(sw, &p), -ZET_ENOSIGNAL);
    EXPECT_EQ(adc_switch_get_current_index(sw), 2);
}

TEST_F(Switch, ResetVisitsEveryRoutableInputAndReturnsToTheCurrentOne)
{
    Init();
    adc_switch_select(sw, 1);
    events.clear();
    inputs[2].refuseRouting = true;
    EXPECT_EQ(adc_switch_reset(sw, 2), 0);
    // SDI shows a route but no reset, since its routing was refused. The closing "route DVI"
    // brings the board back to the current input.
    EXPECT_EQ(events, (std::vector<std::string>{"route VGA", "reset VGA 2", "route DVI", "reset DVI 2", "route SDI",
                                                "route DVI"}));
    EXPECT_EQ(routed, 1);
    events.clear();
    EXPECT_EQ(adc_switch_reset(sw, 0), 0);  // 0 selects the first input
    EXPECT_EQ(adc_switch_get_current_index(sw), 0);
    // Reselecting routes the current input again, whereas adc_switch_select does nothing when the
    // input is already current.
    EXPECT_EQ(adc_switch_reselect(sw), 1);
    EXPECT_EQ(events.back(), "route VGA");
}

TEST_F(Switch, PropertiesReachEverySupportingInputTheCurrentOneLast)
{
    inputs[0].support = 3;
    inputs[1].support = 3 | 0x04;  // behind the routing
    inputs[2].support = 0;
    // VGA's 3, DVI's 7 and SDI's 0 give 7 for the switch.
    EXPECT_EQ(adc_switch_property_support(sw, 1), 3 | 0x04);
    uint32_t value = 0;
    EXPECT_EQ(adc_switch_property_get(sw, 1, &value), -ZET_EINVAL);  // not initialised
    Init();
    adc_switch_select(sw, 2);
    events.clear();
    EXPECT_EQ(adc_switch_property_set(sw, 1, 5), 0);
    // VGA lacks the 0x04 bit and is set while the board stays on SDI; DVI has it and is routed
    // first. The board returns to SDI before SDI is set, and SDI is called as the current input
    // even though its support answer is 0.
    EXPECT_EQ(events, (std::vector<std::string>{"set VGA 1=5 routed 2", "route DVI", "set DVI 1=5 routed 1", "route SDI",
                                                "set SDI 1=5 routed 2"}));
    EXPECT_EQ(routed, 2);

    // A failing routing skips the input; failures everywhere give -22.
    events.clear();
    inputs[1].refuseRouting = true;
    for (Input& in : inputs) in.propertyResult = -ZET_EIO;
    EXPECT_EQ(adc_switch_property_get(sw, 1, &value), -ZET_EINVAL);
    // No "route SDI" follows here: the refused routing never moved the board away from SDI.
    EXPECT_EQ(events, (std::vector<std::string>{"get VGA 1 routed 2", "route DVI", "get SDI 1 routed 2"}));
    inputs[0].propertyResult = 1;
    // One success, VGA's 1, is enough for the answer 0, though SDI still fails. The value is SDI's
    // index because PropGet writes it before returning its result.
    EXPECT_EQ(adc_switch_property_get(sw, 1, &value), 0);
    EXPECT_EQ(value, 2u);  // the current input answered last
}

TEST_F(Switch, PreinitReachesEveryRegisterLayerThatHasOne)
{
    EXPECT_EQ(sw->io->type->preinit(sw->io), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"preinit SDI"}));
}

TEST_F(Switch, FreeingTheSwitchFreesEveryInput)
{
    adc_switch_free(sw);
    // Keeps TearDown from freeing the switch a second time.
    sw = nullptr;
    for (Input& in : inputs) EXPECT_TRUE(in.freed);
}

TEST(SwitchCreate, NeedsAGrabberAndAFirstInputAndFreesTheRestWhenMemoryIsShort)
{
    vgrabber g{};
    adc_type type = {"X"};
    adc_io_type ioType = {"X"};
    // Being static, the counter can be used by a lambda without captures, and only such a lambda
    // converts to the plain function pointer that adc holds.
    static int frees;
    frees = 0;
    auto freeFn = [](adc*) { frees++; };
    adc_io io = {&ioType};
    // b and c are copies sharing one type, register layer and free function, so the tests below
    // can tell how many inputs were freed, not which.
    adc a = {&type, &io, &g, freeFn}, b = a, c = a;
    EXPECT_EQ(adc_switch_create(nullptr, &a, nullptr, nullptr), nullptr);
    EXPECT_EQ(adc_switch_create(&g, nullptr, nullptr, nullptr), nullptr);
    Kern_FailAllocationsAfter(0);
    adc* sw = adc_switch_create(&g, &a, nullptr, &b, nullptr, &c, nullptr, nullptr);
    // Ends the forced failures; otherwise later allocations would be affected as well.
    Kern_FailAllocationsAfter(-1);
    EXPECT_EQ(sw, nullptr);
    EXPECT_EQ(frees, 2);  // b and c; the first input stays the caller's
    frees = 0;
    Kern_FailAllocationsAfter(1);  // the switch, not its name
    sw = adc_switch_create(&g, &a, nullptr, &b, nullptr, nullptr);
    Kern_FailAllocationsAfter(-1);
    EXPECT_EQ(sw, nullptr);
    EXPECT_EQ(frees, 1);
    // A single input is a switch too.
    sw = adc_switch_create(&g, &a, nullptr, nullptr);
    ASSERT_NE(sw, nullptr);
    EXPECT_STREQ(sw->type->name, "X");
    EXPECT_EQ(sw->io->type->preinit, nullptr);
    adc_switch_free(sw);
    // The count was 1 after the failed creation, so this adds the first input: a switch that was
    // created owns it too, unlike one whose creation failed.
    EXPECT_EQ(frees, 2);
}

}  // namespace
