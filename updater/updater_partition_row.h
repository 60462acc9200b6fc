// The row of one partition as the partition tool prints it
// ("sfdisk -l -uS -N<n> <disk>"): device, start, end, size in sectors, type
// id in hexadecimal, then the system type's text.
#pragma once

#include <cstdint>
#include <cstdio>

// Reads the first line of stream and takes the partition's start sector and
// type id from it; returns its size in sectors, or -1 when there is no line
// or the line does not have that form.
int64_t UPDTPartitionRowRead(FILE* stream, uint64_t* start, uint64_t* typeId);
