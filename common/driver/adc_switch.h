// The input switch (`adc_switch`): a composite front-end that presents
// several front-ends of one video grabber (for example VGA, DVI and SDI on one
// board input) as a single `adc`, routes the board to the selected one and,
// when the selected input has no signal, searches the others.
//
// The switch's head is an adc whose type and register layer are copies of the
// selected input's, rebuilt on every selection, with the switch's own
// operations in them. Before adc_switch_init the switch only moves its
// current index; after it, a selection routes the board, initialises the
// newly chosen input and sends it the last parameters it missed.
#pragma once

#include <cstdint>

#include "common/driver/adc.h"

// Routes the board to an input; non-zero when it did.
typedef int (*adc_switch_select_fn)(adc* input);

// A switch over the inputs given as pairs (adc, select function), ended by a
// NULL adc; the grabber and the first input are required. Selects input 0.
// NULL when memory is short: the inputs after the first are then freed.
adc* adc_switch_create(vgrabber* g, adc* input0, adc_switch_select_fn select0, ...);
// Frees every input and the switch.
void adc_switch_free(adc* a);
// Makes input `index` current: 1, or 0 for another object or a bad index.
int adc_switch_select(adc* a, int index);
adc* adc_switch_get_at(adc* a, int index);  // NULL for another object or a bad index
int adc_switch_get_count(adc* a);           // 0 for another object
int adc_switch_get_current_index(adc* a);   // -1 for another object
bool adc_switch_is(const adc* a);

// Type operations.
int adc_switch_measure_mode(adc* a, ioctl_vgaparams* params);
int adc_switch_reset(adc* a, int32_t mode);
int adc_switch_reselect(adc* a);
int adc_switch_getparams(adc* a, void* buffer, uint32_t size);
int adc_switch_property_support(adc* a, uint32_t property);
int adc_switch_property_get(adc* a, uint32_t property, uint32_t* value);
int adc_switch_property_set(adc* a, uint32_t property, uint32_t value);
// Register-layer operations.
int adc_switch_preinit(adc_io* io);
int adc_switch_init(adc_io* io, ioctl_vgaparams* params);
int adc_switch_setparameters(adc_io* io, const ioctl_vgaparams* params, const void* chip, uint32_t chipLength);
