// Small helpers of the device layer that programs use without the device
// object (firmware upgrade, uninstaller, capture application): the operating
// system's version code and copies of arrays without one element.
#pragma once

#include <cstddef>
#include <cstdint>

// The version code of the running system (platform/ui's provider): major *
// 100 + minor * 10 while major is at most 10 and minor below 10 (10.6 gives
// 1060), else major * 10000 + minor * 100 (12.0 gives 120000); the micro
// number never enters it. The numbers are written through the pointers that
// are not NULL. They are read once and kept; a failed read gives 0 and is
// tried again on the next call.
int32_t ZetSystemVersion(int32_t* major, int32_t* minor, int32_t* micro);
// Forgets the kept numbers (tests that change the provider).
void ZetSystemVersion_Forget();

// "Not found" as an index.
inline constexpr std::ptrdiff_t ZetNotFound = -1;

// Two elements are the same object (identical) when the pointers are equal;
// they are equal when identical or when the objects compare equal (their
// isEqual(const T*) when they have one, else operator==).
template <class A, class B>
bool ZetObjectsEqual(const A& a, const B& b)
{
    if (a == b) return true;
    if (!a || !b) return false;
    if constexpr (requires { a->isEqual(&*b); }) return a->isEqual(&*b);
    else return *a == *b;
}

// Copies of arrays (QList, std::vector, ...) of object pointers without one
// element. "The array itself" is a copy of the argument, which for an
// implicitly shared container (QList) shares its data.
struct ZetUtils {
    // ZetNotFound (or any negative index): the array itself; a one-element
    // array and index 0: a new empty array; otherwise a new array without
    // the element at the index (an index beyond the end removes nothing).
    template <class Array>
    static Array arrayByRemovingObjectAtIndex(std::ptrdiff_t index, const Array& array)
    {
        if (index < 0) return array;
        if (array.size() == 1 && index == 0) return Array();
        Array copy;
        copy.reserve(array.size() > 0 ? array.size() - 1 : 0);
        std::ptrdiff_t i = 0;
        for (const auto& e : array)
            if (i++ != index) copy.push_back(e);
        return copy;
    }
    template <class Array, class T>
    static Array arrayByRemovingObjectIdenticalTo(const T& object, const Array& array)
    {
        std::ptrdiff_t i = 0;
        for (const auto& e : array) {
            if (e == object) return arrayByRemovingObjectAtIndex(i, array);
            ++i;
        }
        return array;
    }
    template <class Array, class T>
    static Array arrayByRemovingObject(const T& object, const Array& array)
    {
        std::ptrdiff_t i = 0;
        for (const auto& e : array) {
            if (ZetObjectsEqual(e, object)) return arrayByRemovingObjectAtIndex(i, array);
            ++i;
        }
        return array;
    }
};
