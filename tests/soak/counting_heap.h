// The C++ heap counted, for the programs that check that play allocates nothing: every unaligned form of
// new and delete is replaced (counting_heap.cpp, linked as an object so that the replacement always
// takes), pairing malloc with free, and each new made while `counting` is set adds one to `heapNews`.
#pragma once

#include <cstdint>

extern bool counting;
extern uint64_t heapNews;
