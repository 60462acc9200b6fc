// Text helpers shared by the key/value files, the volume table reader and the
// precheck: next non-empty token, split into a string list, trim and unquote.
#pragma once

#include "olibc_list.h"

char* OLIBCStrNextToken(char** cursor, const char* separators);
int OLIBCStrTok(const char* text, const char* separators, OLIBCSzList** pList);
int OLIBCStrTrimSpace(char* text, char* dest);
