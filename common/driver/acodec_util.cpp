// Audio format helpers: equality, lookup in a list, bits per sample of a
// sample format code, and the choice of the default format of a list.
#include "common/driver/acodec.h"

bool aformat_equal(const aformat* a, const aformat* b)
{
    return a && b && a->channels == b->channels && a->rate == b->rate && a->format == b->format;
}

int aformat_find(const aformat* format, const aformat* list, int count)
{
    for (int i = 0; list && i < count; i++)
        if (aformat_equal(format, &list[i])) return i;
    return -1;
}

uint32_t aformat_bits_per_sample(uint32_t code)
{
    if (code >= 1 && code <= 2) return 8;
    if (code >= 3 && code <= 6) return 16;
    if (code >= 7 && code <= 10) return 24;
    if (code >= 11 && code <= 16) return 32;
    if (code >= 17 && code <= 18) return 64;
    return 0;
}

// A single format is the default; an exact match of (2, 44,100, 3) wins;
// otherwise the first format with the highest positive score, one point for
// two channels, two for 44,100 Hz and three for code 3.
int aformat_pick_default(const aformat* list, int count)
{
    if (!list || count < 1) return -1;
    if (count == 1) return 0;
    const int exact = aformat_find(&AFORMAT_DEFAULT, list, count);
    if (exact >= 0) return exact;
    int best = -1;
    int bestScore = 0;
    for (int i = 0; i < count; i++) {
        const int score = (list[i].channels == AFORMAT_DEFAULT.channels ? 1 : 0) +
                          (list[i].rate == AFORMAT_DEFAULT.rate ? 2 : 0) +
                          (list[i].format == AFORMAT_DEFAULT.format ? 3 : 0);
        if (score > bestScore) {
            best = i;
            bestScore = score;
        }
    }
    return best;
}
