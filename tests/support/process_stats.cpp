#include "support/process_stats.h"

#include <windows.h>
#include <psapi.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The system's handle table (class 64, SystemExtendedHandleInformation):
// GetProcessHandleCount answers 0 under Wine, the table is exact in both.
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct HandleEntry {
    PVOID object;
    ULONG_PTR process_id;
    ULONG_PTR handle_value;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG handle_attributes;
    ULONG reserved;
};

struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
using QueryObject = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// NtQueryObject's ObjectTypesInformation: every type of the system, each
// with its name and its index, in one answer (read once, so no handle of
// ours can close and be reused for another type between two readings).
constexpr ULONG kObjectTypesInformation = 3;
struct CountedString {
    USHORT length;  // in bytes
    USHORT maximum_length;
    PWSTR buffer;
};
struct TypeEntry {
    CountedString name;
    ULONG counts[12];
    ULONG invalid_attributes;
    GENERIC_MAPPING generic_mapping;
    ULONG valid_access_mask;
    BOOLEAN security_required;
    BOOLEAN maintain_handle_count;
    UCHAR type_index;
    CHAR reserved;
    ULONG pool_type;
    ULONG default_paged_pool_charge;
    ULONG default_non_paged_pool_charge;
};
static_assert(sizeof(TypeEntry) == (sizeof(void*) == 8 ? 104 : 96), "the layout Windows and Wine answer with");

FARPROC NtFunction(const char* name) { return GetProcAddress(GetModuleHandleA("ntdll.dll"), name); }

// Returns the system's handle table, in a buffer kept for the life of the
// process (a fresh megabyte per reading would itself move the working set
// and its peak that the caller is watching); nullptr when it cannot be
// read. Not for concurrent callers.
const HandleTable* ReadHandleTable() {
    static const auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(NtFunction("NtQuerySystemInformation")));
    if (query == nullptr) return nullptr;
    static std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        ULONG needed = 0;
        LONG status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                            &needed);
        if (status == kStatusInfoLengthMismatch) {
            buffer.resize(buffer.size() * 2 > needed ? buffer.size() * 2 : needed + 65536);
            continue;
        }
        if (status < 0) return nullptr;
        return reinterpret_cast<const HandleTable*>(buffer.data());
    }
}

// Returns the type index the handle table gives one handle of ours, or -1.
long TableTypeIndex(HANDLE handle) {
    const HandleTable* table = ReadHandleTable();
    if (table == nullptr) return -1;
    for (ULONG_PTR i = 0; i < table->count; ++i) {
        const HandleEntry& entry = table->entries[i];
        if (entry.process_id == GetCurrentProcessId() && entry.handle_value == reinterpret_cast<ULONG_PTR>(handle)) {
            return entry.object_type_index;
        }
    }
    return -1;
}

// Returns the name of every type by the index the handle table uses; empty
// when the types cannot be read. Windows numbers the table's types by each
// type's own index; Wine 8 by the type's place in the list (its own index
// being two more): an event of ours says which.
std::map<USHORT, std::wstring> ReadTypeNames() {
    static const auto query = reinterpret_cast<QueryObject>(reinterpret_cast<void*>(NtFunction("NtQueryObject")));
    std::map<USHORT, std::wstring> by_place, by_own_index;
    if (query == nullptr) return {};
    std::vector<unsigned char> info(1 << 16);
    ULONG needed = 0;
    while (query(nullptr, kObjectTypesInformation, info.data(), static_cast<ULONG>(info.size()), &needed) ==
           kStatusInfoLengthMismatch) {
        if (info.size() >= (1u << 24)) return {};
        info.resize(info.size() * 2);
    }
    const ULONG count = *reinterpret_cast<const ULONG*>(info.data());
    size_t at = sizeof(void*);  // the count, padded
    for (ULONG place = 0; place < count && at + sizeof(TypeEntry) <= info.size(); ++place) {
        const auto* entry = reinterpret_cast<const TypeEntry*>(info.data() + at);
        std::wstring name(entry->name.buffer, entry->name.length / sizeof(wchar_t));
        by_place[static_cast<USHORT>(place)] = name;
        by_own_index[entry->type_index] = name;
        // Each entry's name follows it, padded to a pointer's size.
        at += sizeof(TypeEntry) + ((entry->name.maximum_length + sizeof(void*) - 1) & ~(sizeof(void*) - 1));
    }
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const long event_index = TableTypeIndex(event);
    CloseHandle(event);
    if (event_index < 0) return {};
    const auto names_event = [&](const std::map<USHORT, std::wstring>& names) {
        auto found = names.find(static_cast<USHORT>(event_index));
        return found != names.end() && found->second == L"Event";
    };
    if (names_event(by_own_index)) return by_own_index;
    if (names_event(by_place)) return by_place;
    return {};
}

// The names of ReadTypeNames, read on first use.
const std::map<USHORT, std::wstring>& TypeNames() {
    static const std::map<USHORT, std::wstring> names = ReadTypeNames();
    return names;
}

long CountOwnHandles(std::map<std::wstring, long>* by_type) {
    // Before the table: reading the names reads it too, into the same buffer.
    const std::map<USHORT, std::wstring>& names = TypeNames();
    const HandleTable* table = ReadHandleTable();
    if (table == nullptr) return -1;
    const ULONG_PTR self = GetCurrentProcessId();
    long own = 0;
    for (ULONG_PTR i = 0; i < table->count; ++i) {
        const HandleEntry& entry = table->entries[i];
        if (entry.process_id != self) continue;
        ++own;
        auto known = names.find(entry.object_type_index);
        ++(*by_type)[known != names.end() ? known->second : L"type " + std::to_wstring(entry.object_type_index)];
    }
    return own;
}

}  // namespace

// Sums the blocks in use of every heap of the process into `stats`.
void CountHeapUse(ProcessStats* stats) {
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    if (count == 0 || count > 256) return;
    long long bytes = 0;
    long blocks = 0;
    for (DWORD h = 0; h < count; ++h) {
        if (!HeapLock(heaps[h])) return;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[h], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                bytes += entry.cbData;
                ++blocks;
            }
        }
        const bool walked = GetLastError() == ERROR_NO_MORE_ITEMS;
        HeapUnlock(heaps[h]);
        if (!walked) return;
    }
    stats->heap_used_bytes = bytes;
    stats->heap_used_blocks = blocks;
}

ProcessStats ReadProcessStats() {
    ProcessStats stats;
    stats.handles = CountOwnHandles(&stats.handles_by_type);
    CountHeapUse(&stats);
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        stats.committed_bytes = counters.PagefileUsage;
        stats.working_set_bytes = counters.WorkingSetSize;
        stats.peak_working_set_bytes = counters.PeakWorkingSetSize;
    }
    return stats;
}

std::string HandleGrowthByType(const ProcessStats& before, const ProcessStats& after) {
    std::string out;
    for (const auto& [type, count] : after.handles_by_type) {
        auto was = before.handles_by_type.find(type);
        const long grown = count - (was == before.handles_by_type.end() ? 0 : was->second);
        if (grown <= 0) continue;
        if (!out.empty()) out += ", ";
        out += std::string(type.begin(), type.end()) + " +" + std::to_string(grown);
    }
    return out;
}

std::string UnexplainedHandleGrowth(const ProcessStats& before, const ProcessStats& after,
                                    long lazy_lock_objects) {
    long lock_objects = 0;
    ProcessStats others_before = before;
    ProcessStats others_after = after;
    for (const wchar_t* type : {L"Event", L"Semaphore"}) {
        auto was = before.handles_by_type.find(type);
        auto now = after.handles_by_type.find(type);
        const long grown = (now == after.handles_by_type.end() ? 0 : now->second) -
                           (was == before.handles_by_type.end() ? 0 : was->second);
        if (grown > 0) lock_objects += grown;
        others_before.handles_by_type.erase(type);
        others_after.handles_by_type.erase(type);
    }
    std::string others = HandleGrowthByType(others_before, others_after);
    if (lock_objects <= lazy_lock_objects) return others;
    std::string locks = HandleGrowthByType(before, after);  // names every grown type, the lock ones among them
    return locks + " (more wait objects than " + std::to_string(lazy_lock_objects) + " lazily made locks explain)";
}
