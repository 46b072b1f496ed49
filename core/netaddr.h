// Network address texts: IPv4 dotted quads and "name:port" comparison.
#pragma once
#include <plat/types.h>

// Network byte order (first number in the lowest byte); 0 when a part is
// missing or above 255.
DWORD ParseIPv4Address(const char* text);
BOOL IsIPv4Text(const char* text);
// "%d.%d.%d.%d" into at least 16 bytes.
char* IPToString(DWORD address, char* buffer);
BOOL MatchNameAndPort(const char* a, const char* b);
