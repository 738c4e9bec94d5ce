// Ring: a growable ring of pointers. Elements are taken from the head and
// put at the tail (or the front); the ring doubles when a put finds it full
// and never frees what it holds. The maximum only limits the first array;
// owners read it as their own high-water mark.
#pragma once

#include "tobra/s_def.h"

typedef struct _Ring {
    int32_t capacity;
    int32_t maximum;   // -1 = none
    int32_t head;      // index of the first element, -1 when empty
    int32_t tail;      // slot after the last element; head == tail means full
    void** elements;
} Ring;

void RING_Init(Ring* r);  // no storage, no maximum
// A positive maximum below the capacity asked for replaces it; a maximum of 0
// allocates nothing. 1/0.
bool RING_Init2(Ring* r, int32_t capacity, int32_t maximum);
Ring* RING_Create();
Ring* RING_Create2(int32_t capacity, int32_t maximum);
void RING_Destroy(Ring* r);  // frees the array, not the elements
void RING_Delete(Ring* r);   // NULL ignored

bool RING_Put(Ring* r, void* e);       // at the tail; 0 when growing fails
bool RING_PutFront(Ring* r, void* e);  // before the head
void* RING_Get(Ring* r);               // removes the head element, NULL when empty
void* RING_GetLast(Ring* r);           // removes the tail element, NULL when empty

int32_t RING_Size(const Ring* r);
bool RING_IsEmpty(const Ring* r);
void RING_Clear(Ring* r);
void* RING_ElementAt(const Ring* r, int32_t i);  // i from the head; NULL outside 0..size-1
int32_t RING_IndexOf(const Ring* r, const void* e);
bool RING_EnsureCapacity(Ring* r, int32_t n);
void RING_Compact(Ring* r);  // capacity down to size; storage freed when empty
