#pragma once

#include "platform.h"

// Lists the present devices with an interface of `interfaceGuid`, logs each one's path and opens
// the last path found into *deviceHandle (untouched when no path was found, INVALID_HANDLE_VALUE
// when the open failed). Returns the result of destroying the device list: FALSE only when the
// list could not be made. Blocks on the platform calls; GUI thread.
BOOL GetDeviceHandle(GUID interfaceGuid, HANDLE *deviceHandle);
