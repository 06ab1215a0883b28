// The FunctionFS descriptor and string blobs that ep0 takes before the endpoint files appear.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct blob {
    uint8_t data[512];
    size_t size;
};

// One vendor-class interface with bulk OUT (ep1) then bulk IN (ep2) at full, high and SuperSpeed
// (1024-byte packets, each endpoint's companion with bursts of 16), and the Microsoft OS 1.0
// compat ID and interface GUID property. Dies if the blob is too small.
void build_descriptors(struct blob *blob);

// The interface name, in US English.
void build_strings(struct blob *blob);
