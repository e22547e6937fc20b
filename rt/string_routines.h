// String and memory routines of the image, written for the boot program's
// needs: byte loops, no alignment tricks (parts of the program run with the
// MMU off, where unaligned or wide accesses to some memory would fault).
// Any mode, MMU on or off; no statics, so usable before the address-table
// fix-up (libfdt calls them from choose_ram_base).
#pragma once

#include <stddef.h>

#include "names.h"

extern "C" {
void* KOVRA_RT(memset)(void* destination, int value, size_t count);
void* KOVRA_RT(memcpy)(void* destination, const void* source, size_t count);
void* KOVRA_RT(memmove)(void* destination, const void* source, size_t count);
int KOVRA_RT(memcmp)(const void* left, const void* right, size_t count);
void* KOVRA_RT(memchr)(const void* memory, int value, size_t count);
size_t KOVRA_RT(strlen)(const char* text);
size_t KOVRA_RT(strnlen)(const char* text, size_t limit);
int KOVRA_RT(strcmp)(const char* left, const char* right);
int KOVRA_RT(strncmp)(const char* left, const char* right, size_t limit);
char* KOVRA_RT(strchr)(const char* text, int value);
char* KOVRA_RT(strrchr)(const char* text, int value);
char* KOVRA_RT(strstr)(const char* text, const char* needle);
}
