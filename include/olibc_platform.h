// Platform facts: model facts from the defaults settings file, running
// states from the live settings file and marker files in /tmp.
#pragma once

int OLIBCConfIsYes(const char* key);
int OLIBCIsPortcube();
int OLIBCIsSupportRAID();
int OLIBCIsDualHead();
int OLIBCIsSystemDRRunning();
int OLIBCIsHARunning();
int OLIBCIsHARoleActive();
void OLIBCPrintBuildBanner();
