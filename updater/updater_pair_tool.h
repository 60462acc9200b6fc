// Readers of what the failover pair's control tool prints: its status and
// the partner's node name are the first word of the output, the partner's
// replication address is the first line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The first white-space-delimited word of stream into buf, cut to size - 1
// characters (size from 2 to 4096). false when there is no word.
bool UPDTPairToolReadWord(FILE* stream, char* buf, size_t size);

// The first line of stream into buf (size bytes) without its line feed.
// false when nothing could be read.
bool UPDTPairToolReadLine(FILE* stream, char* buf, int32_t size);
