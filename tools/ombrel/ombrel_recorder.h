#pragma once
// The Direct3D 12 call recorder: replaces entries of the method tables of the
// device, a resource and the command list with functions that record the call
// into the capture folder's "trace.txt" and call the method they replaced.
// Objects of one class share one table, so the upscaler library's calls on the
// same device and lists of the same class are recorded too. One recorder per
// process; it takes no locks (the tool drives everything from one thread).
#include <string>

#include "tools/ombrel/ombrel_d3d12.h"

// Creates the capture folder (one level) and its "trace.txt", then patches the
// method tables reached through device, list and a 256-byte upload probe
// buffer (kept for the process's life; without it GetGPUVirtualAddress stays
// unpatched). False with *err set when the trace cannot be created: nothing is
// patched then. Call once, before the upscaler library is loaded.
bool ombrel_install(ID3D12Device *device, ID3D12GraphicsCommandList *list, const std::string &folder,
                    std::string *err);
// "MARK <text>" and a flush; nothing when no trace is open.
void ombrel_mark(const char *text);
// Registers the resource and writes "NAME r<id> <text>".
void ombrel_name(ID3D12Resource *res, const char *text);
// Flushes "trace.txt" (also done at exit).
void ombrel_flush();
