// The supervisor calls' names: one per call the dispatcher serves, under the
// console's numbering; numbers it does not serve have none.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "runtime/core/kernel/svc_internal.h"

namespace {

// svc_name gives a name only for the numbers the dispatcher serves, and null for every other
// number below 256.
TEST(SvcNames, EachServedCallHasItsName)
{
    struct row {
        uint32_t number;
        const char *name;
    };
    // The table's numbers are all different and skip unserved ones, such as 0x20, 0x23 and 0x28.
    const row rows[] = {
        {0x01, "SetHeapSize"},          {0x02, "SetMemoryPermission"},
        {0x03, "SetMemoryAttribute"},   {0x04, "MapMemory"},
        {0x05, "UnmapMemory"},          {0x06, "QueryMemory"},
        {0x07, "ExitProcess"},          {0x08, "CreateThread"},
        {0x09, "StartThread"},          {0x0A, "ExitThread"},
        {0x0B, "SleepThread"},          {0x0C, "GetThreadPriority"},
        {0x0D, "SetThreadPriority"},    {0x0E, "GetThreadCoreMask"},
        {0x0F, "SetThreadCoreMask"},    {0x10, "GetCurrentProcessorNumber"},
        {0x11, "SignalEvent"},          {0x12, "ClearEvent"},
        {0x13, "MapSharedMemory"},      {0x14, "UnmapSharedMemory"},
        {0x15, "CreateTransferMemory"}, {0x16, "CloseHandle"},
        {0x17, "ResetSignal"},          {0x18, "WaitSynchronization"},
        {0x19, "CancelSynchronization"}, {0x1A, "ArbitrateLock"},
        {0x1B, "ArbitrateUnlock"},      {0x1C, "WaitProcessWideKeyAtomic"},
        {0x1D, "SignalProcessWideKey"}, {0x1E, "GetSystemTick"},
        {0x1F, "ConnectToNamedPort"},   {0x21, "SendSyncRequest"},
        {0x22, "SendSyncRequestWithUserBuffer"}, {0x24, "GetProcessId"},
        {0x25, "GetThreadId"},          {0x26, "Break"},
        {0x27, "OutputDebugString"},    {0x29, "GetInfo"},
        {0x2C, "MapPhysicalMemory"},    {0x2D, "UnmapPhysicalMemory"},
        {0x34, "WaitForAddress"},       {0x35, "SignalToAddress"},
        {0x45, "CreateEvent"},
    };
    uint32_t named = 0;
    for (const row &r : rows) {
        // A missing name stops the test at once and reports its number in hex.
        ASSERT_NE(svc_name(r.number), nullptr) << std::hex << r.number;
        EXPECT_STREQ(svc_name(r.number), r.name) << std::hex << r.number;
    }
    // All 256 numbers are counted. Every row has already matched, so a count equal to the number
    // of rows means no number outside the table has a name.
    for (uint32_t n = 0; n < 256; n++) named += svc_name(n) != nullptr;
    EXPECT_EQ(named, sizeof rows / sizeof rows[0]) << "a number without a row of its own has a name";
}

}  // namespace
