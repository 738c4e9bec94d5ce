// Vector: a growable array of untyped pointers that calls back into its owner
// for equality and release; stable insertion sort, binary search, ordered
// insertion and shuffling.
#pragma once

#include "tobra/s_def.h"
#include "tobra/s_itr.h"

struct Random;

typedef bool (*VectorEquals)(const void* e1, const void* e2);
typedef void (*VectorFree)(void* e);
typedef int (*VectorCompare)(const void* e1, const void* e2);
typedef int (*VectorCompare2)(const void* e1, const void* e2, void* context);

struct Vector {
    int32_t size;
    int32_t capacity;
    VectorEquals equals;
    VectorFree free;
    void** elements;
};

// Defaults and callbacks offered to owners.
bool vectorEqualsDefault(const void* e1, const void* e2);  // same pointer
void vectorFreeNothingProc(void* e);
int vectorCompareDefault(const void* e1, const void* e2);  // unsigned pointer order
int vectorCompareDefault2(const void* e1, const void* e2, void* context);
bool vectorEqualsString(const void* s1, const void* s2);
bool vectorEqualsStringNoCase(const void* s1, const void* s2);
int vectorCompareString(const void* s1, const void* s2);        // NULL sorts first
int vectorCompareStringNoCase(const void* s1, const void* s2);
void vectorFreeValueProc(void* e);                               // MEM_Free

// Negative capacity counts as 0; storage only for capacity > 0. NULL
// callbacks take the defaults.
bool VECTOR_Init(Vector* v, int32_t capacity, VectorEquals equals, VectorFree free);
Vector* VECTOR_Create(int32_t capacity, VectorEquals equals, VectorFree free);
void VECTOR_Destroy(Vector* v);  // clears, then frees the array
void VECTOR_Delete(Vector* v);   // NULL ignored
void VECTOR_Clear(Vector* v);    // frees every element, size 0

int32_t VECTOR_Size(const Vector* v);
void* VECTOR_Get(const Vector* v, int32_t i);  // NULL out of range
void** VECTOR_GetElements(const Vector* v);
void** VECTOR_ToArray(const Vector* v);        // MEM_AllocN copy, NULL when empty

bool VECTOR_Add(Vector* v, void* e);
bool VECTOR_Insert(Vector* v, int32_t i, void* e);  // 0 <= i <= size
bool VECTOR_TryAdd(Vector* v, void* e);             // on failure e goes to free
bool VECTOR_TryInsert(Vector* v, int32_t i, void* e);
bool VECTOR_AddAll(Vector* v, const Vector* w);     // copies w's pointers
bool VECTOR_InsertAll(Vector* v, int32_t i, const Vector* w);
void VECTOR_Set(Vector* v, int32_t i, void* e);     // frees the element replaced

// Returns the element removed (NULL out of range). The element has already
// been handed to the free callback when the call returns: with a releasing
// callback the result is only good as a "something was removed" flag and must
// not be dereferenced.
void* VECTOR_Remove(Vector* v, int32_t i);
void* VECTOR_Pop(Vector* v);  // the same for the last element
bool VECTOR_RemoveElement(Vector* v, const void* e);
int32_t VECTOR_RemoveAll(Vector* v, const Vector* w);  // one occurrence per element of w
bool VECTOR_RetainAll(Vector* v, const Vector* w);     // true when anything was removed
void VECTOR_RemoveRange(Vector* v, int32_t from, int32_t to);
int32_t VECTOR_RemoveDups(Vector* v);
bool VECTOR_Truncate(Vector* v, int32_t n);

int32_t VECTOR_IndexOf(const Vector* v, const void* e);
int32_t VECTOR_LastIndexOf(const Vector* v, const void* e);
bool VECTOR_ContainsAll(const Vector* v, const Vector* w);
bool VECTOR_ContainsAny(const Vector* v, const Vector* w);
bool VECTOR_Equals(const Vector* v, const Vector* w);

// Stable insertion sorts; true when the order changed. NULL compare takes the
// default.
bool VECTOR_Sort(Vector* v, VectorCompare compare);
bool VECTOR_Sort2(Vector* v, VectorCompare2 compare, void* context);
bool VECTOR_SortPart(Vector* v, int32_t from, int32_t to, VectorCompare compare);
bool VECTOR_SortPart2(Vector* v, int32_t from, int32_t to, VectorCompare2 compare, void* context);
// Index of an element comparing equal, or -(insertion point) - 1.
int32_t VECTOR_Search(const Vector* v, const void* key, VectorCompare compare);
int32_t VECTOR_Search2(const Vector* v, const void* key, VectorCompare2 compare, void* context);
// Equal elements keep their insertion order. The index, or -1 on failure.
int32_t VECTOR_InsertInOrder(Vector* v, void* e, VectorCompare compare);
int32_t VECTOR_UpdateOrder(Vector* v, int32_t i, VectorCompare compare);
void* VECTOR_Move(Vector* v, int32_t from, int32_t to);

void VECTOR_Shuffle(Vector* v, Random* random);  // NULL = the shared generator
int32_t VECTOR_Fill(Vector* v, void* e);
void VECTOR_Swap(Vector* v, int32_t i, int32_t j);
void VECTOR_Trim(Vector* v);
bool VECTOR_Alloc(Vector* v, int32_t n);

bool VECTOR_Copy(const Vector* source, int32_t from, int32_t to, Vector* destination);
bool VECTOR_CopyAll(const Vector* source, Vector* destination);
// A new vector holding the pointers [from, to) of v with v's equality. It
// frees nothing: the elements stay owned by v.
Vector* VECTOR_SubVector(const Vector* v, int32_t from, int32_t to);

// Iterators by index; removing through the first removes (and frees) the
// element returned last.
Iterator* VECTOR_Iterator(Vector* v);
Iterator* VECTOR_ConstIterator(const Vector* v);

extern const ItrType vectorIterator;
extern const ItrType vectorConstIterator;
